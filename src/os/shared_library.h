#pragma once

// Libraries that only some commands use, opened on their first use instead of by the loader at
// every start. The loader maps and relocates every library the executable names before main
// runs, and the HTTP and archive libraries bring some thirty more with them: that was most of
// the time of a command as small as `version`. On Linux this is dlopen by the library's
// versioned name (the same major version the program was built against); a library once opened
// stays for the life of the process.

#include <string>
#include <utility>

#include "error/app_error.h"

namespace zentrix::os {

class SharedLibrary {
 public:
  // Opens `soname` ("libcurl.so.4"); the error names the library and says why.
  [[nodiscard]] static TextResult<SharedLibrary> open(const char* soname);

  // The address of the exported `name`, typed as the declaration it stands for
  // (`function<decltype(curl_easy_init)>("curl_easy_init")`).
  template <class F>
  [[nodiscard]] TextResult<F*> function(const char* name) const {
    auto address = symbol(name);
    if (!address) return std::unexpected(address.error());
    return reinterpret_cast<F*>(*address);
  }

  // Fills `slot` with `name`, keeping the first failure in `missing`: a table of functions is
  // bound in one pass and its first gap reported.
  template <class F>
  void bind(F*& slot, const char* name, std::string& missing) const {
    auto address = function<F>(name);
    if (address) {
      slot = *address;
    } else if (missing.empty()) {
      missing = address.error();
    }
  }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  [[nodiscard]] TextResult<void*> symbol(const char* name) const;

  void* handle_;
  std::string soname_;
};

}  // namespace zentrix::os
