#pragma once

// The one entry of the page's named commands. A call's name is compared byte for byte
// with the command table; the few inline commands answer on the delivering thread before
// dispatch returns, every other command runs on a pool of up to 64 threads (further
// calls wait their turn), so that a long restore never holds up the page's polls.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "gui_commands/contract.h"

namespace zentrix::gui_commands {

using Handler = Outcome (*)(Call& call);

enum class RunOn { Inline, Task };

struct CommandRow {
  std::string_view name;
  Handler handler;
  RunOn run_on;
};

// The program's command set, in the order the dispatcher compares names.
[[nodiscard]] std::span<const CommandRow> command_table();

inline constexpr std::size_t kMaxCommandThreads = 64;

class Dispatcher {
 public:
  // `context` and `table` are kept by reference for the dispatcher's life.
  explicit Dispatcher(const CommandContext& context, std::span<const CommandRow> table = command_table(),
                      std::size_t max_threads = kMaxCommandThreads);
  // Waits until every call already dispatched has answered.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False when `name` is no command (the reply is dropped unused: the face answers with
  // its own unknown-command error). Otherwise the call is answered exactly once through
  // `reply`: a handler that throws answers "Unexpected error: ...".
  bool dispatch(std::string_view name, Json args, Reply reply);

 private:
  struct Pool;
  const CommandContext& context_;
  std::span<const CommandRow> table_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace zentrix::gui_commands
