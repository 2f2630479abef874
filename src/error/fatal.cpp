/*
 * Ends the process with a message on standard error, flushed explicitly because _Exit need not do
 * so.
 */
#include "error/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace zentrix {

void end_with_fatal_error(std::string_view what) {
  // The precision bounds the read, as a string_view need not end in a null byte.
  std::fprintf(stderr, "zelv-zentrix: fatal error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::_Exit(kFatalExitStatus);
}

}  // namespace zentrix
