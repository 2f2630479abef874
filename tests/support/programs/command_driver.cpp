// Runs the page's commands through the real dispatcher, for tests and by hand:
//   command_driver --list
//       prints "<name> inline|task" for each row of the command table, in its order.
//   command_driver NAME [ARGS-JSON]
//       dispatches one call (arguments `{}` when not given) and prints "event <name> <json>"
//       for each event it sends, then "ok <json>" (exit 0) or "error <json string>"
//       (exit 1); a name that is no command prints "unknown" (exit 2).
// The commands' boot host runs the built zelv-zentrix, not this driver. Usage errors
// exit 3.

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "gui_commands/dispatcher.h"
#include "mdns/mdns.h"
#include "os/self.h"

namespace {

using zentrix::gui_commands::CommandAnswer;

class PrintingSink : public zentrix::gui_commands::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    print("event " + std::string(event) + " " + payload_json);
  }

  // One whole line at a time, whichever thread prints.
  void print(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

int list() {
  for (const auto& row : zentrix::gui_commands::command_table()) {
    std::printf("%.*s %s\n", static_cast<int>(row.name.size()), row.name.data(),
                row.run_on == zentrix::gui_commands::RunOn::Inline ? "inline" : "task");
  }
  return 0;
}

zentrix::platform::BootHost boot_host() {
  auto host = zentrix::platform::current_boot_host();
  if (auto self = zentrix::os::current_executable()) {
    host.executable = (self->parent_path() / ZENTRIX_DRIVER_BINARY).lexically_normal();
    host.executable_error.clear();
  }
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--list") return list();
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: command_driver --list | NAME [ARGS-JSON]\n");
    return 3;
  }
  auto args = nlohmann::ordered_json::parse(argc == 3 ? argv[2] : "{}", nullptr, false);
  if (args.is_discarded()) {
    std::fprintf(stderr, "ARGS-JSON is not JSON\n");
    return 3;
  }
  zentrix::gui_commands::CommandContext context;
  auto sink = std::make_shared<PrintingSink>();
  context.events = sink;
  context.request_exit = [sink](int code) { sink->print("exit requested " + std::to_string(code)); };
  context.boot_host = boot_host();
  // Never started: the driver advertises nothing on the network.
  context.mdns = std::make_shared<zentrix::mdns::MdnsHandle>();

  std::promise<CommandAnswer> answered;
  auto answer = answered.get_future();
  bool known = false;
  {
    zentrix::gui_commands::Dispatcher dispatcher(context);
    known = dispatcher.dispatch(argv[1], std::move(args), [&answered, &sink](CommandAnswer a) {
      // Printed on the call's own thread, so that it stands after the call's events.
      sink->print((a.ok ? "ok " : "error ") + a.json);
      answered.set_value(std::move(a));
    });
    if (!known) {
      std::printf("unknown\n");
      return 2;
    }
  }
  return answer.get().ok ? 0 : 1;
}
