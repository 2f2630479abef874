// Runs the wizard's prompts and step runner over scripted bodies so that tests can drive
// them through a pseudo-terminal.
//
//   onboard_driver step <label> <attempt>...   each attempt is "ok", "note:<text>" (success
//                                              with a note) or "fail:<text>" ("\n" written
//                                              as the two characters \ and n); the last
//                                              one repeats
//   onboard_driver input <question> <default>  answers must be IP-like (digits and dots)
//   onboard_driver select <question> <item>...   Enter takes the highlighted item
//   onboard_driver spinner-warning <message>    a spinner with a warning logged under it
//   onboard_driver confirm <question> yes|no
//   onboard_driver hidden <question>
//   onboard_driver server-ip <configured> <lan address or ->
//   onboard_driver fresh <socket> <port> <docker> <mysql service or -> <failing step>...
//                                              the fresh install with scripted host facts:
//                                              <docker> is "installed", "stopped" (its
//                                              engine does not answer until systemctl
//                                              starts it; never with ZX_DOCKER_SILENT),
//                                              "no-compose" or
//                                              "none"; the MySQL root login goes to the
//                                              socket or to 127.0.0.1:<port>; the LAN
//                                              address is 192.168.1.20; each setup step
//                                              prints "ran <label>" and the listed ones
//                                              (1-based) fail every attempt
//
// Prints "result ok" or "result error <text>" on standard output, the answer as
// "answer <text>", and exits 0 on success and 1 on an error.

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

#include "base/log.h"
#include "os/file.h"
#include "onboard/fresh_install.h"
#include "onboard/prompt.h"
#include "onboard/spinner.h"
#include "onboard/step_runner.h"
#include "onboard/wizard.h"

namespace {

std::string unescape(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

int report(const std::expected<std::string, std::string>& outcome) {
  if (!outcome) {
    std::printf("result error %s\n", outcome.error().c_str());
    return 1;
  }
  std::printf("answer %s\nresult ok\n", outcome->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zentrix::onboard;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "step") {
    std::size_t attempt = 0;
    const auto outcome = run_noted_step(args[1], [&]() -> NotedOutcome {
      const auto& script = args[std::min(2 + attempt++, args.size() - 1)];
      if (script == "ok") return std::string();
      const auto text = unescape(script.substr(script.find(':') + 1));
      if (script.starts_with("note:")) return text;
      return std::unexpected(text);
    });
    std::printf("attempts %zu\n", attempt);
    if (!outcome) {
      std::printf("result error %s\n", outcome.error().c_str());
      return 1;
    }
    std::printf("result ok\n");
    return 0;
  }
  if (args.size() == 3 && args[0] == "input") {
    const auto answer = input(args[1], args[2], [](const std::string& text) -> std::expected<void, std::string> {
      if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return std::unexpected("Digits and dots");
      return {};
    });
    return report(answer ? std::expected<std::string, std::string>(*answer) : std::unexpected(input_cancelled(answer.error())));
  }
  if (args.size() >= 3 && args[0] == "select") {
    const std::vector<std::string> items(args.begin() + 2, args.end());
    const auto chosen = select(args[1], items);
    return report(chosen ? std::expected<std::string, std::string>(items[*chosen])
                         : std::unexpected(input_cancelled(chosen.error())));
  }
  if (args.size() == 2 && args[0] == "spinner-warning") {
    zentrix::log::init_console();
    Spinner spinner(args[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    zentrix::log::get("onboard")->warn("careful with {}", args[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    spinner.finish_and_clear();
    return report(std::string("done"));
  }
  if (args.size() == 3 && args[0] == "confirm") {
    const auto answer = confirm(args[1], args[2] == "yes");
    return report(answer ? std::expected<std::string, std::string>(*answer ? "yes" : "no")
                         : std::unexpected(input_cancelled(answer.error())));
  }
  if (args.size() == 2 && args[0] == "hidden") {
    const auto answer = hidden_input(args[1]);
    return report(answer ? std::expected<std::string, std::string>(*answer) : std::unexpected(input_cancelled(answer.error())));
  }
  if (args.size() == 3 && args[0] == "server-ip") {
    zentrix::config::ZentrixConfig config;
    config.server_ip = args[1];
    const auto lan = args[2] == "-" ? std::nullopt : std::optional<std::string>(args[2]);
    const auto chosen = choose_server_ip(config, lan);
    return report(chosen ? std::expected<std::string, std::string>("[" + config.server_ip + "]") : std::unexpected(chosen.error()));
  }
  if (args.size() >= 5 && args[0] == "fresh") {
    FreshInstallHost host;
    const std::string docker = args[3];
    // An engine that was not running answers once `systemctl enable --now docker` ran,
    // unless ZX_DOCKER_SILENT is set.
    host.probe_prerequisites = [docker] {
      const char* log = std::getenv("ZX_TOOL_LOG");
      const bool enabled = std::getenv("ZX_DOCKER_SILENT") == nullptr && log != nullptr &&
                           zentrix::os::read_file(log).value_or("").find("systemctl enable --now docker") !=
                               std::string::npos;
      return std::vector<zentrix::infra::PrerequisiteStatus>{
          {.name = "Docker", .installed = docker != "none", .running = enabled || (docker != "none" && docker != "stopped")},
          {.name = "Docker Compose", .installed = docker == "installed" || docker == "stopped"},
          {.name = "MySQL", .installed = true}};
    };
    const std::string service = args[4];
    host.find_mysql_service = [service] { return service == "-" ? std::nullopt : std::optional<std::string>(service); };
    host.lan_ip = [] { return std::optional<std::string>("192.168.1.20"); };
    const std::string socket = args[1];
    const auto port = static_cast<std::uint16_t>(std::stoi(args[2]));
    host.mysql_root = [socket, port](const zentrix::config::ZentrixConfig&) {
      MySqlRootAccess access;
      access.socket = socket;
      access.port = port;
      return access;
    };
    if (const char* wait = std::getenv("ZX_MYSQL_START_WAIT_MS")) host.mysql_start_wait = std::chrono::milliseconds(std::atoi(wait));
    if (const char* wait = std::getenv("ZX_DOCKER_START_WAIT_MS")) host.docker_start_wait = std::chrono::milliseconds(std::atoi(wait));
    const std::vector<std::string> failing(args.begin() + 5, args.end());
    host.steps = [failing](const zentrix::config::ZentrixConfig& config) {
      auto steps = fresh_install_steps(config);
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const bool fails = std::find(failing.begin(), failing.end(), std::to_string(i + 1)) != failing.end();
        steps[i].body = [label = steps[i].label, fails]() -> NotedOutcome {
          std::printf("ran %s\n", label.c_str());
          std::fflush(stdout);
          if (fails) return std::unexpected("scripted failure");
          return std::string();
        };
      }
      return steps;
    };
    const auto outcome = install_fresh(host);
    return report(outcome ? std::expected<std::string, std::string>("installed") : std::unexpected(outcome.error()));
  }
  std::fprintf(stderr, "usage: onboard_driver step|input|confirm|hidden|server-ip|fresh ...\n");
  return 2;
}
