/*
 * Probes containers over real loopback connections and checks how the outcome is merged into a
 * service row. A ProbeJob names the container, the health path, the port to probe and the
 * service's host port; run_container_probe turns it into a result, or into nothing when neither
 * port answers. apply_probe then weighs that result against the health the container engine
 * reported. The servers here play the actuator and the service port, and a free port stands for
 * one that is silent.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "services/listing.h"
#include "support/ports.h"
#include "support/http_server.h"

namespace zentrix::services {
namespace {

TEST(ContainerProbe, AnswersFallbackAndSilence) {
  // One server covers two kinds of answer: an actuator that returns 200 but reports a bad status
  // in its body, and a plain page that fails with 503.
  test::LoopbackHttpServer actuator([](const test::HttpExchange& ex) {
    if (ex.path() == "/actuator/health") return test::HttpReply::json(200, R"({"status":"OUT_OF_SERVICE"})");
    if (ex.path() == "/") return test::HttpReply::text(503, "busy");
    return test::HttpReply::text(404, "");
  });
  // Something that accepts connections and is not the actuator: the "service port".
  test::LoopbackHttpServer service([](const test::HttpExchange&) { return test::HttpReply::text(200, "hi"); });
  const std::uint16_t dead = test::free_tcp_port();

  // The HTTP code is 200, so Unhealthy can only come from the status text in the body, which is
  // also quoted in the detail.
  auto down = run_container_probe({"c", "/actuator/health", actuator.port(), service.port()});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->health, ServiceHealth::Unhealthy);
  EXPECT_EQ(down->detail, fmt::format("Actuator on :{} reports OUT_OF_SERVICE. Check the service log.", actuator.port()));
  EXPECT_EQ(down->container_name, "c");

  // The path "/" is not an actuator path, so the 503 alone makes it unhealthy, and there is no
  // status text to explain in the detail.
  auto busy = run_container_probe({"ui", "/", actuator.port(), actuator.port()});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->health, ServiceHealth::Unhealthy);
  EXPECT_EQ(busy->detail, std::nullopt);

  // The actuator does not answer, the service port does: health unknown, with the reason.
  auto silent = run_container_probe({"c", "/actuator/health", dead, service.port()});
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->health, std::nullopt);
  EXPECT_EQ(silent->detail, fmt::format("Running on :{}, but its actuator on :{} doesn't answer: health unknown.",
                                        service.port(), dead));
  // No probe port at all gives a different reason from a port that stays silent: the first is a
  // matter of how the container was published, the second of the service itself.
  auto unpublished = run_container_probe({"c", "/actuator/health", std::nullopt, service.port()});
  ASSERT_TRUE(unpublished);
  EXPECT_EQ(unpublished->detail,
            fmt::format("Running on :{}; its actuator port isn't published: health unknown.", service.port()));

  // Nothing answers at all: no result, the row stays as built.
  EXPECT_FALSE(run_container_probe({"c", "/actuator/health", dead, dead}));
  EXPECT_FALSE(run_container_probe({"ui", "/", dead, dead}));
}

// The probe's answer beside the engine's own healthcheck: the engine's "unhealthy" stays
// unless the service's actuator itself says UP; a probe that could not tell only adds why.
TEST(ContainerProbe, TheEnginesUnhealthyIsNeverReplacedByAWeakerAnswer) {
  // The same server says UP on the actuator path and 500 on "/", so the path in the job decides
  // which answer a case gets.
  test::LoopbackHttpServer up([](const test::HttpExchange& ex) {
    if (ex.path() == "/actuator/health") return test::HttpReply::json(200, R"({"status":"UP"})");
    return test::HttpReply::text(500, "oops");
  });
  test::LoopbackHttpServer service([](const test::HttpExchange&) { return test::HttpReply::text(200, "hi"); });
  const std::uint16_t dead = test::free_tcp_port();
  const std::string silent_words =
      fmt::format("Running on :{}, but its actuator on :{} doesn't answer: health unknown.", service.port(), dead);
  // The engine field is the row's health before the probe is applied; health and detail are what
  // the row must hold afterwards.
  struct Case {
    const char* what;
    std::optional<ServiceHealth> engine;
    ProbeJob job;
    std::optional<ServiceHealth> health;
    std::optional<std::string> detail;
  };
  // A silent actuator treats the engine's two verdicts differently. Unhealthy stays and gains the
  // reason after the engine's sentence, while Healthy is withdrawn to unknown with the reason
  // alone. An actuator that says UP replaces Unhealthy and leaves no detail.
  const Case cases[] = {
      {"unhealthy, actuator silent, port answers", ServiceHealth::Unhealthy, {"c", "/actuator/health", dead, service.port()},
       ServiceHealth::Unhealthy, "The container engine's healthcheck reports it unhealthy. " + silent_words},
      {"unhealthy, a plain endpoint answers 500", ServiceHealth::Unhealthy, {"c", "/", up.port(), up.port()},
       ServiceHealth::Unhealthy, "The container engine's healthcheck reports it unhealthy."},
      {"unhealthy, its actuator says UP", ServiceHealth::Unhealthy, {"c", "/actuator/health", up.port(), up.port()},
       ServiceHealth::Healthy, std::nullopt},
      {"healthy, actuator silent", ServiceHealth::Healthy, {"c", "/actuator/health", dead, service.port()},
       std::nullopt, silent_words},
      {"no healthcheck, actuator UP", std::nullopt, {"c", "/actuator/health", up.port(), up.port()},
       ServiceHealth::Healthy, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceInfo row{.name = "zelv-orv", .container_name = "c", .status = ServiceStatus::Running, .health = c.engine};
    const auto probe = run_container_probe(c.job);
    ASSERT_TRUE(probe);
    apply_probe(row, *probe);
    EXPECT_EQ(row.health, c.health);
    EXPECT_EQ(row.detail, c.detail);
    // The response time is filled in even when the actuator was silent and only the service port
    // answered.
    EXPECT_TRUE(row.health_response_ms);
  }
}

}  // namespace
}  // namespace zentrix::services
