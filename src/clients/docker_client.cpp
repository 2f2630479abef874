/*
 * Talks to the Docker Engine over its unix socket to list, inspect, start, stop and restart
 * containers and to read their logs. A client comes from connect(), which checks the socket's
 * owner, pings the engine and settles the API version that later requests carry in their path.
 * Container names are checked before they enter a URL. Transport failures and HTTP error answers
 * come back as AppError values. Log bytes pass through the stream demultiplexer, unless the
 * container has a TTY and sends them raw.
 */
#include "clients/docker_client.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/record_reader.h"
#include "os/environment.h"
#include "os/listening_ports.h"
#include "os/paths.h"

namespace zentrix::clients {

namespace fs = std::filesystem;

namespace {

// "1.41" → {1, 41}; nullopt for anything else.
std::optional<std::pair<unsigned, unsigned>> parse_api_version(std::string_view v) {
  const auto dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  unsigned major = 0, minor = 0;
  auto [p1, e1] = std::from_chars(v.data(), v.data() + dot, major);
  auto [p2, e2] = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  // Both numbers must use up their whole part, so "1.", "1.2.3" and "1.41-beta" are refused along
  // with text that has no digits.
  if (e1 != std::errc() || e2 != std::errc() || p1 != v.data() + dot || p2 != v.data() + v.size()) return std::nullopt;
  return std::pair{major, minor};
}

// Picks the lower of the two versions, so that neither side is asked for one newer than it knows.
// The comparison is between number pairs, not text: 1.9 is below 1.41, though it sorts after it as
// a string. A missing or unreadable engine version gives an empty string, and requests then carry
// no version in their path.
std::string negotiate_version(const std::optional<std::string>& engine) {
  if (!engine) return {};
  const auto theirs = parse_api_version(*engine);
  // The constant must keep the "major.minor" form, because the result is dereferenced below
  // without a test.
  const auto ours = parse_api_version(DockerClient::kNewestApiVersion);
  if (!theirs) return {};
  return *theirs < *ours ? *engine : std::string(DockerClient::kNewestApiVersion);
}

// The engine answers errors as {"message": "..."}.
std::string engine_error_text(const net::HttpResponse& response) {
  // Parsing without exceptions: a body that is not JSON gives a discarded value, which is not an
  // object, so the raw text is used further down.
  auto parsed = nlohmann::json::parse(response.body, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find("message");
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  std::string body = response.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (body.empty()) return fmt::format("the engine answered HTTP {}", response.status);
  return fmt::format("the engine answered HTTP {}: {}", response.status, body);
}

AppError invalid_name(std::string_view name) {
  return AppError::validation(fmt::format("invalid container name '{}'", name));
}

// Engine lists may carry null where a list or map is empty.
template <class F>
void unless_null(const base::Node& node, F&& f) {
  // On null the field keeps the value the record was created with.
  if (!node.is_null()) f();
}

DockerPort read_port(const base::Node& node) {
  // A port that is exposed but not published has no PublicPort, so public_port may stay unset.
  // PrivatePort is read without the null guard.
  return base::read_record<DockerPort>(node, "struct Port", {},
                                 {{"IP", [](DockerPort& p, const base::Node& n) { unless_null(n, [&] { p.ip = n.text(); }); }},
                                  {"PrivatePort", [](DockerPort& p, const base::Node& n) { p.private_port = n.u16(); }},
                                  {"PublicPort", [](DockerPort& p, const base::Node& n) {
                                     unless_null(n, [&] { p.public_port = n.u16(); });
                                   }},
                                  {"Type", [](DockerPort& p, const base::Node& n) { unless_null(n, [&] { p.type = n.text(); }); }}});
}

DockerContainer read_container(const base::Node& node) {
  using C = DockerContainer;
  // Id is the one field here read without the null guard; the others may be null and then stay at
  // their defaults.
  return base::read_record<C>(
      node, "struct ContainerSummary", {},
      {{"Id", [](C& c, const base::Node& n) { c.id = n.text(); }},
       {"Names", [](C& c, const base::Node& n) { unless_null(n, [&] { c.names = n.text_list(); }); }},
       {"Image", [](C& c, const base::Node& n) { unless_null(n, [&] { c.image = n.text(); }); }},
       {"State", [](C& c, const base::Node& n) { unless_null(n, [&] { c.state = n.text(); }); }},
       {"Status", [](C& c, const base::Node& n) { unless_null(n, [&] { c.status = n.text(); }); }},
       {"Labels",
        [](C& c, const base::Node& n) {
          unless_null(n, [&] { n.for_each_member([&](const std::string& k, const base::Node& v) { c.labels[k] = v.text(); }); });
        }},
       {"Ports", [](C& c, const base::Node& n) {
          unless_null(n, [&] { n.for_each_element([&](const base::Node& p) { c.ports.push_back(read_port(p)); }); });
        }}});
}

}  // namespace

// Text that is not JSON and JSON of another shape both end as docker errors. An empty array is a
// valid answer and gives an empty vector.
Result<std::vector<DockerContainer>> containers_from_json(std::string_view body) {
  auto doc = base::parse_json_doc(body);
  if (!doc) return fail(AppError::docker(doc.error()));
  auto list = read_doc<std::vector<DockerContainer>>(*doc, [](const base::Node& root) {
    std::vector<DockerContainer> out;
    root.for_each_element([&](const base::Node& n) { out.push_back(read_container(n)); });
    return out;
  });
  if (!list) return fail(AppError::docker(list.error()));
  return *list;
}

// Names become part of a URL path, so only ASCII letters, digits, '_', '.' and '-' pass, with a
// letter or digit in front. "web-1" passes; "-web", "a/b" and the empty name do not. Container IDs
// are hexadecimal and pass as well. The ranges are spelt out, so the locale has no influence.
bool valid_container_name(std::string_view name) {
  if (name.empty()) return false;
  auto alnum = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(static_cast<unsigned char>(name.front()))) return false;
  for (unsigned char c : name) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// The engine lists names with a leading slash: "/web-1" gives "web-1". Only the first name is
// used, and a container without names gives an empty string.
std::string DockerContainer::name() const {
  if (names.empty()) return {};
  std::string_view n = names.front();
  while (!n.empty() && n.front() == '/') n.remove_prefix(1);
  return std::string(n);
}

std::optional<std::string> DockerContainer::label(std::string_view key) const {
  auto it = labels.find(std::string(key));
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

namespace {

// Takes the first byte of a frame header: 0 is stdin and 2 is stderr, while 1 and other values
// count as stdout.
DockerStream frame_stream(unsigned char kind) {
  return kind == 0 ? DockerStream::Stdin : kind == 2 ? DockerStream::Stderr : DockerStream::Stdout;
}

// Bytes 4 to 7 hold the payload length, most significant first: 00 00 01 02 gives 258. The step
// through unsigned char keeps a byte of 0x80 or more from being sign-extended into the higher
// bits. The header must have at least eight bytes.
std::uint32_t frame_length(std::string_view header) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(header[4])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(header[5])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(header[6])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(header[7]));
}

}  // namespace

// Chunks may cut a frame anywhere, so bytes gather in pending_ and only whole frames are handed
// out. After a header that announces 5 bytes, a chunk with 3 of them yields nothing; the next one,
// with the other 2, yields the frame.
std::vector<DockerLogFrame> DockerStreamDemuxer::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<DockerLogFrame> frames;
  std::size_t at = 0;
  while (pending_.size() - at >= 8) {
    const std::string_view header(pending_.data() + at, 8);
    const std::uint32_t length = frame_length(header);
    // The loop condition guarantees eight bytes from `at` on, so this subtraction cannot wrap
    // around. An incomplete frame stays in pending_ for the next call.
    if (pending_.size() - at - 8 < length) break;
    // An empty frame is not handed out, but its header is still stepped over below.
    if (length > 0) frames.push_back({frame_stream(static_cast<unsigned char>(header[0])), pending_.substr(at + 8, length)});
    at += 8 + length;
  }
  // Erased once after the loop, so the leftover bytes are moved once and not for each frame.
  pending_.erase(0, at);
  return frames;
}

// To be called when the stream has ended. A last frame that was cut short is still handed out,
// without its header; eight bytes or fewer carry no payload and are dropped. Clearing pending_
// leaves the demuxer ready for a new stream.
std::optional<DockerLogFrame> DockerStreamDemuxer::finish() {
  std::optional<DockerLogFrame> rest;
  if (pending_.size() > 8) rest = DockerLogFrame{frame_stream(static_cast<unsigned char>(pending_[0])), pending_.substr(8)};
  pending_.clear();
  return rest;
}

std::vector<DockerLogFrame> demultiplex_docker_stream(std::string_view data) {
  DockerStreamDemuxer demuxer;
  auto frames = demuxer.feed(data);
  if (auto rest = demuxer.finish()) frames.push_back(std::move(*rest));
  return frames;
}

bool is_compose_container(const DockerContainer& container, std::string_view project, std::string_view service) {
  const auto p = container.label("com.docker.compose.project");
  const auto s = container.label("com.docker.compose.service");
  // If either label is present, the labels decide and the name is not looked at. An absent label
  // equals no text, so a container with just one of the two is refused.
  if (p || s) return p == project && s == service;
  // No compose labels: "<project><sep><service><sep><number>", the separator "_" or "-".
  const std::string name = container.name();
  for (char sep : {'_', '-'}) {
    const std::string prefix = fmt::format("{}{}{}{}", project, sep, service, sep);
    // The `<=` matters: a name that is only the prefix has no number, and the digit test below
    // would accept an empty rest. For project "zelv" and service "db", "zelv-db-1" matches, while
    // "zelv-db-backup-1" fails on "backup-1".
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.find_first_not_of("0123456789") == std::string_view::npos) return true;
  }
  return false;
}

Result<fs::path> DockerClient::socket_from_environment() {
  const std::string host = os::env_or("DOCKER_HOST");
  if (host.empty()) return os::default_docker_socket();
  std::string_view value = host;
  constexpr std::string_view kUnix = "unix://";
  if (value.starts_with(kUnix) && value.size() > kUnix.size()) return fs::path(std::string(value.substr(kUnix.size())));
  return fail(AppError::docker(fmt::format("unsupported DOCKER_HOST '{}': only unix:// sockets are supported", value)));
}

Result<DockerClient> DockerClient::connect(std::chrono::milliseconds ping_timeout) {
  auto socket = socket_from_environment();
  if (!socket) return fail(socket.error());
  return connect(*socket, ping_timeout);
}

// Success means that the owner was accepted or that there was no socket to check, so it does not
// show that an engine is there.
Status check_engine_socket(const fs::path& socket) {
  std::error_code ec;
  // Links are resolved first, so that the owner tested is that of the socket and not of a link to
  // it.
  const fs::path real = fs::canonical(socket, ec);
  // Nothing there, or no socket: the connect fails and says so, having sent nothing.
  if (ec || !fs::is_socket(fs::symlink_status(real, ec))) return {};
  if (os::socket_owner_trusted(real, os::TrustedOwners{})) return {};
  const std::string owner = os::path_owner_text(real);
  return fail(AppError::docker(fmt::format("{} is not the Docker Engine's socket: it belongs to {}; nothing was sent to it",
                                           socket.string(), owner.empty() ? std::string("another user") : owner)));
}

Status check_engine_socket() {
  // The tools are held to the client's rule: a DOCKER_HOST that names no unix socket (one
  // over TCP has no owner to check) is refused as the client refuses it.
  auto socket = DockerClient::socket_from_environment();
  if (!socket) return fail(socket.error());
  return check_engine_socket(*socket);
}

// The error kind tells the failures apart: docker for a refused owner, a wrong answer or a
// time-out, and docker_not_running when there is no socket or it does not take the connection.
Result<DockerClient> DockerClient::connect(const fs::path& socket, std::chrono::milliseconds ping_timeout) {
  if (auto trusted = check_engine_socket(socket); !trusted) return fail(trusted.error());
  net::HttpRequest ping;
  // Sent without a version in the path, because the version is learnt from this answer's
  // Api-Version header. The host name is only there to complete the URL; the socket decides where
  // the request goes.
  ping.url = "http://localhost/_ping";
  ping.unix_socket = socket;
  // Connecting may not take longer than the whole ping: a 2 s ping_timeout lowers a larger default
  // to 2 s and leaves a smaller one alone.
  ping.connect_timeout = std::min(ping.connect_timeout, ping_timeout);
  ping.total_timeout = ping_timeout;
  auto response = net::http_request(ping);
  if (response && response->status == 200) return DockerClient(socket, negotiate_version(response->header("Api-Version")));
  // What was seen: an engine that is there but busy or broken runs its containers still.
  if (response) {
    return fail(AppError::docker(
        fmt::format("the Docker Engine at {} answered its ping with HTTP {}", socket.string(), response->status)));
  }
  const std::string& why = response.error().message;
  // A time-out is recognised by how its message begins, so kNoAnswerText has to stay the start of
  // the text that http_request gives it.
  if (why.starts_with(net::kNoAnswerText)) {
    return fail(AppError::docker(fmt::format("the Docker Engine at {} did not answer within {} s", socket.string(),
                                             std::chrono::duration_cast<std::chrono::seconds>(ping_timeout).count())));
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone counts as present and
  // gets the message below.
  if (!fs::exists(fs::symlink_status(socket, ec))) {
    return fail(AppError::docker_not_running(fmt::format("no engine socket at {}", socket.string())));
  }
  return fail(AppError::docker_not_running(fmt::format("{} does not take connections ({})", socket.string(), why)));
}

// Any HTTP status is a success here, and only a transport failure is an error. Callers must test
// the status themselves, which lets action_result() accept a 304.
Result<net::HttpResponse> DockerClient::request(std::string_view method, std::string_view path, std::string body) const {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = api_version_.empty() ? fmt::format("http://localhost{}", path)
                                 : fmt::format("http://localhost/v{}{}", api_version_, path);
  req.unix_socket = socket_;
  req.total_timeout = kRequestTimeout;
  // The engine says nothing while it works (a stop waits for the container): no stall check.
  req.low_speed_window = std::chrono::seconds(0);
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  auto response = net::http_request(req);
  if (!response) return fail(AppError::docker(response.error().message));
  return response;
}

Result<std::vector<DockerContainer>> DockerClient::list_containers(bool all) const {
  // Without all=1 the engine lists running containers only.
  auto response = request("GET", all ? "/containers/json?all=1" : "/containers/json");
  if (!response) return fail(response.error());
  if (!response->ok()) return fail(AppError::docker(engine_error_text(*response)));
  return containers_from_json(response->body);
}

// Builds the path and derives the method from the action: "web-1", "stop" and "t=10" give POST
// /containers/web-1/stop?t=10. An empty action, "json" and "logs" are sent as GET, so a new action
// that only reads has to be added to that test.
Result<net::HttpResponse> DockerClient::container_action(std::string_view name, std::string_view action,
                                                    std::string_view query) const {
  if (!valid_container_name(name)) return fail(invalid_name(name));
  std::string path = fmt::format("/containers/{}", base::percent_encode(name));
  if (!action.empty()) path += fmt::format("/{}", action);
  if (!query.empty()) path += fmt::format("?{}", query);
  return request(action.empty() || action == "json" || action == "logs" ? "GET" : "POST", path);
}

Result<nlohmann::json> DockerClient::inspect_container(std::string_view name) const {
  auto response = container_action(name, "json", {});
  if (!response) return fail(response.error());
  if (!response->ok()) return fail(AppError::docker(engine_error_text(*response)));
  auto parsed = nlohmann::json::parse(response->body, nullptr, false);
  // A body that does not parse is a discarded value and fails this test too, so one check covers
  // both cases.
  if (!parsed.is_object()) return fail(AppError::docker("the engine's container record is not a JSON object"));
  return parsed;
}

namespace {

Status action_result(Result<net::HttpResponse> response) {
  if (!response) return fail(response.error());
  // The engine answers 304 when the container is already started or already stopped. Counting it
  // as success makes it possible to repeat those calls.
  if (response->ok() || response->status == 304) return {};
  return fail(AppError::docker(engine_error_text(*response)));
}

// Without a timeout the query is empty and the engine applies its own grace period. Zero is sent
// as "t=0" and is not the same as leaving it out.
std::string timeout_query(std::optional<std::chrono::seconds> timeout) {
  return timeout ? fmt::format("t={}", timeout->count()) : std::string();
}

}  // namespace

Status DockerClient::start_container(std::string_view name) const {
  return action_result(container_action(name, "start", {}));
}

// The engine answers once the container has stopped, so `timeout` has to stay below
// kRequestTimeout, or the request ends before the answer comes.
Status DockerClient::stop_container(std::string_view name, std::optional<std::chrono::seconds> timeout) const {
  return action_result(container_action(name, "stop", timeout_query(timeout)));
}

Status DockerClient::restart_container(std::string_view name, std::optional<std::chrono::seconds> timeout) const {
  return action_result(container_action(name, "restart", timeout_query(timeout)));
}

namespace {

// Below API 1.42 the engine does not say in its answer whether the stream is
// multiplexed; a container with a TTY sends raw bytes.
Result<bool> container_has_tty(const DockerClient& client, std::string_view name) {
  auto record = client.inspect_container(name);
  if (!record) return fail(record.error());
  // A record without Config or Tty, or with another type in their place, counts as having no TTY.
  if (auto config = record->find("Config"); config != record->end() && config->is_object()) {
    if (auto t = config->find("Tty"); t != config->end() && t->is_boolean()) return t->get<bool>();
  }
  return false;
}

// Both streams are written out as 0 or 1 because the engine leaves them off by default, and it
// refuses a query with neither. Both streams with a tail of 100 and timestamps give
// "stdout=1&stderr=1&tail=100&timestamps=1".
std::string logs_query(const DockerLogOptions& options) {
  std::string query = fmt::format("stdout={}&stderr={}", options.stdout_lines ? 1 : 0, options.stderr_lines ? 1 : 0);
  if (options.tail) query += fmt::format("&tail={}", *options.tail);
  if (options.timestamps) query += "&timestamps=1";
  if (options.follow) query += "&follow=1";
  if (options.since) query += fmt::format("&since={}", *options.since);
  if (options.until) query += fmt::format("&until={}", *options.until);
  return query;
}

}  // namespace

Result<std::vector<DockerLogFrame>> DockerClient::container_logs(std::string_view name,
                                                                 const DockerLogOptions& options) const {
  auto tty = container_has_tty(*this, name);
  if (!tty) return fail(tty.error());
  DockerLogOptions once = options;
  // The whole body is collected before it is returned, so a followed log would hold the call until
  // the container ends.
  once.follow = false;
  auto response = container_action(name, "logs", logs_query(once));
  if (!response) return fail(response.error());
  if (!response->ok()) return fail(AppError::docker(engine_error_text(*response)));
  // A TTY's output has no frame headers, and the demuxer would take its text for stream kinds and
  // lengths. It is returned as one stdout frame, or none if the body is empty.
  if (*tty) {
    std::vector<DockerLogFrame> raw;
    if (!response->body.empty()) raw.push_back({DockerStream::Stdout, std::move(response->body)});
    return raw;
  }
  return demultiplex_docker_stream(response->body);
}

// Returns when the log ends, when on_frame returns false or when a stop is requested; the last two
// count as success.
Status DockerClient::stream_container_logs(std::string_view name, const DockerLogOptions& options,
                                           const std::function<bool(const DockerLogFrame&)>& on_frame,
                                           std::stop_token stop) const {
  // The URL is built here and not by container_action(), so the name has to be checked here as
  // well.
  if (!valid_container_name(name)) return fail(invalid_name(name));
  auto tty = container_has_tty(*this, name);
  if (!tty) return fail(tty.error());

  net::HttpRequest req;
  req.url = fmt::format("http://localhost{}/containers/{}/logs?{}",
                        api_version_.empty() ? std::string() : "/v" + api_version_, base::percent_encode(name),
                        logs_query(options));
  req.unix_socket = socket_;
  // A followed log is quiet for as long as the container is: no time-out, no stall check.
  req.total_timeout = std::chrono::milliseconds(0);
  req.low_speed_window = std::chrono::seconds(0);
  bool stopped = false;
  // Lets a stop request end the transfer while the log is quiet and no chunk arrives. Once set,
  // `stopped` stays set.
  req.progress = [&](std::uint64_t, std::uint64_t) {
    stopped = stopped || stop.stop_requested();
    return !stopped;
  };
  DockerStreamDemuxer demuxer;
  // A chunk can end inside a frame, so the demuxer lives outside the callback and keeps the
  // remainder. The callback holds references to locals, which is valid because they outlive the
  // http_request call.
  req.on_body_chunk = [&](std::string_view chunk) {
    std::vector<DockerLogFrame> frames;
    if (*tty) {
      frames.push_back({DockerStream::Stdout, std::string(chunk)});
    } else {
      frames = demuxer.feed(chunk);
    }
    for (const auto& frame : frames) {
      // Returning false ends the transfer, and the remaining frames of this chunk are not
      // delivered.
      if (stop.stop_requested() || !on_frame(frame)) {
        stopped = true;
        return false;
      }
    }
    return true;
  };
  auto response = net::http_request(req);
  // Tested before the response, because a transfer ended on purpose can come back as an error and
  // must not be reported as one.
  if (stopped) return {};
  if (!response) return fail(AppError::docker(response.error().message));
  if (!response->ok()) return fail(AppError::docker(engine_error_text(*response)));
  // The engine ended the stream itself, so a last frame that was cut short is still delivered. The
  // callback's answer no longer matters, as nothing is left to stop.
  if (auto rest = demuxer.finish(); rest && !*tty) (void)on_frame(*rest);
  return {};
}

}  // namespace zentrix::clients
