// Every command text that reaches the remote shell from the GUI, the HTTP API or the cloud.

#include <string_view>

#include "base/text.h"
#include "fuzz/fuzz_target.h"
#include "remote_shell/shell_policy.h"

ZENTRIX_FUZZ_TARGET(remote_shell_plan) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zentrix::remote_shell;
  // Callers trim the text before planning it, so white space around it is never run.
  auto plan = plan_shell_command(zentrix::base::trim(text));
  if (!plan) return 0;
  // What was planned never carries what a command interpreter would act on, nor a line
  // break, and '%' only in a date format.
  for (const auto& pipeline : *plan) {
    if (pipeline.stages.empty()) __builtin_trap();
    for (const auto& argv : pipeline.stages) {
      if (argv.empty()) __builtin_trap();
      for (const auto& arg : argv) {
        if (arg.find_first_of(std::string_view("<>`$()^\n\r\0", 10)) != std::string::npos) __builtin_trap();
      }
      for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i].find('%') != std::string::npos && !(argv[0] == "date" && argv[i].starts_with('+'))) {
          __builtin_trap();
        }
      }
      if (argv[0].find('%') != std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
