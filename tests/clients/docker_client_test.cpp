/*
 * Checks the Docker client at three levels: pure helpers, a fake engine on a unix socket, and a
 * real engine when one is configured. The helper tests build log frames by hand and compare what
 * the demultiplexer yields, then cover name checks, compose matching and the reading of
 * DOCKER_HOST. FakeEngine records each request it receives, so the tests can compare the exact
 * method, path and query the client sent. The real-engine test walks one container through create,
 * start, logs, restart and stop, and each step relies on the state the step before it left.
 */
#include "clients/docker_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/docker_peer.h"
#include "support/http_server.h"
#include "support/test_env.h"

namespace zentrix::clients {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Builds one log frame as the engine sends it: the stream byte, three zero bytes, the payload
// length as four big-endian bytes, then the payload. For 70000 bytes (0x00011170) the length bytes
// are 00 01 11 70.
std::string frame(char stream, std::string_view data) {
  std::string out = {stream, 0, 0, 0};
  const auto n = static_cast<std::uint32_t>(data.size());
  out += static_cast<char>((n >> 24) & 0xFF);
  out += static_cast<char>((n >> 16) & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
  out += data;
  return out;
}

TEST(DockerStream, DemultiplexesFrames) {
  const std::string big(70000, 'b');  // a length that needs more than two header bytes
  // Five frames go in and four are expected back, because the empty stdout frame yields no entry.
  // The last header still promises six bytes after the call below cuts two off, so "cut sh"
  // arrives as "cut ".
  const std::string stream = frame(1, "out 1\n") + frame(2, "err 1\n") + frame(1, big) + frame(1, "") + frame(2, "cut sh");
  auto frames = demultiplex_docker_stream(stream.substr(0, stream.size() - 2));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].stream, DockerStream::Stdout);
  EXPECT_EQ(frames[0].data, "out 1\n");
  EXPECT_EQ(frames[1].stream, DockerStream::Stderr);
  EXPECT_EQ(frames[1].data, "err 1\n");
  EXPECT_EQ(frames[2].data, big);
  EXPECT_EQ(frames[3].data, "cut ");  // what arrived of a truncated last frame
  EXPECT_TRUE(demultiplex_docker_stream("").empty());
  // Three bytes are less than the eight of a header, so there is no frame to give. The explicit
  // length is needed because the literal contains zero bytes.
  EXPECT_TRUE(demultiplex_docker_stream(std::string("\1\0\0", 3)).empty());
}

TEST(DockerStream, DemuxerGivesTheSameFramesWhereverTheStreamIsCut) {
  const std::string stream = frame(1, "out 1\n") + frame(2, "err 1\n") + frame(1, "") + frame(1, std::string(300, 'x')) +
                             frame(2, "last");
  // Decoding the uncut stream gives the reference for every split below. It has four frames, as
  // the empty one in the middle is dropped here too.
  const auto whole = demultiplex_docker_stream(stream);
  ASSERT_EQ(whole.size(), 4u);
  // The first cut falls on every offset, so it passes through each header and each payload; the
  // second moves on in steps of seven from there to keep the run short. With a == b the middle
  // piece is empty, which must change nothing.
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); b += 7) {
      DockerStreamDemuxer demuxer;
      std::vector<DockerLogFrame> frames;
      for (auto piece : {stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)}) {
        // A payload split over two pieces has to come out as one frame, so the demuxer keeps the
        // unfinished part between calls and the pieces must be fed in order.
        for (auto& f : demuxer.feed(piece)) frames.push_back(std::move(f));
      }
      // The stream ends exactly on a frame boundary, so nothing may be left over once the last
      // piece is in.
      EXPECT_FALSE(demuxer.finish());
      // Stops the test on a mismatch, since the loop below indexes both lists with the same i.
      ASSERT_EQ(frames.size(), whole.size()) << a << "," << b;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].stream, whole[i].stream);
        EXPECT_EQ(frames[i].data, whole[i].data);
      }
    }
  }
}

// Container names become part of the request path, so the check works as an allow-list: a letter
// or digit first, then also '_', '-' and '.'. "4f3c2b1a9e8d" shows that an id passes as well.
TEST(DockerNames, OnlyPlainNamesReachTheEngine) {
  for (std::string_view ok : {"backend", "p_web_1", "p-web-1", "a.b", "0abc", "4f3c2b1a9e8d"}) {
    EXPECT_TRUE(valid_container_name(ok)) << ok;
  }
  // Besides empty names and wrong first characters, these would change the request: a slash or
  // "%2F" alters the path, '?' starts a query. A trailing newline and a non-ASCII letter are
  // refused too.
  for (std::string_view bad : {"", "_x", "-x", ".x", "../images/json", "a/b", "a b", "a?all=1", "a%2F", "x\n", "é"}) {
    EXPECT_FALSE(valid_container_name(bad)) << bad;
  }
  // The percent sign is encoded itself, giving "%25"; otherwise decoding could not tell it from an
  // escape. Letters, digits and "-._~" stay as they are.
  EXPECT_EQ(base::percent_encode("a/b c?d%"), "a%2Fb%20c%3Fd%25");
  EXPECT_EQ(base::percent_encode("p_web-1.x~"), "p_web-1.x~");
}

// With compose labels present, both project and service must match and the name is not consulted,
// so "/whatever" is accepted. The name is the fallback for a container without labels.
TEST(DockerCompose, ContainersOfAServiceByLabelOrName) {
  DockerContainer labelled;
  labelled.names = {"/whatever"};
  labelled.labels = {{"com.docker.compose.project", "p"}, {"com.docker.compose.service", "web"}};
  EXPECT_TRUE(is_compose_container(labelled, "p", "web"));
  EXPECT_FALSE(is_compose_container(labelled, "p", "db"));
  EXPECT_FALSE(is_compose_container(labelled, "q", "web"));

  // Labels decide over a look-alike name.
  DockerContainer other_project = labelled;
  other_project.names = {"/p_web_1"};
  // The service label copied from above still says "web", so the project alone makes the
  // difference here.
  other_project.labels["com.docker.compose.project"] = "q";
  EXPECT_FALSE(is_compose_container(other_project, "p", "web"));

  DockerContainer unlabelled;
  // The fallback accepts project, service and a number joined by '_' or '-', after the leading
  // slash that the engine puts before names. The number may have several digits, as in
  // "/p_web_12".
  for (const char* name : {"/p_web_1", "/p-web-1", "/p_web_12"}) {
    unlabelled.names = {name};
    EXPECT_TRUE(is_compose_container(unlabelled, "p", "web")) << name;
  }
  // Each name misses by one part: no number, a letter for the number, a longer service, no suffix
  // at all, a longer project.
  for (const char* name : {"/p_web_", "/p_web_x", "/p_webx_1", "/p_web", "/pp_web_1"}) {
    unlabelled.names = {name};
    EXPECT_FALSE(is_compose_container(unlabelled, "p", "web")) << name;
  }
}

// Each case sits in its own block so that its ScopedEnv is gone before the next one sets
// DOCKER_HOST again.
TEST(DockerHost, SocketFromTheEnvironment) {
  {
    ScopedEnv env("DOCKER_HOST", std::nullopt);
    EXPECT_EQ(DockerClient::socket_from_environment().value(), "/var/run/docker.sock");
  }
  {
    ScopedEnv env("DOCKER_HOST", "unix:///run/x/docker.sock");
    EXPECT_EQ(DockerClient::socket_from_environment().value(), "/run/x/docker.sock");
  }
  {
    // An address of another scheme is a Docker error and not DockerNotRunning: the setting is
    // refused, which says nothing about whether an engine is up.
    ScopedEnv env("DOCKER_HOST", "tcp://10.0.0.1:2375");
    auto r = DockerClient::connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Docker);
  }
  {
    TempDir dir;
    // The folder exists but the socket does not, so this well-formed address leads to
    // DockerNotRunning.
    ScopedEnv env("DOCKER_HOST", "unix://" + (dir / "absent.sock").string());
    auto r = DockerClient::connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::DockerNotRunning);
  }
}

// A fake engine on a unix socket: answers /_ping with a chosen version and records paths.
struct FakeEngine {
  TempDir dir;
  std::mutex mu;
  std::vector<std::string> targets;
  std::string version;
  // Has to stay the last member. It is built after the folder, mutex, list and version that its
  // handler uses, and destroyed before them.
  test::LoopbackHttpServer server;

  // The handler captures this, so the object must stay at its address while the server lives. The
  // mutex member already rules out copies and moves.
  explicit FakeEngine(std::string api_version)
      : version(std::move(api_version)),
        server([this](const test::HttpExchange& ex) { return handle(ex); }, dir / "engine.sock") {}

  test::HttpReply handle(const test::HttpExchange& ex) {
    {
      // The lock covers the recording alone and is released before the reply is chosen.
      std::lock_guard lock(mu);
      targets.push_back(ex.method + " " + ex.target);
    }
    if (ex.path() == "/_ping") {
      test::HttpReply r = test::HttpReply::text(200, "OK");
      // An empty version leaves the header out, which plays an engine that does not state its API
      // version.
      if (!version.empty()) r.headers.emplace_back("Api-Version", version);
      return r;
    }
    // Matching the end of the path serves both "/containers/json" and "/v1.41/containers/json", so
    // one handler fits every negotiated version.
    if (ex.path().ends_with("/containers/json")) {
      // Null lists and a field the client does not know must not make the whole listing fail to
      // parse.
      return test::HttpReply::json(200, R"J([{"Id":"abc","Names":null,"Image":"x","State":"exited","Status":"Exited (0)",)J"
                                        R"J("Labels":null,"Ports":null,"Extra":{"k":1}}])J");
    }
    if (ex.path().ends_with("/stop")) return test::HttpReply{304, {}, ""};
    return test::HttpReply::json(404, R"({"message":"No such container: gone"})");
  }
};

// The client uses the lower of its own 1.41 and the engine's version: 1.45 is capped to 1.41,
// while 1.40 stays. A missing or unreadable version gives an empty one, and requests then go out
// without a version prefix.
TEST(DockerClient, NegotiatesTheApiVersionAndMapsAnswers) {
  struct Case {
    std::string engine;
    std::string used;
  };
  for (const Case& c : {Case{"1.45", "1.41"}, Case{"1.41", "1.41"}, Case{"1.40", "1.40"}, Case{"", ""}, Case{"junk", ""}}) {
    FakeEngine engine(c.engine);
    auto client = DockerClient::connect(engine.dir / "engine.sock");
    ASSERT_TRUE(client) << client.error().to_string();
    EXPECT_EQ(client->api_version(), c.used) << c.engine;
    auto list = client->list_containers(true);
    ASSERT_TRUE(list) << list.error().to_string();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name(), "");  // null lists read as empty
    EXPECT_TRUE((*list)[0].labels.empty());
    const std::string prefix = c.used.empty() ? "" : "/v" + c.used;
    std::lock_guard lock(engine.mu);
    // The listing is the latest request, after the ping made by connect(). For an engine at 1.45
    // the target is "GET /v1.41/containers/json?all=1"; for "junk" it is "GET
    // /containers/json?all=1".
    EXPECT_EQ(engine.targets.back(), "GET " + prefix + "/containers/json?all=1");
  }

  FakeEngine engine("1.41");
  auto client = DockerClient::connect(engine.dir / "engine.sock");
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->stop_container("already_stopped", std::chrono::seconds(30)));  // 304 is success
  // The fake has no branch for start, so its closing 404 answers, and the "message" field of that
  // JSON becomes the error text.
  auto missing = client->start_container("gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::docker("No such container: gone"));

  // A name that would leave the container path never reaches the engine.
  const std::size_t before = engine.targets.size();
  auto bad = client->start_container("../../images/x/json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Validation);
  EXPECT_EQ(engine.targets.size(), before);
  {
    std::lock_guard lock(engine.mu);
    // Index 0 is the ping from connect(), so the stop request is at 1. Its time-out of 30 seconds
    // travels as t=30.
    EXPECT_EQ(engine.targets[1], "POST /v1.41/containers/already_stopped/stop?t=30");
  }
}

#define REQUIRE_DOCKER() ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST")

// An engine that does not answer its ping as it should is said as what was seen: only a
// socket that is missing or takes no connections is an engine that is not running.
TEST(DockerClient, APingThatFailsSaysWhatWasSeen) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    // Sets up what waits at the socket path and hands back the server, or nullopt when nothing is
    // to listen there.
    std::function<std::optional<test::LoopbackHttpServer>(const std::filesystem::path&)> engine;
    ErrorKind kind;
    std::string said;  // the error's display text, after the socket's path
  };
  // Returns a factory for a server that replies with the given status after a delay. Both lambdas
  // capture by value because they run after this call has returned.
  const auto answering = [](int status, std::chrono::milliseconds after) {
    return [=](const std::filesystem::path& socket) {
      // Constructs the server directly inside the optional, so it never has to be moved.
      return std::optional<test::LoopbackHttpServer>(std::in_place,
                                                     [=](const test::HttpExchange&) {
                                                       std::this_thread::sleep_for(after);
                                                       return test::HttpReply::text(status, "no");
                                                     },
                                                     socket);
    };
  };
  const Case cases[] = {
      {"no socket", [](const std::filesystem::path&) { return std::nullopt; }, ErrorKind::DockerNotRunning,
       "Docker not running: no engine socket at {}"},
      {"a file that takes no connections",
       [](const std::filesystem::path& socket) {
         // A plain file makes the path exist without a listener behind it, which separates this
         // message from the one for a missing socket.
         test::write_text(socket, "");
         return std::nullopt;
       },
       ErrorKind::DockerNotRunning, "Docker not running: {} does not take connections ("},
      {"answers 500", answering(500, 0ms), ErrorKind::Docker,
       "Docker error: the Docker Engine at {} answered its ping with HTTP 500"},
      {"answers too late", answering(200, 3s), ErrorKind::Docker,
       "Docker error: the Docker Engine at {} did not answer within 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto socket = dir / "engine.sock";
    // Keeps the server alive until the end of the iteration. It is declared after the folder and
    // so goes away before it.
    const auto engine = c.engine(socket);
    // The one-second limit is the "1 s" in the expected text, and it runs out well before the
    // three-second reply.
    auto r = DockerClient::connect(socket, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    // The pattern comes from the table, so fmt has to take it at run time. It is compared as a
    // prefix because some messages go on with a detail, such as the one that ends in an open
    // parenthesis.
    const std::string said = fmt::format(fmt::runtime(c.said), socket.string());
    EXPECT_TRUE(r.error().to_string().starts_with(said)) << r.error().to_string();
  }
}

// Needs the test image to be present locally, as the containers are created with "--pull never".
TEST(DockerClient, RealEngineLifecycleAndLogs) {
  REQUIRE_DOCKER();
  // connect() is called without a socket below and so finds the engine through this variable.
  ScopedEnv host("DOCKER_HOST", *test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  const std::string image = test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1");
  test::ContainerJanitor janitor;
  const std::string name = janitor.add(test::unique_name("logs"));
  const std::string tty = janitor.add(test::unique_name("tty"));
  // Uses create and not run, so the "created" state can be seen before the first start. The TERM
  // trap lets the endless loop exit by itself: the shell runs it once the current one-second sleep
  // ends, inside the five-second stop time-out used later.
  test::docker_ok({"create", "--pull", "never", "--network", "none", "--name", name, "--label", "zx.test=1", image, "sh",
                   "-c", "echo one; echo two >&2; echo three; trap 'exit 0' TERM; while true; do sleep 1; done"});
  test::docker_ok({"run", "-d", "--pull", "never", "--network", "none", "-t", "--name", tty, image, "sh", "-c",
                   "echo on-a-tty; sleep 300"});

  auto client = DockerClient::connect();
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->api_version(), "1.41");

  // Passing true lists containers that are not running too; without it the "created" and "exited"
  // states could not be looked up.
  auto find = [&](const std::string& n) -> std::optional<DockerContainer> {
    auto list = client->list_containers(true);
    EXPECT_TRUE(list) << list.error().to_string();
    for (const auto& c : *list) {
      if (c.name() == n) return c;
    }
    return std::nullopt;
  };
  auto created = find(name);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->state, "created");
  EXPECT_EQ(created->label("zx.test"), "1");
  EXPECT_EQ(created->image, image);

  ASSERT_TRUE(client->start_container(name));
  EXPECT_TRUE(client->start_container(name));  // already running: 304
  auto record = client->inspect_container(name);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["State"]["Running"], true);

  // Logs: wait until the three lines are there, then check the streams.
  std::vector<DockerLogFrame> frames;
  // The log fills after start returns, so it is polled up to 100 times at 100 ms, about ten
  // seconds. If fewer lines arrive, the comparisons below fail and show what was there.
  for (int i = 0; i < 100; ++i) {
    auto logs = client->container_logs(name, {});
    ASSERT_TRUE(logs) << logs.error().to_string();
    frames = *logs;
    if (frames.size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string out, err;
  // The conditional picks the string to append to, so each stream keeps its own order however the
  // two are interleaved.
  for (const auto& f : frames) (f.stream == DockerStream::Stderr ? err : out) += f.data;
  EXPECT_EQ(out, "one\nthree\n");
  EXPECT_EQ(err, "two\n");
  // The engine's log file interleaves the two streams in the order its copiers wrote them,
  // so a tail is checked for its length and a stream filter for its content.
  auto tail = client->container_logs(name, {.tail = 1, .timestamps = false});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 1u);
  auto only_out = client->container_logs(name, {.stdout_lines = true, .stderr_lines = false, .tail = std::nullopt});
  ASSERT_TRUE(only_out);
  std::string joined;
  for (const auto& f : *only_out) {
    EXPECT_EQ(f.stream, DockerStream::Stdout);
    joined += f.data;
  }
  EXPECT_EQ(joined, "one\nthree\n");

  // A TTY container's log is raw, not framed.
  std::vector<DockerLogFrame> raw;
  // A failed read counts as an empty log and is tried again until the attempts run out.
  for (int i = 0; i < 100 && raw.empty(); ++i) {
    raw = client->container_logs(tty, {}).value_or(std::vector<DockerLogFrame>{});
    if (raw.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(raw.size(), 1u);
  // The terminal turns the newline of echo into "\r\n", and the raw log keeps it.
  EXPECT_EQ(raw[0].data, "on-a-tty\r\n");

  ASSERT_TRUE(client->restart_container(name, std::chrono::seconds(5)));
  ASSERT_TRUE(client->stop_container(name, std::chrono::seconds(5)));
  EXPECT_TRUE(client->stop_container(name, std::chrono::seconds(5)));  // already stopped: 304
  EXPECT_EQ(find(name)->state, "exited");

  auto missing = client->stop_container(test::unique_name("absent"), std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Docker);
  EXPECT_NE(missing.error().message.find("No such container"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace zentrix::clients
