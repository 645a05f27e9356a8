#pragma once
// A dlopen'ed library, closed again when the object goes.

#include <memory>
#include <string>

#include "vorlune/error.hpp"

namespace vorlune::cuda {

class SharedLibrary {
 public:
  static Result<std::unique_ptr<SharedLibrary>> open(const std::string& name);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The symbol's address, or an error naming the symbol and the library.
  Result<void*> symbol(const char* name) const;

  template <typename Function>
  Result<void> bind(Function*& target, const char* name) const {
    auto address = symbol(name);
    if (!address) return std::move(address).error();
    target = reinterpret_cast<Function*>(*address);
    return {};
  }

 private:
  SharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  std::string name_;
  void* handle_;
};

}  // namespace vorlune::cuda
