// The real program in daemon mode, driven over HTTP: start-up, the API's layers,
// health, the request and connection bounds, the instance lock, a taken port, a broken
// configuration and the graceful stop.

#include <gtest/gtest.h>

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "backup/restore_mark.h"
#include "os/file.h"
#include "os/limits.h"
#include "support/daemon_process.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/raw_http.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DaemonProcess;
using test::free_tcp_port;
using test::http_exchange;
using test::RawConnection;
using Reply = test::RawHttpAnswer;

std::string request(const std::string& method, const std::string& target, const std::string& extra_headers = "",
                    const std::string& body = "") {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  if (!body.empty() || method == "POST" || method == "PUT") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + body;
}

void write_config(const fs::path& base, std::uint16_t port, const std::string& key) {
  test::write_text(base / "zentrix.toml",
                   "telemetry_enabled = false\n\n[daemon]\nport = " + std::to_string(port) + "\napi_key = \"" + key + "\"\n");
}

std::size_t count(const std::string& text, const std::string& what) { return test::count_of(text, what); }

// A value of /proc/<pid>/status in kB ("VmRSS"), or 0.
std::uint64_t proc_status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// One daemon with a key, shared by the request tests of this suite.
class KeyedDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    port_ = free_tcp_port();
    write_config(dir_->path(), port_, "s3cret-key");
    daemon_ = new DaemonProcess(dir_->path(),
                                {{"ZENTRIX_RUNTIME_DIR", (dir_->path() / "run").string()},
                                 {"DOCKER_HOST", "unix://" + (dir_->path() / "no-docker.sock").string()}});
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
  }
  static Reply send(const std::string& raw) { return http_exchange("127.0.0.1", port_, raw); }

  static inline test::TempDir* dir_ = nullptr;
  static inline DaemonProcess* daemon_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(KeyedDaemon, KeyLayerAndRouting) {
  struct Case {
    const char* what;
    std::string raw;
    int status;
    const char* allow;  // expected Allow header, or nullptr for none
  };
  const std::string key = "X-API-Key: s3cret-key\r\n";
  const std::initializer_list<Case> cases = {
      {"health without key", request("GET", "/api/health"), 200, nullptr},
      {"health with a query", request("GET", "/api/health?x=1"), 200, nullptr},
      {"no key", request("GET", "/api/services"), 401, nullptr},
      {"wrong key", request("GET", "/api/services", "X-API-Key: s3cret-kez\r\n"), 401, nullptr},
      {"key with an extra character", request("GET", "/api/services", "X-API-Key: s3cret-key.\r\n"), 401, nullptr},
      {"key in other case", request("GET", "/api/services", "X-API-Key: S3CRET-KEY\r\n"), 401, nullptr},
      {"key header in lower case", request("GET", "/api/config", "x-api-key: s3cret-key\r\n"), 200, nullptr},
      {"exact key", request("GET", "/api/config", key), 200, nullptr},
      {"unknown path without key", request("GET", "/api/nope"), 401, nullptr},
      {"unknown path with key", request("GET", "/api/nope", key), 404, nullptr},
      {"health with trailing slash", request("GET", "/api/health/"), 401, nullptr},
      {"health with trailing slash and key", request("GET", "/api/health/", key), 404, nullptr},
      {"other method", request("DELETE", "/api/services", key), 405, "GET,HEAD"},
      {"other method on health", request("POST", "/api/health"), 405, "GET,HEAD"},
      {"two methods on one path", request("POST", "/api/config", key), 405, "GET,HEAD,PUT"},
      {"token route from loopback needs the key", request("POST", "/api/gcp/token"), 401, nullptr},
      {"token route from loopback with the key", request("POST", "/api/gcp/token", key), 415, nullptr},
      {"token route from loopback for a rebound name needs the key",
       "POST /api/gcp/token HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 0\r\n\r\n", 401, nullptr},
      {"a foreign origin is refused even with the key",
       request("GET", "/api/services", key + "Origin: http://evil.example\r\n"), 403, nullptr},
      {"a foreign origin is refused on the token route",
       request("POST", "/api/gcp/token", "Origin: http://evil.example\r\n"), 403, nullptr},
      {"a foreign origin is refused on health", request("GET", "/api/health", "Origin: null\r\n"), 403, nullptr},
      {"an own origin with the key", request("GET", "/api/config", key + "Origin: zentrix://localhost\r\n"), 200,
       nullptr},
  };
  for (const auto& c : cases) {
    Reply r = send(c.raw);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers") << c.what;
    if (c.allow) {
      EXPECT_EQ(r.header("allow"), c.allow) << c.what;
    }
    if (c.status == 401 || c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.body, "") << c.what;
    }
    if (c.status == 403) {
      EXPECT_EQ(r.header("content-type"), "application/json") << c.what;
      EXPECT_TRUE(nlohmann::json::parse(r.body).at("error").is_string()) << c.what << ": " << r.body;
    }
  }
}

TEST_F(KeyedDaemon, HealthAndHead) {
  Reply get = send(request("GET", "/api/health"));
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-type"), "application/json");
  auto j = nlohmann::ordered_json::parse(get.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "version", "uptime_seconds", "docker_connected"}));
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["version"], ZENTRIX_VERSION);
  EXPECT_LT(j["uptime_seconds"].get<std::uint64_t>(), 600u);
  EXPECT_EQ(j["docker_connected"], false);

  Reply head = send(request("HEAD", "/api/health"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(KeyedDaemon, PreflightIsAnsweredByTheCorsLayer) {
  Reply own = send(request("OPTIONS", "/api/services",
                           "Origin: http://127.0.0.1:5173\r\nAccess-Control-Request-Method: PUT\r\n"
                           "Access-Control-Request-Headers: x-api-key\r\n"));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "");
  EXPECT_EQ(own.header("access-control-allow-origin"), "http://127.0.0.1:5173");
  EXPECT_EQ(own.header("access-control-allow-methods"), "*");
  EXPECT_EQ(own.header("access-control-allow-headers"), "*");

  Reply nowhere = send(request("OPTIONS", "/not/a/route", "Origin: http://evil.example\r\n"));
  EXPECT_EQ(nowhere.status, 200);
  EXPECT_FALSE(nowhere.has("access-control-allow-origin"));

  // Ordinary replies carry the origin for our pages, whatever their status.
  Reply refused = send(request("GET", "/api/services", "Origin: http://localhost:8080\r\n"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "http://localhost:8080");
}

TEST_F(KeyedDaemon, OversizedRequestsAreRefused) {
  // The body's announced length is over the limit: refused before it is sent.
  Reply big_body = send("POST /api/setup/reset HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                        "X-API-Key: s3cret-key\r\nContent-Length: 3000000\r\n\r\n");
  EXPECT_EQ(big_body.status, 413);
  EXPECT_EQ(big_body.body, "Failed to buffer the request body: length limit exceeded");
  // Without the key only a small body is taken at all, also on the open route.
  Reply open_body = send("GET /api/health HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
  EXPECT_EQ(open_body.status, 413);

  Reply big_header = send(request("GET", "/api/health", "X-Filler: " + std::string(20000, 'a') + "\r\n"));
  EXPECT_EQ(big_header.status, 431);

  Reply garbage = send("NOT-HTTP\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
}

TEST_F(KeyedDaemon, BodyFramedOtherThanByAFinalChunkedIsRefusedAndTheConnectionClosed) {
  // Each request carries a second one after its body; a server that misreads the
  // framing answers that one too.
  const std::string smuggled = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* framing;
    const char* body;
    int status;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"Transfer-Encoding: gzip\r\n", "", 400},
           {"Transfer-Encoding: xchunked\r\n", "", 400},
           {"Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n", 400},
           {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "0\r\n\r\n", 400},
           {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello", 400},
           {"Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello", 400},
           {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5\r\nhello\r\n0\r\n\r\n", 400},
           {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 400},
       }) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    conn.send(std::string("POST /api/gcp/token HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: s3cret-key\r\n") + c.framing + "\r\n" + c.body +
              smuggled);
    const std::string answer = conn.read_all();
    EXPECT_EQ(RawConnection::status_of(answer), c.status) << c.framing;
    EXPECT_EQ(count(answer, "HTTP/1.1 "), 1u) << c.framing << answer;
  }

  // Chunked as the last coding frames the body; the next request on the connection is
  // read as one.
  for (const char* framing : {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: Chunked\r\n"}) {
    RawConnection conn(port_);
    conn.send(std::string("POST /api/gcp/token HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: s3cret-key\r\n") + framing +
              "\r\n5\r\nhello\r\n0\r\n\r\nGET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string answer = conn.read_all();
    EXPECT_EQ(RawConnection::status_of(answer), 415) << framing;
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << framing << answer;
  }
}

TEST_F(KeyedDaemon, ChunkExtensionsAndTrailersAreRefusedBeyondASmallSize) {
  struct Case {
    const char* what;
    std::string chunks;
    int status;
  };
  std::string many_trailers;
  for (int i = 0; i < 4000; ++i) many_trailers += "X-T" + std::to_string(i) + ": v\r\n";
  for (const auto& c : std::initializer_list<Case>{
           {"small extension and trailer", "5;name=value\r\nhello\r\n0\r\nX-Done: yes\r\n\r\n", 415},
           {"long extension", "5;" + std::string(2000, 'e') + "\r\nhello\r\n0\r\n\r\n", 400},
           {"long extension of the last chunk", "0;" + std::string(2000, 'e') + "\r\n\r\n", 400},
           {"extension beyond the read buffer", "5;" + std::string(64 * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n", 400},
           {"many trailer fields", "5\r\nhello\r\n0\r\n" + many_trailers + "\r\n", 400},
       }) {
    RawConnection conn(port_);
    conn.send("POST /api/gcp/token HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-API-Key: s3cret-key\r\n"
              "Transfer-Encoding: chunked\r\n\r\n" + c.chunks);
    EXPECT_EQ(RawConnection::status_of(conn.read_all()), c.status) << c.what;
  }
}

TEST_F(KeyedDaemon, KeepAliveConnectionServesSeveralRequests) {
  RawConnection conn(port_);
  ASSERT_TRUE(conn.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.send("GET /api/health HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(conn.read_answer().status, 200);
  }
}

// Clients on several threads at once, each on its own keep-alive connections, on every
// kind of answer: the open health route, keyed routes answered by the handler pool (one of
// them shared by the requests that arrive while it runs), a 404, a 405 and requests the
// layers refuse. The daemon resumes a connection's coroutine on any of its I/O threads, so
// this is where a fault of that hand-over shows (a release build once died here within
// seconds); every answer must be the one a lone request gets, and the daemon must stay up.
TEST_F(KeyedDaemon, ConcurrentClientsOnEveryKindOfRouteGetTheirOwnAnswers) {
  struct Case {
    const char* what;
    std::string raw;  // a keep-alive request
    int status;
    std::string body_start;  // what the body starts with ("" for an empty body)
  };
  const std::string key = "X-API-Key: s3cret-key\r\n";
  auto keep_alive = [](const std::string& method, const std::string& target, const std::string& headers = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  };
  const std::vector<Case> cases = {
      {"health", keep_alive("GET", "/api/health"), 200, R"({"status":"ok","version":")"},
      {"keyed route", keep_alive("GET", "/api/config", key), 200, R"({"hospital_code":)"},
      {"keyed route shared while it runs", keep_alive("GET", "/api/services", key), 500,
       "Docker is not running. Please start Docker."},
      {"unknown path", keep_alive("GET", "/nope", key), 404, ""},
      {"other method", keep_alive("DELETE", "/api/services", key), 405, ""},
      {"wrong key", keep_alive("GET", "/api/services", "X-API-Key: s3cret-kez\r\n"), 401, ""},
      {"foreign origin", keep_alive("GET", "/api/health", "Origin: http://evil.example\r\n"), 403,
       R"({"error":"requests from this origin are not accepted")"},
  };
  constexpr int kThreads = 12;
  constexpr int kConnectionsEach = 10;  // each sends every case twice, each thread in another order
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  std::vector<std::vector<std::string>> faults(kThreads);
  std::vector<int> answered(kThreads, 0);
  {
    std::vector<std::jthread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        for (int c = 0; c < kConnectionsEach && std::chrono::steady_clock::now() < deadline; ++c) {
          RawConnection conn(port_, 30s);
          if (!conn.connected()) {
            faults[t].push_back("no connection");
            return;
          }
          for (std::size_t i = 0; i < 2 * cases.size(); ++i) {
            const Case& k = cases[(i + static_cast<std::size_t>(t)) % cases.size()];
            if (!conn.send(k.raw)) {
              faults[t].push_back(std::string(k.what) + ": the connection was closed");
              return;
            }
            const Reply r = conn.read_answer();
            const bool body_ok = k.body_start.empty() ? r.body.empty() : r.body.starts_with(k.body_start);
            if (r.status != k.status || !body_ok) {
              faults[t].push_back(std::string(k.what) + ": " + std::to_string(r.status) + " " + r.body.substr(0, 120));
              if (r.status == 0) return;
            }
            ++answered[t];
          }
        }
      });
    }
  }
  int total = 0;
  for (int t = 0; t < kThreads; ++t) {
    total += answered[t];
    for (std::size_t f = 0; f < std::min<std::size_t>(faults[t].size(), 3); ++f) {
      ADD_FAILURE() << "client " << t << ": " << faults[t][f];
    }
  }
  EXPECT_EQ(total, kThreads * kConnectionsEach * 2 * static_cast<int>(cases.size()));
  EXPECT_EQ(daemon_->wait_exit(0s), -1) << "the daemon ended: " << daemon_->log();
  EXPECT_EQ(send(request("GET", "/api/health")).status, 200);
}

TEST(DaemonHealth, AnEngineThatNeverAnswersDoesNotHoldTheReply) {
  test::TempDir dir;
  // A socket that takes connections into its backlog and never answers them.
  const fs::path socket_path = dir / "hung.sock";
  test::SilentListener hung(socket_path);
  ASSERT_TRUE(hung.ok());

  const auto port = free_tcp_port();
  write_config(dir.path(), port, "");
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()},
                                    {"DOCKER_HOST", "unix://" + socket_path.string()}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
  // The client gives up well before the Docker client's usual two minutes.
  RawConnection conn(port, std::chrono::seconds(30));
  conn.send(request("GET", "/api/health"));
  const std::string answer = conn.read_all();
  ASSERT_EQ(RawConnection::status_of(answer), 200) << answer;
  EXPECT_NE(answer.find(R"("docker_connected":false)"), std::string::npos) << answer;
}

TEST(DaemonHealth, DockerConnectedWithARealEngine) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::TempDir dir;
  const auto port = free_tcp_port();
  write_config(dir.path(), port, "");
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()},
                                    {"DOCKER_HOST", *test::peer_env("ZENTRIX_TEST_DOCKER_HOST")}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
  Reply r = http_exchange("127.0.0.1", port, request("GET", "/api/health"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["docker_connected"], true) << r.body;
}

// An engine socket whose engine has died: the file is left behind and refuses connections.
void leave_dead_engine_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// Points the daemon's engine socket (a symbolic link) at `target` in one step.
void point_engine_at(const fs::path& link, const fs::path& target) {
  const fs::path next = link.string() + ".next";
  fs::create_symlink(target, next);
  fs::rename(next, link);
}

TEST(DaemonHealth, DockerConnectedFollowsTheEngineGoingAndComingBack) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  const std::string host = *test::peer_env("ZENTRIX_TEST_DOCKER_HOST");
  ASSERT_TRUE(host.starts_with("unix://")) << host;
  const fs::path engine = host.substr(std::string_view("unix://").size());
  test::TempDir dir;
  const fs::path dead = dir / "dead.sock";
  leave_dead_engine_socket(dead);
  const fs::path link = dir / "engine.sock";
  point_engine_at(link, engine);

  const auto port = free_tcp_port();
  write_config(dir.path(), port, "");
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()},
                                    {"DOCKER_HOST", "unix://" + link.string()}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
  auto connected = [port] {
    Reply r = http_exchange("127.0.0.1", port, request("GET", "/api/health"));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 && nlohmann::json::parse(r.body)["docker_connected"] == true;
  };
  // Each request asks the engine itself: every change shows at the very next request.
  EXPECT_TRUE(connected());

  point_engine_at(link, dead);  // the engine died and left its socket behind
  EXPECT_FALSE(connected());

  point_engine_at(link, engine);  // started again
  EXPECT_TRUE(connected());

  // A stopped engine removes its socket.
  fs::remove(link);
  EXPECT_FALSE(connected());
}

TEST(DaemonLifecycle, SecondDaemonIsRefusedByTheLockAndTheLogIsAppended) {
  test::TempDir dir;
  const fs::path base = dir / "missing" / "base";  // created by the daemon
  const auto port = free_tcp_port();
  write_config(base, port, "k");
  const std::map<std::string, std::string> env{{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()}};
  DaemonProcess first(base, env);
  ASSERT_TRUE(first.wait_listening()) << first.log();
  EXPECT_TRUE(fs::exists(base / "emergency-stop.sh"));

  DaemonProcess second(base, env);
  EXPECT_EQ(second.wait_exit(), 1);
  const std::string log = first.log();
  EXPECT_NE(log.find("Another zelv-zentrix daemon is already running (its lock file " +
                     (dir / "run" / "ZelvVxDaemon.lock").string() +
                     " is held). Exiting without starting background tasks."),
            std::string::npos)
      << log;
  EXPECT_EQ(count(log, "Starting zelv-zentrix in daemon mode"), 2u) << log;
  EXPECT_EQ(count(log, "Daemon mode: port=" + std::to_string(port) + ", auth=true"), 2u) << log;
  EXPECT_EQ(count(log, "Daemon listening on http://0.0.0.0:" + std::to_string(port)), 1u) << log;
  EXPECT_EQ(http_exchange("127.0.0.1", port, request("GET", "/api/health")).status, 200);
}

// A restore that did not complete is said in the log of the daemon's next start.
TEST(DaemonLifecycle, AnInterruptedRestoreIsLoggedAtStart) {
  test::TempBaseDir base;
  const auto port = free_tcp_port();
  write_config(base.path(), port, "k");
  {
    backup::RestoreMark mark;
    ASSERT_TRUE(mark.write("H1-ZELV-01-02-2026-10-00-AM"));
  }
  DaemonProcess daemon(base.path(), {{"ZENTRIX_RUNTIME_DIR", (base.path() / "run").string()}});
  EXPECT_TRUE(daemon.wait_for_log("restore of H1-ZELV-01-02-2026-10-00-AM was interrupted at ")) << daemon.log();
  EXPECT_NE(daemon.log().find(" UTC: the databases may be partly restored; run it again"), std::string::npos)
      << daemon.log();
}

TEST(DaemonLifecycle, TakenPortEndsTheRun) {
  test::TempDir dir;
  test::SilentListener taken(0, test::BindTo::Any);
  ASSERT_TRUE(taken.ok());
  const auto port = taken.port();
  write_config(dir.path(), port, "");
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()}});
  EXPECT_EQ(daemon.wait_exit(), 1);
  const std::string log = daemon.log();
  EXPECT_NE(log.find("Daemon port " + std::to_string(port) +
                     " already in use (Address already in use). Another zelv-zentrix daemon is running — exiting "
                     "without starting background tasks."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Daemon listening"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir / "emergency-stop.sh"));  // start-up ended before that step
}

TEST(DaemonLifecycle, StopSignalsShutDownGracefullyAndFreeTheLockAndPort) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    test::TempDir dir;
    const auto port = free_tcp_port();
    write_config(dir.path(), port, "k");
    DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()}});
    ASSERT_TRUE(daemon.wait_listening()) << daemon.log();

    // An idle keep-alive connection must not hold the shutdown up.
    RawConnection idle(port);
    ASSERT_TRUE(idle.send("GET /api/health HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(idle.read_answer().status, 200);

    daemon.signal(sig);
    ASSERT_EQ(daemon.wait_exit(), 0) << daemon.log();
    const std::string log = daemon.log();
    // Ctrl-C at a terminal is SIGINT; a service manager's stop is SIGTERM and is logged as such.
    auto received = log.find(sig == SIGINT ? "Received Ctrl-C, shutting down..." : "Received SIGTERM, shutting down...");
    auto done = log.find("Daemon shut down gracefully");
    ASSERT_NE(received, std::string::npos) << log;
    ASSERT_NE(done, std::string::npos) << log;
    EXPECT_LT(received, done);

    auto lock = os::InterProcessLock::try_acquire_path(dir / "run" / "ZelvVxDaemon.lock");
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->has_value());
    test::SilentListener again(port, test::BindTo::Any);
    EXPECT_TRUE(again.ok()) << "port " << port << " is still taken";
  }
}

// Accepts connections on a loopback port and holds them without a word: a database
// server that never answers, which shows when it was asked.
class MuteServer {
 public:
  MuteServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        held_.push_back(client);
      }
    });
  }
  ~MuteServer() {
    thread_ = {};
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<int> held_;
  std::jthread thread_;
};

// A request that waits minutes on a database that never answers does not hold the stop
// up: the daemon ends within a few seconds, before the request would, its files whole.
TEST(DaemonLifecycle, AStopEndsTheDaemonWhileARequestStillWaits) {
  test::TempDir dir;
  MuteServer database;
  ASSERT_NE(database.port(), 0);
  const auto port = free_tcp_port();
  const std::string config = "telemetry_enabled = false\nmysql_port = " + std::to_string(database.port()) +
                             "\nmysql_password = \"pw\"\n\n[daemon]\nport = " + std::to_string(port) +
                             "\napi_key = \"\"\n";
  test::write_text(dir.path() / "zentrix.toml", config);
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()},
                                    {"DOCKER_HOST", "unix://" + (dir.path() / "no-docker.sock").string()}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();

  // Seeding waits up to 3 minutes for the database; it is asked, and then the stop comes.
  RawConnection seeding(port, 300s);
  ASSERT_TRUE(seeding.send(request("POST", "/api/setup/seed-database")));
  ASSERT_TRUE(test::wait_until([&] { return database.accepted() > 0; }, 60s)) << daemon.log();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait_exit(20s), 0) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("Received SIGTERM, shutting down..."), std::string::npos) << log;
  EXPECT_NE(log.find("their requests are abandoned"), std::string::npos) << log;
  EXPECT_EQ(test::read_text(dir.path() / "zentrix.toml"), config);
  auto lock = os::InterProcessLock::try_acquire_path(dir / "run" / "ZelvVxDaemon.lock");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
}

// A backup whose process was killed stays in progress in the history: the daemon's start
// (with no backup or restore running) marks it failed and removes its work folder.
TEST(DaemonLifecycle, StartSettlesABackupLeftInProgress) {
  test::TempDir dir;
  write_config(dir.path(), free_tcp_port(), "k");
  test::write_text(dir / "backups.toml",
                   "[[records]]\nid = \"H1-CUT\"\ntype = \"full\"\nstatus = \"in_progress\"\nsize_mb = 0\n"
                   "created_at = \"2026-03-01T10:00:00Z\"\nuploaded = false\n");
  test::write_text(dir / "backups" / "H1-CUT.dump-a1b2c3" / "manifest.json", "{}");
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
  const std::string history = test::read_text(dir / "backups.toml");
  EXPECT_NE(history.find("status = \"failed\""), std::string::npos) << history;
  EXPECT_NE(history.find("error = \"Backup was interrupted: its run ended before the backup was recorded as "
                         "completed\""),
            std::string::npos)
      << history;
  EXPECT_FALSE(fs::exists(dir / "backups" / "H1-CUT.dump-a1b2c3"));
}

TEST(DaemonNetwork, WithoutAKeyARequestMustNameThisMachineAndComeFromAnOwnOrigin) {
  test::TempDir dir;
  const auto port = free_tcp_port();
  write_config(dir.path(), port, "");
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()},
                                    {"DOCKER_HOST", "unix://" + (dir / "no-docker.sock").string()}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
  const std::string p = std::to_string(port);
  struct Case {
    const char* what;
    std::string head;  // request line and headers, without the blank line
    int status;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"127.0.0.1 with the port", "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + p, 200},
           {"localhost", "GET /api/config HTTP/1.1\r\nHost: localhost", 200},
           {"the GUI page", "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: zentrix://localhost", 200},
           // A page the data server on port 81 serves (an uploaded file) runs in a browser on
           // this machine: without a key it is no more trusted than any other page.
           {"a page served over loopback http",
            "POST /api/exec HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                "\r\nOrigin: http://localhost:81\r\nContent-Type: text/plain\r\nContent-Length: 0",
            403},
           {"a page served over loopback http, by address",
            "GET /api/config HTTP/1.1\r\nHost: localhost:" + p + "\r\nOrigin: http://127.0.0.1:5173", 403},
           {"a rebound name", "GET /api/services HTTP/1.1\r\nHost: evil.example:" + p, 403},
           {"a rebound name, simple POST",
            "POST /api/setup/reset HTTP/1.1\r\nHost: evil.example:" + p +
                "\r\nOrigin: http://evil.example:" + p + "\r\nContent-Type: text/plain\r\nContent-Length: 0",
            403},
           {"a foreign origin", "POST /api/backup HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: 0", 403},
           {"the IPv6 loopback name (not served)", "GET /api/services HTTP/1.1\r\nHost: [::1]:" + p, 403},
           {"no Host", "GET /api/services HTTP/1.0", 403},
           {"health for any name", "GET /api/health HTTP/1.1\r\nHost: server.lan:" + p, 200},
       }) {
    RawConnection conn(port);
    conn.send(c.head + "\r\nConnection: close\r\n\r\n");
    const std::string answer = conn.read_all();
    EXPECT_EQ(RawConnection::status_of(answer), c.status) << c.what << "\n" << answer;
    if (c.status == 403) {
      EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << c.what << "\n" << answer;
      EXPECT_NE(answer.find(R"({"error":")"), std::string::npos) << c.what << "\n" << answer;
    }
  }
}

TEST(DaemonLimits, ResidentSizeStaysBoundedWhileEndlessChunkMetadataIsRefused) {
  test::TempDir dir;
  const auto port = free_tcp_port();
  write_config(dir.path(), port, "k");
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(http_exchange("127.0.0.1", port, request("GET", "/api/health")).status, 200);
  const std::uint64_t before = proc_status_kib(daemon.pid(), "VmRSS");
  ASSERT_GT(before, 0u);

  // Four connections stream trailer fields and one a chunk extension, 32 MiB each unless
  // the daemon ends them first; all stay open while the resident size is read.
  constexpr std::size_t kPerConnection = 32 * 1024 * 1024;
  const std::string head = "POST /api/backup HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailer_block;
  while (trailer_block.size() < 64 * 1024) trailer_block += "X-Trailer: value\r\n";
  const std::string extension_block(64 * 1024, 'e');
  std::vector<RawConnection> connections;
  auto stream = [&](const std::string& start, const std::string& block) {
    RawConnection& conn = connections.emplace_back(port);
    if (!conn.send(start)) return;
    for (std::size_t sent = 0; sent < kPerConnection && conn.send(block); sent += block.size()) {
    }
  };
  for (int i = 0; i < 4; ++i) stream(head + "1\r\na\r\n0\r\n", trailer_block);
  stream(head + "1;", extension_block);
  const std::uint64_t during = proc_status_kib(daemon.pid(), "VmRSS");

  for (auto& conn : connections) {
    conn.finish_sending();
    EXPECT_EQ(RawConnection::status_of(conn.read_all()), 400);
  }
  EXPECT_LT(during, before + 16 * 1024) << "VmRSS " << before << " kB before, " << during << " kB during";
  EXPECT_EQ(http_exchange("127.0.0.1", port, request("GET", "/api/health")).status, 200);
}

TEST(DaemonLimits, ManySlowConnectionsLeaveHealthAnswering) {
  ASSERT_TRUE(os::raise_open_file_limit());  // this test holds several hundred sockets
  test::TempDir dir;
  const auto port = free_tcp_port();
  write_config(dir.path(), port, "k");
  // Started with a soft open-file limit below the connections held: the daemon raises it.
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()}},
                       {"prlimit", "--nofile=128:4096", "--"});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();

  const std::string half_sent = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::vector<RawConnection> slow;
  auto hold = [&](int n) {
    for (int i = 0; i < n; ++i) {
      RawConnection& conn = slow.emplace_back(port);
      ASSERT_TRUE(conn.connected());
      conn.send(half_sent);
    }
  };
  // Fewer than the session cap, more than the soft limit the daemon was given.
  hold(200);
  {
    RawConnection fresh(port);
    fresh.send(request("GET", "/api/health"));
    EXPECT_EQ(RawConnection::status_of(fresh.read_all()), 200);
  }

  // More than the cap: the newest are closed. Once a later connection has been taken
  // (answered or closed), every earlier one has been, so the count is final.
  hold(300);
  {
    RawConnection marker(port);
    marker.send(request("GET", "/api/health"));
    (void)marker.read_all();
  }
  EXPECT_LT(open_descriptors(daemon.pid()), 256u + 64u);

  // The half-sent requests run out of time and a fresh request is served again.
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + 30s; status != 200 && std::chrono::steady_clock::now() < end;) {
    RawConnection fresh(port);
    fresh.send(request("GET", "/api/health"));
    status = RawConnection::status_of(fresh.read_all());
    if (status != 200) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(status, 200);
}

// Every local process shares the loopback address: a thousand connections of one of them
// that send nothing do not keep the tray's health poll out, and the daemon holds no more
// connections than its cap for them.
TEST(DaemonLimits, IdleLocalConnectionsLeaveHealthAnswering) {
  ASSERT_TRUE(os::raise_open_file_limit());  // this test holds a thousand sockets
  test::TempDir dir;
  const auto port = free_tcp_port();
  write_config(dir.path(), port, "k");
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();

  std::vector<RawConnection> idle;
  for (int i = 0; i < 1000; ++i) {
    RawConnection& conn = idle.emplace_back(port);
    ASSERT_TRUE(conn.connected());
  }
  for (int i = 0; i < 5; ++i) {
    RawConnection fresh(port);
    fresh.send(request("GET", "/api/health"));
    EXPECT_EQ(RawConnection::status_of(fresh.read_all()), 200) << i;
  }
  EXPECT_LT(open_descriptors(daemon.pid()), 256u + 64u);
  EXPECT_NE(daemon.log().find("256 connections open: a new connection of this machine takes the place of its "
                              "connection idle the longest"),
            std::string::npos)
      << daemon.log();
}

// A body is read only for a request that the layers let in with the key: an announced
// body is refused from the headers alone, and many callers sending large bodies without
// the key leave the daemon's memory where it was.
TEST(DaemonLimits, ABodyWithoutTheKeyIsRefusedBeforeItIsRead) {
  test::TempDir dir;
  const auto port = free_tcp_port();
  write_config(dir.path(), port, "k");
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
  const std::string head =
      "POST /api/backup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n";
  {
    // Nothing of the body is sent: the answer comes from the headers.
    RawConnection conn(port, 5s);
    ASSERT_TRUE(conn.send(head + "\r\n"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.read_answer().status, 401);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(http_exchange("127.0.0.1", port, request("GET", "/api/health")).status, 200);
  const std::uint64_t before = proc_status_kib(daemon.pid(), "VmRSS");
  ASSERT_GT(before, 0u);
  const std::string block(64 * 1024, '{');
  std::vector<RawConnection> connections;
  for (int i = 0; i < 64; ++i) {
    RawConnection& conn = connections.emplace_back(port);
    if (!conn.send(head + "\r\n")) continue;
    for (std::size_t sent = 0; sent < 2'000'000 && conn.send(block); sent += block.size()) {
    }
  }
  // Their bodies, read, would be 122 MiB; the connections themselves cost far less.
  const std::uint64_t during = proc_status_kib(daemon.pid(), "VmRSS");
  EXPECT_LT(during, before + 32 * 1024) << "VmRSS " << before << " kB before, " << during << " kB during";
  // With the key a body of the same size is read whole (and then found to lack its type).
  const std::string keyed = "POST /api/backup HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: k\r\n"
                            "Content-Type: application/json\r\nConnection: close\r\nContent-Length: 2000000\r\n\r\n{}" +
                            std::string(2'000'000 - 2, ' ');
  // 64 senders still push at the daemon meanwhile: the read may take long on a busy machine.
  EXPECT_EQ(http_exchange("127.0.0.1", port, keyed, 120s).status, 422);
}

// --- a peer that is not loopback ----------------------------------------------------
// The test moves into a network namespace of its own whose loopback interface has one
// more address; the daemon started afterwards runs there too. A client connecting to that
// address is a peer that is not loopback.

constexpr std::string_view kLanAddress = "10.77.0.1";

TEST(DaemonNetwork, WithoutAKeyOnlyLoopbackPeersPass) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();  // without root: the decision is tested in KeyLayer
  ASSERT_EQ(test::add_loopback_address(std::string(kLanAddress) + "/32"), "");
  test::TempDir dir;  // no zentrix.toml: the defaults, port 9090 and no key
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
  EXPECT_NE(daemon.log().find("Daemon mode: port=9090, auth=false"), std::string::npos) << daemon.log();
  EXPECT_NE(daemon.log().find("Daemon listening on http://0.0.0.0:9090"), std::string::npos) << daemon.log();

  const std::string lan(kLanAddress);
  struct Case {
    const char* what;
    std::string host;
    std::string raw;
    int status;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"loopback, no key needed", "127.0.0.1", request("GET", "/api/config"), 200},
           {"loopback, unknown path", "127.0.0.1", request("GET", "/api/nope"), 404},
           {"other peer refused", lan, request("GET", "/api/services"), 401},
           {"other peer refused even with a header", lan, request("GET", "/api/services", "X-API-Key: \r\n"), 401},
           {"other peer, token route", lan, request("POST", "/api/gcp/token"), 401},
           {"other peer, health", lan, request("GET", "/api/health"), 200},
       }) {
    EXPECT_EQ(http_exchange(c.host, 9090, c.raw).status, c.status) << c.what;
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// One machine on the LAN holds only a few connections, and the LAN together never all of
// them: idle connections from another address do not keep this machine's health polls out.
TEST(DaemonNetwork, IdleConnectionsOfALanPeerLeaveRoomForLoopback) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  ASSERT_EQ(test::add_loopback_address(std::string(kLanAddress) + "/32"), "");
  test::TempDir dir;
  write_config(dir.path(), 9090, "k");
  DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
  const std::size_t baseline = open_descriptors(daemon.pid());

  const std::string lan(kLanAddress);
  std::vector<RawConnection> idle;
  for (int i = 0; i < 300; ++i) {
    RawConnection& conn = idle.emplace_back(lan, 9090);
    ASSERT_TRUE(conn.connected());
    conn.send("GET /api/health HTTP/1.1\r\nHost: server\r\nX-Slow: ");
  }
  // Taken after every idle one: the daemon has decided on all of them by its answer.
  ASSERT_EQ(http_exchange("127.0.0.1", 9090, request("GET", "/api/health")).status, 200);
  EXPECT_LE(open_descriptors(daemon.pid()), baseline + 16 + 2);
  int served = 0;
  for (int i = 0; i < 40; ++i) served += http_exchange("127.0.0.1", 9090, request("GET", "/api/health")).status == 200;
  EXPECT_EQ(served, 40);
  EXPECT_NE(daemon.log().find("16 connections open from 10.77.0.1"), std::string::npos) << daemon.log();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST(DaemonNetwork, AConfigurationThatDoesNotReadKeepsTheApiToThisMachine) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();  // without root: the decision is tested in KeyLayer
  ASSERT_EQ(test::add_loopback_address(std::string(kLanAddress) + "/32"), "");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> break_config;
    const char* logged;  // part of the reader's text
  };
  for (const auto& c : std::initializer_list<Case>{
           // The line at fault holds the password: the log says where, not what.
           {"does not parse",
            [](const fs::path& base) {
              test::write_text(base / "zentrix.toml", "mysql_password = \"hunter2-secret\n[daemon\napi_key = 1\n");
            },
            "Failed to parse config: TOML parse error at line 1, column"},
           {"cannot be read", [](const fs::path& base) { fs::create_directories(base / "zentrix.toml"); }, "Is a directory"},
       }) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    c.break_config(dir.path());
    DaemonProcess daemon(dir.path(), {{"ZENTRIX_RUNTIME_DIR", (dir / "run").string()}});
    ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
    const std::string log = daemon.log();
    const auto error_line = log.find("Cannot use " + (dir / "zentrix.toml").string() + ": ");
    ASSERT_NE(error_line, std::string::npos) << log;
    EXPECT_NE(log.find(c.logged, error_line), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;

    const std::string lan(kLanAddress);
    EXPECT_EQ(http_exchange(lan, 9090, request("GET", "/api/health")).status, 401);
    EXPECT_EQ(http_exchange(lan, 9090, request("GET", "/api/services")).status, 401);
    EXPECT_EQ(http_exchange("127.0.0.1", 9090, request("GET", "/api/health")).status, 200);
    EXPECT_EQ(http_exchange("127.0.0.1", 9090, request("GET", "/api/config")).status, 500);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace zentrix
