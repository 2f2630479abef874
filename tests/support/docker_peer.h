#pragma once

// The Docker Engine that scripts/test starts in its own network namespace: the docker
// CLI pointed at it, unique names for what a test creates (several test programs share
// one engine), and entering its network namespace to reach published ports.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "os/subprocess.h"

namespace zentrix::test {

// Runs `docker args...` against the test engine (DOCKER_HOST and DOCKER_CONFIG set).
os::CommandOutput docker_cli(const std::vector<std::string>& args);
// Like docker_cli, but fails the current test (ADD_FAILURE) when the command fails;
// returns standard output trimmed.
std::string docker_ok(const std::vector<std::string>& args);

// Waits (up to 30 s) until `docker inspect -f format name` prints something `accept` likes.
bool wait_inspect(const std::string& name, const std::string& format,
                  const std::function<bool(const std::string&)>& accept);

// "zxt<pid>x<counter><suffix>": unique within the run.
std::string unique_name(const std::string& suffix = "");

// The small image the engine holds for tests (never pulled), and a shell script that
// idles until the container is stopped.
std::string test_image();
inline constexpr const char* kIdleScript = "trap 'exit 0' TERM; while true; do sleep 1; done";

// Tags the test image as `repository:1` and returns that reference; the tag is removed
// at the end of the scope. Repository names decide which known service a container is.
class ScopedImageTag {
 public:
  explicit ScopedImageTag(std::string repository);
  ~ScopedImageTag();
  ScopedImageTag(const ScopedImageTag&) = delete;
  ScopedImageTag& operator=(const ScopedImageTag&) = delete;
  const std::string& ref() const { return ref_; }

 private:
  std::string ref_;
};

// Containers removed (forcefully) at the end of the scope.
class ContainerJanitor {
 public:
  ContainerJanitor() = default;
  ~ContainerJanitor();
  ContainerJanitor(const ContainerJanitor&) = delete;
  ContainerJanitor& operator=(const ContainerJanitor&) = delete;
  // Returns `name` for chaining.
  const std::string& add(const std::string& name);

 private:
  std::vector<std::string> names_;
};

// Moves the calling thread (and the threads it starts afterwards) into the engine's
// network namespace, where published ports answer on 127.0.0.1; moves it back at the end.
class ScopedDockerNetns {
 public:
  ScopedDockerNetns();
  ~ScopedDockerNetns();
  ScopedDockerNetns(const ScopedDockerNetns&) = delete;
  ScopedDockerNetns& operator=(const ScopedDockerNetns&) = delete;

 private:
  int home_fd_ = -1;
};

}  // namespace zentrix::test
