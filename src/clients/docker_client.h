#pragma once

// The local Docker Engine over its unix socket ($DOCKER_HOST as unix://PATH, else
// /var/run/docker.sock), on the program's HTTP client. The API version is the lower of
// the engine's (from /_ping) and the newest this client is written for.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/http_client.h"
#include "error/app_error.h"

namespace zentrix::clients {

struct DockerPort {
  std::string ip;
  std::uint16_t private_port = 0;
  std::optional<std::uint16_t> public_port;  // set when the port is published on the host
  std::string type;                           // "tcp" or "udp"
};

// One entry of the engine's container list.
struct DockerContainer {
  std::string id;
  std::vector<std::string> names;  // as the engine gives them, with their leading "/"
  std::string image;
  std::string state;   // "running", "exited", "created", "restarting", "paused", "dead", "removing"
  std::string status;  // the engine's human text, e.g. "Up 2 hours (healthy)"
  std::map<std::string, std::string> labels;
  std::vector<DockerPort> ports;

  // The first name without its leading "/" characters; empty when there is none.
  [[nodiscard]] std::string name() const;
  [[nodiscard]] std::optional<std::string> label(std::string_view key) const;
};

enum class DockerStream { Stdin, Stdout, Stderr };

struct DockerLogFrame {
  DockerStream stream = DockerStream::Stdout;
  std::string data;
};

struct DockerLogOptions {
  bool stdout_lines = true;
  bool stderr_lines = true;
  std::optional<std::uint32_t> tail;  // the last n lines; all when absent
  bool timestamps = false;
  // Only with stream_container_logs: keep the answer open for new output.
  bool follow = false;
  // Unix times in seconds; absent is the engine's own default (from the start, up to now).
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
};

// Splits the engine's multiplexed log stream as it arrives: bytes may be cut anywhere,
// a header included; a frame is handed out once all its bytes are in.
class DockerStreamDemuxer {
 public:
  [[nodiscard]] std::vector<DockerLogFrame> feed(std::string_view bytes);
  // What a stream that ended early left of its last frame (none without a whole header).
  [[nodiscard]] std::optional<DockerLogFrame> finish();

 private:
  std::string pending_;
};

// The engine's container list (GET /containers/json) read into records; another shape
// is Docker with the reader's text.
[[nodiscard]] Result<std::vector<DockerContainer>> containers_from_json(std::string_view body);

// A container reference that may be put into an Engine URL: a name or id of the form
// [A-Za-z0-9][A-Za-z0-9_.-]*. Names from the GUI, the HTTP API and the cloud are checked
// against it, so that no name can reach another Engine endpoint.
[[nodiscard]] bool valid_container_name(std::string_view name);

// Splits the engine's multiplexed log stream (8-byte headers: stream, three zero bytes,
// big-endian length) into frames. A truncated last frame keeps the bytes that arrived.
[[nodiscard]] std::vector<DockerLogFrame> demultiplex_docker_stream(std::string_view data);

// Compose names a service's containers "<project>_<service>_<n>" (v1) or
// "<project>-<service>-<n>" (v2) and labels them with both names. The labels decide;
// the names serve containers whose labels were lost.
[[nodiscard]] bool is_compose_container(const DockerContainer& container, std::string_view project,
                                        std::string_view service);

// Whether the engine's socket at `socket` may be believed and sent requests (environment
// values, logins): a socket of root or of this program's user, followed through links.
// One another user made, at a path a changed DOCKER_HOST or a folder anyone may write
// leads to, is Docker "… is not the Docker Engine's socket: it belongs to user U; nothing
// was sent to it". A path with nothing there, or no socket, passes: the connect then
// says so.
[[nodiscard]] Status check_engine_socket(const std::filesystem::path& socket);
// The same for the socket the docker tools use ($DOCKER_HOST, else the default), before
// one of them is run. A DOCKER_HOST the client does not take (tcp:// or any other scheme)
// fails with the client's own refusal: the tools are not run against it either.
[[nodiscard]] Status check_engine_socket();

class DockerClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{120};
  static constexpr std::string_view kNewestApiVersion = "1.41";

  // The socket from $DOCKER_HOST. An unusable value is Docker with its text; an engine
  // that does not answer the ping within `ping_timeout` is DockerNotRunning. Later
  // requests have kRequestTimeout whatever the ping was given.
  [[nodiscard]] static Result<DockerClient> connect(std::chrono::milliseconds ping_timeout = kRequestTimeout);
  [[nodiscard]] static Result<DockerClient> connect(const std::filesystem::path& socket,
                                                    std::chrono::milliseconds ping_timeout = kRequestTimeout);
  [[nodiscard]] static Result<std::filesystem::path> socket_from_environment();

  // "1.41", or empty when the engine named no version (unversioned paths are used).
  [[nodiscard]] const std::string& api_version() const { return api_version_; }
  [[nodiscard]] const std::filesystem::path& socket() const { return socket_; }

  // Failures are Docker with the engine's message (or the transport's text).
  [[nodiscard]] Result<std::vector<DockerContainer>> list_containers(bool all = true) const;
  [[nodiscard]] Result<nlohmann::json> inspect_container(std::string_view name) const;
  // 304 (already running / already stopped) counts as success.
  [[nodiscard]] Status start_container(std::string_view name) const;
  [[nodiscard]] Status stop_container(std::string_view name, std::optional<std::chrono::seconds> timeout) const;
  [[nodiscard]] Status restart_container(std::string_view name, std::optional<std::chrono::seconds> timeout) const;
  // The container's logs, demultiplexed unless the container runs with a TTY (then one
  // stdout frame holds everything).
  [[nodiscard]] Result<std::vector<DockerLogFrame>> container_logs(std::string_view name,
                                                                   const DockerLogOptions& options) const;
  // The same as the frames arrive, until the engine ends the answer (with `follow`: when
  // the container stops), `on_frame` returns false or `stop` is requested (both end it
  // without an error). No request time-out applies.
  [[nodiscard]] Status stream_container_logs(std::string_view name, const DockerLogOptions& options,
                                             const std::function<bool(const DockerLogFrame&)>& on_frame,
                                             std::stop_token stop = {}) const;

  // One request to the versioned API: `path` begins with "/" and may carry a query whose
  // values the caller has encoded. Any HTTP status is a response.
  [[nodiscard]] Result<net::HttpResponse> request(std::string_view method, std::string_view path,
                                             std::string body = {}) const;

 private:
  DockerClient(std::filesystem::path socket, std::string api_version)
      : socket_(std::move(socket)), api_version_(std::move(api_version)) {}

  [[nodiscard]] Result<net::HttpResponse> container_action(std::string_view name, std::string_view action,
                                                      std::string_view query) const;

  std::filesystem::path socket_;
  std::string api_version_;
};

}  // namespace zentrix::clients
