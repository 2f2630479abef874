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
  // RTLD_LOCAL: the library's symbols serve only the lookups made here, as with a library the
  // executable names; RTLD_NOW finds a missing dependency at the open, not in the middle of a call.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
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
