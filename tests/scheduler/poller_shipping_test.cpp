#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "scheduler/lan_shipping.h"
#include "scheduler/logger.h"
#include "scheduler/message_poller.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace zentrix::scheduler {
namespace {

using namespace std::chrono_literals;
using messaging::HospitalMessage;
using messaging::MessageType;

// Debug lines of the jobs reach the capture while it lives.
class SchedulerLog {
 public:
  SchedulerLog() : old_(logger()->level()) { logger()->set_level(spdlog::level::debug); }
  ~SchedulerLog() { logger()->set_level(old_); }
  test::LogCapture capture{"daemon::scheduler"};

 private:
  spdlog::level::level_enum old_;
};

// Runs `job` with the manual clock until `cycles` periods of `period` have passed.
void run_cycles(const std::function<void(const daemon::JobContext&)>& job, std::chrono::seconds period, int cycles) {
  test::ManualJobClock clock;
  std::stop_source stop;
  clock.at(period * cycles + period / 2, [&] { stop.request_stop(); });
  job(daemon::JobContext(stop.get_token(), clock));
}

HospitalMessage message(std::string id, bool read, std::string subject = "Subject",
                        MessageType type = MessageType::Info) {
  HospitalMessage m;
  m.id = std::move(id);
  m.read = read;
  m.subject = std::move(subject);
  m.message_type = type;
  return m;
}

TEST(MessagePoller, LogsEachUnreadMessageOncePerRun) {
  SchedulerLog log;
  // What the inbox holds at each fetch: m1 unread, then read, then unread again; m2
  // arrives in the second cycle; its subject carries a line break from the cloud.
  const std::vector<std::vector<HospitalMessage>> inbox = {
      {message("m1", false, "Key rotated", MessageType::SaKey)},
      {message("m2", false, "Forged\nMessage poller: new message [x] Info — y"), message("m1", true)},
      {message("m2", false), message("m1", false)},
  };
  std::vector<std::uint32_t> limits;
  MessagePollerSources sources{
      [] { return Result<config::ZentrixConfig>(config::ZentrixConfig{.hospital_code = "H1"}); },
      [&](std::uint32_t limit) -> Result<std::vector<HospitalMessage>> {
        limits.push_back(limit);
        return inbox.at(std::min(limits.size(), inbox.size()) - 1);
      }};
  run_cycles([&](const auto& ctx) { message_poller_loop(ctx, sources); }, 60s, 3);

  EXPECT_EQ(limits, (std::vector<std::uint32_t>{50, 50, 50}));
  std::vector<std::string> news;
  for (const auto& l : log.capture.lines()) {
    if (l.starts_with("Message poller: new message")) news.push_back(l);
  }
  EXPECT_EQ(news, (std::vector<std::string>{
                      "Message poller: new message [m1] SaKey — Key rotated",
                      "Message poller: new message [m2] Info — Forged\\nMessage poller: new message [x] Info — y"}));
  EXPECT_EQ(log.capture.count_starting("Message poller: 2 messages total, 1 unread"), 1u);
  EXPECT_EQ(log.capture.count_starting("Message poller: 2 messages total, 2 unread"), 1u);
}

TEST(MessagePoller, NoHospitalCodeNoRequestAndFailuresSkipTheCycle) {
  SchedulerLog log;
  int fetches = 0;
  int cycle = 0;
  MessagePollerSources sources{[&]() -> Result<config::ZentrixConfig> {
                                 ++cycle;
                                 if (cycle == 1) return config::ZentrixConfig{};  // no code yet
                                 if (cycle == 2) return fail(AppError::invalid_config("bad toml"));
                                 return config::ZentrixConfig{.hospital_code = "H1"};
                               },
                               [&](std::uint32_t) -> Result<std::vector<HospitalMessage>> {
                                 ++fetches;
                                 return fail(AppError::firestore_connection("offline"));
                               }};
  run_cycles([&](const auto& ctx) { message_poller_loop(ctx, sources); }, 60s, 3);
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(log.capture.count_starting("Message poller: failed to load config: "), 1u);
  EXPECT_EQ(log.capture.count_starting("Message poller: failed to fetch messages: "), 1u);
}

TEST(LanShipping, ShipsOncePerPeriodOnlyWhenWantedAndReadsTheSettingsEachTime) {
  SchedulerLog log;
  std::vector<config::LanConfig> settings = {
      {.enabled = true, .path = "", .binlog_enabled = true},
      {.enabled = true, .path = "/mnt/share", .binlog_enabled = false},
      {.enabled = true, .path = "/mnt/share", .binlog_enabled = true},
      {.enabled = true, .path = "/mnt/share", .binlog_enabled = true},
      {.enabled = true, .path = "/mnt/share", .binlog_enabled = true},
  };
  std::size_t cycle = 0;
  int ships = 0;
  LanShippingSources sources{[&]() -> Result<config::ZentrixConfig> {
                               config::ZentrixConfig c;
                               c.lan = settings.at(cycle++);
                               return c;
                             },
                             [&]() -> Result<backup::BinlogShipResult> {
                               ++ships;
                               if (ships == 1) return backup::BinlogShipResult{2, 2048, 1, {}};
                               if (ships == 2) return backup::BinlogShipResult{};  // nothing new
                               return fail(AppError::io("share gone"));
                             }};
  run_cycles([&](const auto& ctx) { lan_binlog_shipping_loop(ctx, 0, sources); }, std::chrono::hours(1), 5);

  EXPECT_EQ(ships, 3);
  EXPECT_EQ(log.capture.count_starting("LAN binlog shipping loop started: every 1h"), 1u);
  EXPECT_EQ(log.capture.count_starting("LAN binlog shipping: disabled, skipping"), 2u);
  EXPECT_EQ(log.capture.count_starting("LAN binlog shipping: shipped 2 files (2048 bytes) in 1s"), 1u);
  EXPECT_EQ(log.capture.count_starting("LAN binlog shipping: shipped"), 1u);
  EXPECT_EQ(log.capture.count_starting("LAN binlog shipping: failed: "), 1u);
}

}  // namespace
}  // namespace zentrix::scheduler
