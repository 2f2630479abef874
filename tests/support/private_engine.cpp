/*
 * Runs a Docker engine of the test's own, with its data, socket, log and client settings under one
 * temporary folder. The constructor starts dockerd, waits until it answers and imports a small
 * busybox image, leaving the reason in error_ if a step fails. Commands go through docker(), which
 * points the client at this engine's socket. start_again() restarts the engine on the same folder,
 * and the destructor removes the containers before ending it.
 */
#include "support/private_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/text.h"

extern char** environ;

namespace zentrix::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A command that could not be run comes back as exit code -1 with the error as its stderr text, so
// callers need only check success().
os::CommandOutput run_quietly(os::Command command) {
  command.timeout = std::chrono::seconds(120);
  auto out = os::run_command(command);
  if (out) return *out;
  os::CommandOutput failed;
  failed.exit_code = -1;
  failed.stderr_text = out.error().to_string();
  return failed;
}

std::string last_lines(const fs::path& log, std::size_t count) {
  std::error_code ec;
  if (!fs::exists(log, ec)) return {};
  const std::string text = read_text(log);
  std::size_t at = text.size();
  // Searches back for one newline more than `count`, since the log's last line normally ends in
  // one: for "a\nb\nc\n" and a count of 1 it finds positions 5 and 3 and returns "c\n".
  for (std::size_t n = 0; n <= count && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

// Starts `argv` (looked up on PATH) with standard output and error appended to `log`.
ChildProcess start_logged(std::vector<std::string> argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The pointers lead into `argv`, which is held by value and so outlives the spawn call.
  std::vector<char*> argp;
  for (auto& arg : argv) argp.push_back(arg.data());
  argp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  return ChildProcess::adopt(pid);
}

}  // namespace

PrivateEngine::PrivateEngine() { error_ = start(); }

// Returns an empty string once the engine answers, else the reason with the end of its log.
std::string PrivateEngine::launch() {
  const fs::path d = dir_.path();
  const fs::path log = d / "dockerd.log";
  // `unshare --net` rather than a named namespace: the namespace goes with the engine, even
  // when the test is killed. Only the network is unshared, so the engine keeps the host's
  // cgroup and /sys mounts (which `ip netns exec` would remount).
  dockerd_.emplace(start_logged({"unshare", "--net", "--", "dockerd", "--data-root", (d / "data").string(), "--exec-root",
                           (d / "exec").string(), "--pidfile", (d / "dockerd.pid").string(), "-H", host()},
                          log));
  if (!dockerd_->started()) return "cannot start unshare/dockerd";
  // The wait also ends when dockerd exits, so an early death is reported at once and not after 120
  // s. That is why running() is tested before `up`.
  const bool up = wait_until([&] { return !dockerd_->running() || docker({"version"}).success(); }, 120s);
  if (!dockerd_->running()) return "dockerd ended:\n" + last_lines(log, 20);
  if (!up) return "dockerd did not answer within 120 s:\n" + last_lines(log, 20);
  return {};
}

void PrivateEngine::stop() {
  if (!dockerd_ || !dockerd_->running()) return;
  dockerd_->signal(SIGTERM);
  (void)dockerd_->wait_for(120s);
}

// The data folder is kept, so the imported image is still there and only launch() is repeated.
std::string PrivateEngine::start_again() {
  stop();
  return launch();
}

std::string PrivateEngine::start() {
  // Creating a network namespace and running dockerd this way need root.
  if (::geteuid() != 0) return "not root";
  if (auto launched = launch(); !launched.empty()) return launched;
  const fs::path d = dir_.path();

  // A tiny local image from busybox, as the shared engine's: no registry is reachable.
  const fs::path root = d / "img";
  std::error_code ec;
  fs::create_directories(root / "bin", ec);
  fs::create_directories(root / "www", ec);
  fs::copy_file("/bin/busybox", root / "bin/busybox", ec);
  // Each call resets `ec`, so this tests the copy alone; a bin folder that could not be created
  // makes the copy fail too.
  if (ec) return "no /bin/busybox: " + ec.message();
  // Busybox picks its applet by the name it is called with. The links are relative, so they also
  // resolve inside the image.
  for (const char* applet : {"sh", "httpd", "echo", "sleep", "cat", "wget", "true", "false"}) {
    fs::create_symlink("busybox", root / "bin" / applet, ec);
  }
  write_text(root / "www/index.html", "ok\n");
  os::Command tar;
  tar.description = "Pack the image";
  tar.argv = {"tar", "-C", root.string(), "-cf", (d / "img.tar").string(), "."};
  if (const auto packed = run_quietly(tar); !packed.success()) return "tar: " + packed.stderr_text;
  // A plain tar carries no image settings, so the default command is given here. The image holds
  // no libraries, so busybox must be statically linked.
  const auto imported = docker({"import", "-c", "CMD [\"/bin/sh\"]", (d / "img.tar").string(), kImage});
  if (!imported.success()) return "docker import: " + imported.stderr_text;
  return {};
}

std::string PrivateEngine::host() const { return "unix://" + (dir_.path() / "docker.sock").string(); }

os::CommandOutput PrivateEngine::docker(const std::vector<std::string>& args) const {
  os::Command command;
  command.description = "docker " + (args.empty() ? std::string() : args.front());
  command.argv = {"docker"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // A client folder of its own keeps the user's Docker settings and contexts out of the test.
  command.env = {{"DOCKER_HOST", host()}, {"DOCKER_CONFIG", (dir_.path() / "cli").string()}};
  return run_quietly(std::move(command));
}

// A failure is added to the test but does not stop it: the trimmed standard output is returned
// either way.
std::string PrivateEngine::docker_ok(const std::vector<std::string>& args) const {
  const auto out = docker(args);
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  if (!out.success()) ADD_FAILURE() << "docker " << joined << "failed: " << out.stderr_text << out.stdout_text;
  return std::string(base::trim(out.stdout_text));
}

PrivateEngine::~PrivateEngine() {
  if (!dockerd_ || !dockerd_->started()) return;
  if (dockerd_->running()) {
    // Containers go first: the engine would otherwise stop each one on its way out.
    const auto ids = docker({"ps", "-aq"});
    std::vector<std::string> remove = {"rm", "-f", "-v"};
    for (const auto& id : base::split_lines(ids.stdout_text)) {
      if (!base::trim(id).empty()) remove.emplace_back(base::trim(id));
    }
    // Three entries are the fixed words, so more than three means at least one container; `docker
    // rm` without one would be an error.
    if (remove.size() > 3) (void)docker(remove);
    dockerd_->signal(SIGTERM);
    // Its own containerd ends with it; a bounded wait, then the scope's SIGKILL.
    (void)dockerd_->wait_for(120s);
  }
}

}  // namespace zentrix::test
