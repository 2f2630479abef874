/*
 * Checks http_request against real loopback servers: what goes over the wire, how replies and
 * failures are reported, transfers to and from files, Unix sockets, and when a proxy is used. Each
 * test starts a LoopbackHttpServer whose handler plays the peer, builds an HttpRequest and
 * inspects the result. Handlers that need to be checked afterwards copy each exchange into a Seen,
 * which the test reads once the request has returned. An HTTP error status is still a result;
 * errors are kept for exchanges that could not be completed or stored.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/http_server.h"
#include "os/file.h"
#include "support/test_env.h"

namespace zentrix::net {
namespace {

using test::HttpExchange;
using test::HttpReply;
using test::LoopbackHttpServer;

// Records what the server saw, for assertions after the exchange.
struct Seen {
  // Guards requests, which server handlers fill while the test reads it.
  std::mutex mutex;
  std::vector<HttpExchange> requests;
  void add(const HttpExchange& ex) {
    std::lock_guard lock(mutex);
    requests.push_back(ex);
  }
  // Returns a copy, so the caller holds nothing inside the vector once the lock is released. At
  // least one request must have been recorded, as back() on an empty vector is undefined.
  HttpExchange last() {
    std::lock_guard lock(mutex);
    return requests.back();
  }
};

TEST(HttpClient, SendsMethodBodyAndHeadersAndReadsTheResponse) {
  Seen seen;
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    seen.add(ex);
    HttpReply r = HttpReply::json(201, R"({"ok":true})");
    r.headers.emplace_back("X-Trace", "abc");
    return r;
  });

  struct Case {
    std::string method;
    std::string body;
    bool json;
  };
  // PUT and DELETE go without a body, to show that the method alone decides what is sent and that
  // no content type is made up for them.
  for (const Case& c : std::vector<Case>{{"GET", "", false},
                                         {"POST", R"({"a":1})", true},
                                         {"PATCH", R"({"b":2})", true},
                                         {"PUT", "", false},
                                         {"DELETE", "", false}}) {
    SCOPED_TRACE(c.method);
    HttpRequest req;
    req.method = c.method;
    req.url = server.base_url() + "/v1/things?x=1";
    req.bearer_token = "tok-123";
    req.headers.emplace_back("X-Custom", "yes");
    if (c.json) req.json(c.body);
    auto res = http_request(req);
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->status, 201);
    EXPECT_TRUE(res->ok());
    EXPECT_EQ(res->body, R"({"ok":true})");
    // The server sent "X-Trace"; the lookup in lower case shows that header names match regardless
    // of case.
    EXPECT_EQ(res->header("x-trace"), "abc");
    EXPECT_EQ(res->header("content-type"), "application/json; charset=UTF-8");
    EXPECT_FALSE(res->header("missing"));

    auto ex = seen.last();
    EXPECT_EQ(ex.method, c.method);
    EXPECT_EQ(ex.target, "/v1/things?x=1");
    EXPECT_EQ(ex.body, c.body);
    EXPECT_EQ(ex.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(ex.header("X-Custom"), "yes");
    // libcurl can add "Expect: 100-continue" to requests with a body, which costs a wait on
    // servers that ignore it.
    EXPECT_FALSE(ex.header("Expect"));
    if (c.json) {
      EXPECT_EQ(ex.header("Content-Type"), "application/json");
    } else {
      EXPECT_FALSE(ex.header("Content-Type"));
    }
    if (c.method != "GET") {
      // An empty PUT or DELETE must still state a length of 0, not leave it out.
      EXPECT_EQ(ex.header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST(HttpClient, AnyStatusIsAResponse) {
  // The path selects the status: "/404" loses its slash and is answered with 404.
  LoopbackHttpServer server([](const HttpExchange& ex) {
    return HttpReply::text(std::stoi(ex.path().substr(1)), "body of " + ex.path());
  });
  for (long status : {200L, 204L, 404L, 500L, 503L}) {
    HttpRequest req;
    req.url = server.base_url() + "/" + std::to_string(status);
    auto res = http_request(req);
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->ok(), status < 300);
    // A 204 reply has no body by definition, so the text given by the handler must not show up.
    EXPECT_EQ(res->body, status == 204 ? "" : "body of /" + std::to_string(status));
  }
}

TEST(HttpClient, FailedExchangesAreNetworkErrors) {
  // The handler needs the server it runs in, which does not exist yet when the lambda is written.
  // The pointer is set right after construction, before the first request can reach the handler.
  LoopbackHttpServer* self = nullptr;
  LoopbackHttpServer hanging([&](const HttpExchange&) {
    self->pause(std::chrono::seconds(10));
    return HttpReply::text(200, "late");
  });
  self = &hanging;

  // A port that was free a moment ago: nobody listens there.
  std::uint16_t closed_port;
  {
    // The server's destructor at the end of this block frees the port, so a later connection to it
    // is refused.
    LoopbackHttpServer gone([](const HttpExchange&) { return HttpReply{}; });
    closed_port = gone.port();
  }

  HttpRequest timeout_req;
  timeout_req.url = hanging.base_url() + "/";
  // Far shorter than the handler's 10 second pause, so the client gives up first. The elapsed time
  // in the message then starts with "0.".
  timeout_req.total_timeout = std::chrono::milliseconds(300);
  auto timed_out = http_request(timeout_req);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ErrorKind::Network);
  // It took the connection and kept silent: said as such, not as a failure to connect.
  EXPECT_TRUE(timed_out.error().message.starts_with(std::string(kNoAnswerText) + " within 0."))
      << timed_out.error().message;

  HttpRequest refused_req;
  refused_req.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  auto refused = http_request(refused_req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Network);
  // The wording for a refused connection is left open; it only has to say something.
  EXPECT_FALSE(refused.error().message.empty());
}

TEST(HttpClient, OnlyHttpAndHttpsAreFetched) {
  test::TempDir dir;
  test::write_text(dir.path() / "local.txt", "local secret");
  // The file exists and is readable, so a client that did follow file URLs would succeed here and
  // return its text.
  for (const std::string& url : {"file://" + (dir.path() / "local.txt").string(), std::string("dict://127.0.0.1:1/x"),
                                std::string("gopher://127.0.0.1:1/x")}) {
    SCOPED_TRACE(url);
    HttpRequest req;
    req.url = url;
    auto res = http_request(req);
    ASSERT_FALSE(res) << res->body;
    EXPECT_EQ(res.error().kind, ErrorKind::Network);
    // The content must not leak through the error message either.
    EXPECT_EQ(res.error().message.find("local secret"), std::string::npos);
  }
}

TEST(HttpClient, AStalledTransferFails) {
  LoopbackHttpServer* self = nullptr;
  LoopbackHttpServer stalled([&](const HttpExchange&) {
    self->pause(std::chrono::seconds(10));
    return HttpReply::text(200, "late");
  });
  self = &stalled;
  HttpRequest req;
  req.url = stalled.base_url() + "/";
  // The total limit is well above the one second low-speed window, so the "within 1." checked
  // below shows that the window ended the exchange.
  req.total_timeout = std::chrono::seconds(8);
  req.low_speed_window = std::chrono::seconds(1);
  auto res = http_request(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::Network);
  // Nothing came back at all: the peer took the connection and did not answer.
  EXPECT_TRUE(res.error().message.starts_with(std::string(kNoAnswerText) + " within 1.")) << res.error().message;
}

TEST(HttpClient, StreamsA2xxBodyToAFileWithProgress) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats only every 251 bytes, which does not divide the usual power-of-two buffer
  // sizes, so a lost, repeated or swapped chunk changes the content. The extra 17 bytes make the
  // last chunk an uneven one.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    if (ex.path() == "/missing") return HttpReply::text(404, "no such object");
    return HttpReply{200, {{"Content-Type", "application/octet-stream"}}, big};
  });
  test::TempDir dir;

  HttpRequest req;
  req.url = server.base_url() + "/object";
  req.download_to = dir / "object.bin";
  std::uint64_t last_done = 0, last_total = 0;
  int calls = 0;
  req.progress = [&](std::uint64_t done, std::uint64_t total) {
    // Progress may repeat a value but must not go backwards.
    EXPECT_GE(done, last_done);
    last_done = done;
    last_total = total;
    ++calls;
    return true;
  };
  auto res = http_request(req);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->status, 200);
  // The body went to the file, so it is not held in memory as well; bytes_received gives its size.
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(res->bytes_received, big.size());
  EXPECT_EQ(test::read_text(dir / "object.bin"), big);
  EXPECT_GT(calls, 1);
  EXPECT_EQ(last_done, big.size());
  EXPECT_EQ(last_total, big.size());

  // An error body is kept in memory and no file appears.
  req.url = server.base_url() + "/missing";
  req.download_to = dir / "missing.bin";
  // The request object is reused, so the callback has to be cleared; it would otherwise go on
  // counting into the variables above.
  req.progress = nullptr;
  auto missing = http_request(req);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such object");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.bin"));

  // Cancelling half way fails the exchange and removes the partial file.
  req.url = server.base_url() + "/object";
  req.download_to = dir / "cancelled.bin";
  // Returning false asks for the cancel. That happens at the first report of 1048576 bytes or
  // more, about a third of the 3145745 in the object, so part of the file has already arrived.
  req.progress = [](std::uint64_t done, std::uint64_t) { return done < 1024 * 1024; };
  auto cancelled = http_request(req);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Network);
  EXPECT_FALSE(std::filesystem::exists(dir / "cancelled.bin"));
}

// A download never writes through a link at its name (planted after the folder was
// checked), and one made in an open folder never writes over what is already there.
TEST(HttpClient, ADownloadIsNeverWrittenThroughALinkOrOverAFile) {
  LoopbackHttpServer server([&](const HttpExchange&) { return HttpReply::text(200, "downloaded"); });
  test::TempDir dir;
  test::write_text(dir / "target", "untouched");
  auto folder = os::OpenFolder::open_trusted(dir.path(), false);
  ASSERT_TRUE(folder) << folder.error().to_string();
  struct Case {
    std::string name;
    bool link;        // else a regular file of its own is at the name
    bool in_folder;   // made in the open folder rather than by its path
  };
  // The rows cover a link reached by path, a link inside the open folder, and a regular file
  // inside the open folder.
  for (const Case& c : std::initializer_list<Case>{
           {"by-path.bin", true, false}, {"in-folder.bin", true, true}, {"existing.bin", false, true}}) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      std::filesystem::create_symlink(dir / "target", dir / c.name);
    } else {
      test::write_text(dir / c.name, "kept");
    }
    HttpRequest req;
    req.url = server.base_url() + "/object";
    req.download_to = dir / c.name;
    // With download_in set the file is created relative to the open folder; download_to still
    // holds the full path, which the error message shows.
    if (c.in_folder) req.download_in = &*folder;
    auto res = http_request(req);
    ASSERT_FALSE(res);
    // The server did answer, so this is an Io error and not a Network one.
    EXPECT_EQ(res.error().kind, ErrorKind::Io);
    EXPECT_TRUE(res.error().message.starts_with("cannot write " + (dir / c.name).string())) << res.error().message;
    // Writing through the link would have changed this file, so it is read back in each round.
    EXPECT_EQ(test::read_text(dir / "target"), "untouched");
    if (!c.link) EXPECT_EQ(test::read_text(dir / c.name), "kept");
  }
  // A new name in the open folder is written there.
  HttpRequest req;
  req.url = server.base_url() + "/object";
  req.download_to = dir / "new.bin";
  req.download_in = &*folder;
  // The same folder handle still works after the refused attempts, which shows that the refusals
  // came from the names and not from the folder.
  ASSERT_TRUE(http_request(req));
  EXPECT_EQ(test::read_text(dir / "new.bin"), "downloaded");
}

TEST(HttpClient, UploadsAFileBody) {
  Seen seen;
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    seen.add(ex);
    return HttpReply::json(200, "{}");
  });
  test::TempDir dir;
  std::string payload(700 * 1024, 'z');
  test::write_text(dir / "up.bin", payload);

  HttpRequest req;
  req.method = "POST";
  // The slash in the name is percent-encoded. The server must decode it to "a/b" below, which
  // would fail if the client encoded the URL a second time to "%252F".
  req.url = server.base_url() + "/upload?uploadType=media&name=a%2Fb";
  req.headers.emplace_back("Content-Type", "application/zip");
  req.upload_from = dir / "up.bin";
  std::uint64_t sent = 0;
  req.progress = [&](std::uint64_t done, std::uint64_t) {
    sent = done;
    return true;
  };
  auto res = http_request(req);
  ASSERT_TRUE(res) << res.error().to_string();
  auto ex = seen.last();
  EXPECT_EQ(ex.method, "POST");
  EXPECT_EQ(ex.body, payload);
  EXPECT_EQ(ex.header("Content-Type"), "application/zip");
  EXPECT_EQ(ex.query("name"), "a/b");
  // The last report has to cover the whole payload of 700 * 1024 = 716800 bytes.
  EXPECT_EQ(sent, payload.size());

  // A file that cannot be opened must fail the request, not send an empty body.
  req.upload_from = dir / "absent.bin";
  EXPECT_FALSE(http_request(req));
}

TEST(HttpClient, SpeaksOverAUnixSocketWithoutTheEnvironmentProxy) {
  test::TempDir dir;
  Seen seen;
  LoopbackHttpServer server(
      [&](const HttpExchange& ex) {
        seen.add(ex);
        return HttpReply::text(200, "OK");
      },
      dir / "engine.sock");
  // No server was started at this address, so a request that followed the variable would not get
  // the "OK" from the socket.
  test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");

  HttpRequest req;
  // The host in the URL only fills the request; the connection goes to the socket file.
  req.url = "http://localhost/v1.43/_ping";
  req.unix_socket = dir / "engine.sock";
  auto res = http_request(req);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->body, "OK");
  EXPECT_EQ(seen.last().target, "/v1.43/_ping");
}

TEST(HttpClient, UsesTheProxyFromTheEnvironment) {
  Seen seen;
  LoopbackHttpServer proxy([&](const HttpExchange& ex) {
    seen.add(ex);
    return HttpReply::text(200, "via proxy");
  });
  test::ScopedEnv http_proxy("http_proxy", proxy.base_url());
  // Both spellings are cleared, so exemptions set on the machine running the tests cannot change
  // the route.
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  HttpRequest req;
  // The .invalid domain is reserved and does not resolve, so an answer can only come through the
  // proxy, which looks up the host itself.
  req.url = "http://storage.example.invalid/o/x";
  auto res = http_request(req);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->body, "via proxy");
  // A proxy receives the full URL as its target, not just the path.
  EXPECT_EQ(seen.last().target, "http://storage.example.invalid/o/x");

  // no_proxy exempts a host, as curl does.
  test::ScopedEnv exempt("no_proxy", "127.0.0.1");
  LoopbackHttpServer direct([](const HttpExchange&) { return HttpReply::text(200, "direct"); });
  req.url = direct.base_url() + "/";
  auto direct_res = http_request(req);
  ASSERT_TRUE(direct_res) << direct_res.error().to_string();
  EXPECT_EQ(direct_res->body, "direct");
}

// This machine is reached directly whatever the environment's proxy says: behind a
// proxy without no_proxy, a healthy daemon on loopback must not look down. Other hosts
// still go through it.
TEST(HttpClient, LoopbackNeverGoesThroughTheProxy) {
  Seen proxied;
  LoopbackHttpServer proxy([&](const HttpExchange& ex) {
    proxied.add(ex);
    // Status and body both differ from the local server's, so a request that took the wrong route
    // is easy to tell.
    return HttpReply::text(502, "via proxy");
  });
  LoopbackHttpServer local([](const HttpExchange& ex) { return HttpReply::text(200, "direct " + ex.target); });
  test::ScopedEnv http_proxy("http_proxy", proxy.base_url());
  // Set as well as http_proxy, because curl falls back to ALL_PROXY and clearing one route must
  // not open the other.
  test::ScopedEnv all_proxy("ALL_PROXY", proxy.base_url());
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  const std::string port = std::to_string(local.port());
  // "LocalHost" checks that case is ignored, and "127.1" is the short form of 127.0.0.1.
  for (const std::string host : {"127.0.0.1", "localhost", "LocalHost", "127.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    HttpRequest req;
    req.url = "http://" + host + ":" + port + "/api/health";
    auto res = http_request(req);
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "direct /api/health");
  }
  // Other ways of writing this machine: reached directly where the host has IPv6, never
  // through the proxy (which would carry the request's key elsewhere).
  for (const std::string host : {"[::ffff:127.0.0.1]", "[::]", "[::1]", "[0:0:0:0:0:ffff:7f00:1]"}) {
    SCOPED_TRACE(host);
    HttpRequest req;
    req.url = "http://" + host + ":" + port + "/api/health";
    req.headers.emplace_back("X-Service-Key", "secret");
    auto res = http_request(req);
    // A failed exchange is accepted here, since the host may lack IPv6 or the server may not
    // listen on that address.
    if (res) EXPECT_NE(res->body, "via proxy");
  }
  {
    std::lock_guard lock(proxied.mutex);
    // Also covers the exchanges that failed above: none of them may have touched the proxy on the
    // way.
    EXPECT_TRUE(proxied.requests.empty());
  }

  // Several probes at once, as the tray and the status page poll together.
  std::vector<std::thread> clients;
  // The threads only count their successes, and the test checks the total after joining them. The
  // counter is atomic because all eight may add to it at once.
  std::atomic<int> direct{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      HttpRequest req;
      req.url = "http://localhost:" + port + "/api/health";
      auto res = http_request(req);
      if (res && res->body == "direct /api/health") ++direct;
    });
  }
  // The lambdas hold references to port and direct, so every thread has to end before these go out
  // of scope.
  for (auto& t : clients) t.join();
  EXPECT_EQ(direct.load(), 8);

  HttpRequest elsewhere;
  // Starts like a loopback address but is an ordinary host name. A check that compared only the
  // beginning would skip the proxy.
  elsewhere.url = "http://127.0.0.1.example.invalid/x";
  auto res = http_request(elsewhere);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->body, "via proxy");
  EXPECT_EQ(proxied.last().target, "http://127.0.0.1.example.invalid/x");
}

}  // namespace
}  // namespace zentrix::net
