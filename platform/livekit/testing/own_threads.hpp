#pragma once
// The threads of this process as the kernel lists them now (/proc/self/task), with their names.

#include <string>
#include <vector>

namespace vorlune::livekit::testing {

struct OwnThread {
  std::string tid;
  std::string name;
};

std::vector<OwnThread> own_threads();

}  // namespace vorlune::livekit::testing
