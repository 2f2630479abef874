// Compiled into every test program: before any test runs, the host's service tools are
// shadowed on PATH by scripts that pass queries on and refuse to start, stop or restart
// anything. Code under test asks the service manager to start the database when its port
// does not answer; no test may change what the host runs, whatever the test forgot, and a
// daemon the test starts inherits the same PATH. Tests that check such a call put their
// own recorders first. With ZENTRIX_HOST_GUARD_LOG set, each refusal is also appended to
// that file, so a whole run can be checked for attempts.
//
// Likewise every folder the program writes outside its base folder (the logon entry's
// autostart folder, the unit folder, the data folder, the runtime folder of its locks) is pointed at a private one unless
// the test's environment names one already: the program this test program starts, by
// any helper or directly, inherits them, and a test that needs the system's default
// unsets the variable itself.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace zentrix::test::host_guard {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGuardTemplate = R"(#!/bin/sh
# Written by the test programs: a test never changes the services of the host.
for word in "$@"; do
  case "$word" in
    start|stop|restart|reload|try-restart|reload-or-restart|force-reload|kill|enable|disable|mask|unmask)
      echo "refused in a test: @TOOL@ $*" >&2
      [ -n "$ZENTRIX_HOST_GUARD_LOG" ] && echo "@TOOL@ $*" >> "$ZENTRIX_HOST_GUARD_LOG"
      exit 1 ;;
  esac
done
@PASS@
)";

// The real tool as found on PATH before the guard was put in front, or empty.
std::string real_tool(const std::string& path, const std::string& tool) {
  std::string::size_type start = 0;
  while (start <= path.size()) {
    const auto end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / tool;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string with_marker(std::string text, const std::string& marker, const std::string& value) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

// Each variable that moves a folder the program writes outside its base, and the
// private folder it names.
constexpr std::pair<const char*, const char*> kPrivateFolders[] = {
    {"ZENTRIX_AUTOSTART_DIR", "autostart"},
    {"ZENTRIX_SYSTEMD_UNIT_DIR", "units"},
    {"ZENTRIX_DATA_DIR", "data"},
    {"ZENTRIX_RUNTIME_DIR", "run"},
};

struct HostServicesGuard {
  fs::path dir;

  HostServicesGuard() {
    std::string pattern = (fs::temp_directory_path() / "zentrix-host-guard-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("host services guard: mkdtemp");
      std::abort();
    }
    dir = pattern;
    const char* old_path = std::getenv("PATH");
    const std::string path = old_path != nullptr ? old_path : "/usr/sbin:/usr/bin:/sbin:/bin";
    for (const std::string tool : {"service", "systemctl", "invoke-rc.d"}) {
      const std::string real = real_tool(path, tool);
      const std::string pass = real.empty() ? "echo \"" + tool + ": not found\" >&2\nexit 127"
                                            : "exec " + quoted(real) + " \"$@\"";
      const fs::path script = dir / tool;
      std::ofstream(script) << with_marker(with_marker(kGuardTemplate, "@TOOL@", tool), "@PASS@", pass);
      ::chmod(script.c_str(), 0755);
    }
    ::chmod(dir.c_str(), 0755);
    ::setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
    for (const auto& [name, folder] : kPrivateFolders) {
      if (::getenv(name) == nullptr) ::setenv(name, (dir / folder).c_str(), 1);
    }
  }

  ~HostServicesGuard() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const HostServicesGuard guard;

}  // namespace
}  // namespace zentrix::test::host_guard
