#include "os/shared_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace zentrix::os {

namespace {

std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

TextResult<SharedLibrary> SharedLibrary::open(const char* soname) {
  // Bound lazily, as the loader binds the libraries the executable names; RTLD_LOCAL keeps
  // the library's symbols for the lookups made here. A missing dependency still fails here.
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(fmt::format("cannot load {}: {}", soname, loader_error()));
  return SharedLibrary(handle, soname);
}

TextResult<void*> SharedLibrary::symbol(const char* name) const {
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) return std::unexpected(fmt::format("{} has no {}: {}", soname_, name, loader_error()));
  return address;
}

}  // namespace zentrix::os
