/*
 * Wraps dlopen, dlsym and dlclose, and reports a failure as an Error that names the library or
 * symbol.
 */
#include "shared_library.hpp"

#include <dlfcn.h>

namespace vorlune::cuda {

Result<std::unique_ptr<SharedLibrary>> SharedLibrary::open(const std::string& name) {
  // RTLD_NOW resolves every symbol at open, so a library with unresolved references fails here.
  // RTLD_LOCAL keeps its symbols out of the global scope.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return Error("carregar " + name + " falhou", {reason != nullptr ? reason : "dlopen"});
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(name, handle));
}

SharedLibrary::~SharedLibrary() { dlclose(handle_); }

Result<void*> SharedLibrary::symbol(const char* name) const {
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    return Error(std::string("símbolo ") + name + " ausente em " + name_);
  }
  return address;
}

}  // namespace vorlune::cuda
