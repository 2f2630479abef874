#pragma once

// The one entry of the page's named commands. A call's name is compared byte for byte
// with the command table; the few inline commands answer on the delivering thread before
// dispatch returns, every other command runs on a pool of up to 64 threads (further
// calls wait their turn), so that a long restore never holds up the page's polls.

#include <cstddef>
#include <memory>
#include <functional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "gui_commands/contract.h"

namespace zentrix::gui_commands {

using Handler = Outcome (*)(Call& call);

enum class RunOn { Inline, Task };

// What Quit does with a call that has not answered yet. Most calls only read, or ask the
// cloud or a service, and are abandoned: the process ends without them. A call that
// changes the installation in steps that must not be cut (a backup or restore, an install,
// an update, seeding, a setup step or save that writes) is let finish first.
enum class OnQuit { Abandon, Finish };

struct CommandRow {
  std::string_view name;
  Handler handler;
  RunOn run_on;
  OnQuit on_quit = OnQuit::Abandon;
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

  // The calls dispatched that have not answered yet (queued ones too), by name: all of
  // them, or those Quit lets finish.
  [[nodiscard]] std::vector<std::string> unanswered(OnQuit which) const;
  [[nodiscard]] std::size_t unanswered_count() const;
  // Called on the call's thread each time a call has answered (and run its after-reply
  // work). Set it before the first dispatch.
  void on_answered(std::function<void()> hook) { on_answered_ = std::move(hook); }

 private:
  struct Pool;
  struct Running;
  const CommandContext& context_;
  std::span<const CommandRow> table_;
  std::function<void()> on_answered_;
  std::unique_ptr<Running> running_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace zentrix::gui_commands
