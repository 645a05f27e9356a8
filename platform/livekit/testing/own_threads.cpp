/*
 * Lists each thread of the process from /proc/self/task, reading each thread's name from its comm
 * file.
 */
#include "own_threads.hpp"

#include <dirent.h>

#include <fstream>

namespace vorlune::livekit::testing {

std::vector<OwnThread> own_threads() {
  std::vector<OwnThread> threads;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      // Skips the "." and ".." entries.
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      threads.push_back({e->d_name, name});
    }
    closedir(d);
  }
  return threads;
}

}  // namespace vorlune::livekit::testing
