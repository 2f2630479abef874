#include "network/network_check.h"

#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/test_env.h"
#include "base/record_reader.h"

namespace zentrix::network {
namespace {

using namespace std::chrono_literals;
using test::HttpExchange;
using test::HttpReply;
using test::LoopbackHttpServer;
using test::ScopedEnv;

TEST(NetworkArithmetic, MegabitsPerSecond) {
  struct Case {
    std::uint64_t bytes;
    std::chrono::nanoseconds elapsed;
    std::optional<double> mbps;
  };
  // Bits are counted in millions: 1,000,000 bytes are 8 megabits, and 8 / 0.5 s = 16, or 8 / 1.25
  // s = 6.4. No bytes is a valid speed of 0, but no elapsed time gives no figure, as it would
  // divide by zero.
  const std::vector<Case> cases = {
      {1'000'000, 500ms, 16.0},
      {500'000, 2s, 2.0},
      {1'000'000, 1s + 250ms, 6.4},
      {0, 1s, 0.0},
      {1'000'000, 0ns, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(megabits_per_second(c.bytes, c.elapsed), c.mbps) << c.bytes;
}

// A fake of the three public services on one loopback server, each answer held back a little.
struct FakeInternet {
  // Atomic, because the server's handler changes them while the test reads them.
  std::atomic<int> downloads{0}, uploads{0}, cloud_calls{0};
  std::atomic<std::size_t> upload_size{0};
  int probe_status = 204;
  int transfer_status = 200;  // of the speed test's download and upload
  // Kept as the last member: it is built after the fields its handler uses and destroyed before
  // them. The handler holds this, so a copy or move of the object would leave it pointing at the
  // wrong one.
  LoopbackHttpServer server{[this](const HttpExchange& ex) { return handle(ex); }};

  HttpReply handle(const HttpExchange& ex) {
    const auto path = ex.path();
    if (path == "/generate_204") {
      // Sets the floor of 100 ms that the latency check relies on.
      server.pause(100ms);
      return HttpReply::text(probe_status, "");
    }
    if (path == "/cloud/") {
      ++cloud_calls;
      return HttpReply::text(404, "not here");  // any answer counts
    }
    if (path == "/speed/__down") {
      ++downloads;
      server.pause(300ms);
      if (transfer_status != 200) return HttpReply::text(transfer_status, "<html>Too many requests</html>");
      // Sends exactly as many bytes as the query asks for, and none if it does not say.
      return HttpReply::text(200, std::string(std::stoul(ex.query("bytes").value_or("0")), 'x'));
    }
    if (path == "/speed/__up") {
      ++uploads;
      upload_size = ex.body.size();
      server.pause(200ms);
      return HttpReply::text(transfer_status, "");
    }
    return HttpReply::text(500, "unexpected " + path);
  }
};

// Holds the three variables for as long as it lives, so it has to outlast every check that should
// see them.
struct Endpoints {
  ScopedEnv probe, cloud, speed;
  Endpoints(const std::string& probe_url, const std::string& base)
      : probe("ZENTRIX_NET_PROBE_URL", probe_url),
        cloud("ZENTRIX_NET_CLOUD_URL", base + "/cloud/"),
        speed("ZENTRIX_NET_SPEED_URL", base + "/speed/") {}
};

// Gives a probe address on a port that was just released. The server is gone when the inner block
// ends, so connecting is refused at once and the test waits for no timeout.
std::string closed_url() {
  std::string url;
  {
    LoopbackHttpServer gone([](const HttpExchange&) { return HttpReply::text(200, ""); });
    url = gone.base_url();
  }
  return url + "/generate_204";
}

// Returns the keys in the order they are stored, so comparing the list checks their order as well
// as their names.
std::vector<std::string> keys(const base::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(NetworkCheck, ConnectivityMeasuresBothProbes) {
  for (int status : {204, 500}) {  // an error answer still proves the line works
    FakeInternet net;
    net.probe_status = status;
    Endpoints env(net.server.base_url() + "/generate_204", net.server.base_url());
    auto s = check_connectivity();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->connected);
    ASSERT_TRUE(s->latency_ms);
    EXPECT_GE(*s->latency_ms, 100u);
    EXPECT_TRUE(s->gcp_reachable);
    EXPECT_TRUE(s->gcp_latency_ms);
    const auto j = network_status_to_json(*s);
    EXPECT_EQ(keys(j), (std::vector<std::string>{"connected", "latency_ms", "gcp_reachable", "gcp_latency_ms",
                                                 "checked_at"}));
    EXPECT_TRUE(j["checked_at"].get<std::string>().ends_with("Z"));
  }
}

TEST(NetworkCheck, NoInternetIsAResult) {
  FakeInternet net;
  Endpoints env(closed_url(), net.server.base_url());
  auto s = check_connectivity();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->connected);
  EXPECT_FALSE(s->gcp_reachable);
  EXPECT_EQ(network_status_to_json(*s)["latency_ms"], nullptr);
  EXPECT_EQ(network_status_to_json(*s)["gcp_latency_ms"], nullptr);
  // Once the first probe fails, the cloud service is not asked at all.
  EXPECT_EQ(net.cloud_calls, 0);

  auto r = measure_internet_speed();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->connected);
  EXPECT_FALSE(r->download_mbps || r->upload_mbps || r->latency_ms || r->gcp_latency_ms);
  EXPECT_EQ(r->download_bytes, 0u);
  EXPECT_EQ(r->upload_bytes, 0u);
  EXPECT_EQ(net.downloads + net.uploads, 0);  // nothing tried
}

TEST(NetworkCheck, SpeedTestMeasuresDownloadAndUpload) {
  FakeInternet net;
  Endpoints env(net.server.base_url() + "/generate_204", net.server.base_url());
  auto r = measure_internet_speed();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->connected);
  EXPECT_TRUE(r->gcp_reachable);
  EXPECT_EQ(r->download_bytes, kDownloadBytes);
  EXPECT_EQ(r->upload_bytes, kUploadBytes);
  EXPECT_EQ(net.upload_size, kUploadBytes);
  // The answers were held back, so the speeds cannot exceed what those pauses allow.
  ASSERT_TRUE(r->download_mbps && r->upload_mbps);
  EXPECT_GT(*r->download_mbps, 0.0);
  // At best all bytes arrive right after the 300 ms pause, so the measured speed stays at or below
  // bytes over 300 ms.
  EXPECT_LE(*r->download_mbps, *megabits_per_second(kDownloadBytes, 300ms));
  EXPECT_GT(*r->upload_mbps, 0.0);
  EXPECT_LE(*r->upload_mbps, *megabits_per_second(kUploadBytes, 200ms));
  // The three pauses follow one another: 100 + 300 + 200 = 600 ms.
  EXPECT_GE(r->duration_ms, 600u);

  const auto j = speed_test_result_to_json(*r);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"connected", "latency_ms", "gcp_reachable", "gcp_latency_ms",
                                               "download_mbps", "upload_mbps", "download_bytes", "upload_bytes",
                                               "duration_ms", "tested_at"}));
}

// A transfer that did not reach the server, or that the server answered with an error
// page, is no figure.
TEST(NetworkCheck, FailedTransfersLeaveTheirFieldsEmpty) {
  // Status 0 stands for a speed server that cannot be reached; the other two are error pages from
  // a server that can.
  for (const int status : {0, 429, 503}) {
    SCOPED_TRACE(status);
    FakeInternet net;
    net.transfer_status = status == 0 ? 200 : status;
    Endpoints env(net.server.base_url() + "/generate_204", net.server.base_url());
    // Made after env, so it overrides the speed address set there and is undone first.
    std::optional<ScopedEnv> speed;
    if (status == 0) speed.emplace("ZENTRIX_NET_SPEED_URL", closed_url());
    auto r = measure_internet_speed();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->connected);
    EXPECT_FALSE(r->download_mbps || r->upload_mbps);
    EXPECT_EQ(r->download_bytes, 0u);
    EXPECT_EQ(r->upload_bytes, 0u);
    EXPECT_EQ(speed_test_result_to_json(*r)["download_mbps"], nullptr);
    EXPECT_EQ(speed_test_result_to_json(*r)["upload_mbps"], nullptr);
    // An error answer is not tried again, so the count stays at one. With status 0 the request
    // never reaches this server.
    if (status != 0) EXPECT_EQ(net.downloads.load(), 1);
  }
}

}  // namespace
}  // namespace zentrix::network
