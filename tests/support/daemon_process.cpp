#include "support/daemon_process.h"

#include <utility>

#include "support/test_env.h"

namespace zentrix::test {

namespace {

namespace fs = std::filesystem;

ChildProcess start_daemon(const fs::path& base, std::map<std::string, std::string> env,
                          std::vector<std::string> argv) {
  env["ZENTRIX_BASE_DIR"] = base.string();
  const EnvList all(env.begin(), env.end());
  argv.push_back(program_path().string());
  argv.push_back("daemon");
  return start_program(std::move(argv), all);
}

}  // namespace

DaemonProcess::DaemonProcess(const fs::path& base, const std::map<std::string, std::string>& env,
                             std::vector<std::string> prefix)
    : process_(start_daemon(base, env, std::move(prefix))), log_(base / "daemon.log") {}

bool DaemonProcess::wait_for_log(const std::string& line) const {
  // Generous: an ASan daemon starting on a loaded two-core machine can take many seconds.
  return wait_until([&] { return log().find(line) != std::string::npos; }, std::chrono::seconds(90));
}

bool DaemonProcess::wait_listening() const { return wait_for_log("Daemon listening on http://"); }

std::string DaemonProcess::log() const { return fs::exists(log_) ? read_text(log_) : std::string(); }

int DaemonProcess::wait_exit(std::chrono::seconds timeout) { return process_.wait_for(timeout); }

}  // namespace zentrix::test
