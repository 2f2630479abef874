// The network panel's two commands through the real dispatcher, against loopback
// stand-ins of the public probe, the cloud endpoint and the speed-test server.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "support/command_call.h"
#include "support/http_server.h"
#include "support/ports.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

using nlohmann::ordered_json;
using test::HttpExchange;
using test::HttpReply;
using test::ScopedEnv;

// Points the three ZENTRIX_NET_* URLs at loopback addresses through scoped environment variables,
// then runs check_network and run_speed_test and checks the JSON that comes back. One test sends
// every URL to a port picked as free, the other serves the probe and the speed test and closes
// just the cloud URL. The variables have to be in place before a command runs, and a failed
// connection must show up as field values inside an ok answer.
std::string closed_network_url() { return "http://127.0.0.1:" + std::to_string(test::free_tcp_port()); }

// EXPECT_TRUE records a mismatch without stopping, so the empty object stands in for text such as
// an error answer, on which the parse would throw.
ordered_json network_json(const std::string& answer) {
  EXPECT_TRUE(answer.starts_with("ok {")) << answer;
  return answer.starts_with("ok {") ? ordered_json::parse(answer.substr(3)) : ordered_json::object();
}

TEST(NetworkCommands, OfflineIsAResult) {
  const std::string closed = closed_network_url();
  ScopedEnv probe("ZENTRIX_NET_PROBE_URL", closed + "/generate_204");
  ScopedEnv cloud("ZENTRIX_NET_CLOUD_URL", closed + "/cloud/");
  ScopedEnv speed("ZENTRIX_NET_SPEED_URL", closed + "/speed/");

  const auto status = network_json(test::command_answer("check_network"));
  EXPECT_EQ(status["connected"], false);
  // Null rather than 0, which would read as a measured latency.
  EXPECT_EQ(status["latency_ms"], nullptr);
  EXPECT_EQ(status["gcp_reachable"], false);
  EXPECT_EQ(status["gcp_latency_ms"], nullptr);
  EXPECT_TRUE(status["checked_at"].get<std::string>().ends_with("Z"));

  const auto speed_result = network_json(test::command_answer("run_speed_test"));
  EXPECT_EQ(speed_result["connected"], false);
  EXPECT_EQ(speed_result["download_mbps"], nullptr);
  EXPECT_EQ(speed_result["upload_mbps"], nullptr);
  EXPECT_EQ(speed_result["download_bytes"], 0);
  EXPECT_EQ(speed_result["upload_bytes"], 0);
  EXPECT_TRUE(speed_result["duration_ms"].is_number_unsigned());
  EXPECT_TRUE(speed_result["tested_at"].get<std::string>().ends_with("Z"));
}

TEST(NetworkCommands, CloudDownWhileTheLineWorks) {
  // Declared before the server, so it outlives the handler that captures it by reference.
  std::atomic<int> transfers{0};
  test::LoopbackHttpServer internet([&](const HttpExchange& ex) {
    const auto path = ex.path();
    if (path == "/generate_204") return HttpReply::text(204, "");
    if (path == "/speed/__down") {
      ++transfers;
      // The body is as long as the request asks: bytes=1000000 yields 1,000,000 characters, and no
      // bytes parameter an empty body.
      return HttpReply::text(200, std::string(std::stoul(ex.query("bytes").value_or("0")), 'x'));
    }
    if (path == "/speed/__up") {
      ++transfers;
      return HttpReply::text(200, "");
    }
    return HttpReply::text(500, "unexpected " + path);
  });
  ScopedEnv probe("ZENTRIX_NET_PROBE_URL", internet.base_url() + "/generate_204");
  ScopedEnv cloud("ZENTRIX_NET_CLOUD_URL", closed_network_url() + "/cloud/");
  ScopedEnv speed("ZENTRIX_NET_SPEED_URL", internet.base_url() + "/speed/");

  const auto status = network_json(test::command_answer("check_network"));
  EXPECT_EQ(status["connected"], true);
  EXPECT_TRUE(status["latency_ms"].is_number_unsigned());
  EXPECT_EQ(status["gcp_reachable"], false);
  EXPECT_EQ(status["gcp_latency_ms"], nullptr);

  const auto result = network_json(test::command_answer("run_speed_test"));
  EXPECT_EQ(result["gcp_reachable"], false);
  EXPECT_EQ(result["download_bytes"], 1'000'000);
  EXPECT_EQ(result["upload_bytes"], 500'000);
  // One download plus one upload; a retry, or a transfer made by check_network, would raise the
  // count.
  EXPECT_EQ(transfers, 2);
}

}  // namespace
}  // namespace zentrix
