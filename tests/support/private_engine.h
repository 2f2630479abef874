#pragma once

// A Docker Engine of the test's own: a second dockerd with its own socket, data root, exec
// root and pid file, in a network namespace of its own as scripts/lib/peers.sh runs the
// shared one, with the busybox image imported the same way. For commands that act on every
// known container: on the shared engine they would reach the containers of every test
// running beside them. Stopped, and its folder removed, at the end of the scope.

#include <optional>
#include <string>
#include <vector>

#include "os/subprocess.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace zentrix::test {

class PrivateEngine {
 public:
  PrivateEngine();
  ~PrivateEngine();
  PrivateEngine(const PrivateEngine&) = delete;
  PrivateEngine& operator=(const PrivateEngine&) = delete;

  // Empty when the engine answers and holds the image, else why not.
  const std::string& error() const { return error_; }
  // "unix://<folder>/docker.sock": what DOCKER_HOST is set to for the program.
  std::string host() const;
  // The busybox image, "local/bb:1".
  static constexpr const char* kImage = "local/bb:1";

  // `docker args...` against this engine.
  os::CommandOutput docker(const std::vector<std::string>& args) const;
  // Like docker(), but fails the current test when the command fails; standard output trimmed.
  std::string docker_ok(const std::vector<std::string>& args) const;

  // Stops the engine as a crash or an operator would (its containers stop with it), and
  // starts it again on the same folders; empty when it answers again, else why not.
  void stop();
  std::string start_again();

 private:
  std::string start();
  std::string launch();

  TempDir dir_;
  std::optional<ChildProcess> dockerd_;
  std::string error_;
};

// Skips the test locally, and fails it in CI, when no engine of its own can be started
// (it needs root and dockerd).
#define ZENTRIX_REQUIRE_PRIVATE_ENGINE(engine) \
  ZENTRIX_REQUIRE_HOST((engine).error().empty(), "needs a Docker Engine of its own: " + (engine).error())

}  // namespace zentrix::test
