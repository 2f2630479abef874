// The command listener against the loopback cloud: which pending commands run, in what
// order, what is written back, and what happens when a write fails or another poller
// takes a command first.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backup/history.h"
#include "base/time_text.h"
#include "cloud_commands/command_journal.h"
#include "cloud_commands/listener.h"
#include "config/store.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_env.h"

namespace zentrix::cloud_commands {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::string ago(std::chrono::seconds age) {
  return base::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - age),
                              base::TimeSuffix::Z);
}

Json text(const std::string& s) { return Json{{"stringValue", s}}; }

class CommandListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.install_key("H1"));
    endpoints_ = cloud_.endpoints();
  }

  void put(const std::string& id, Json fields) {
    if (!fields.contains("status")) fields["status"] = text("pending");
    cloud_.put_document("hospital/H1/commands/" + id, std::move(fields));
  }
  // A fresh command of an unknown type: it runs (and fails) without touching a service.
  void put_fresh(const std::string& id, std::chrono::seconds age = 60s) {
    put(id, {{"type", text("noop-" + id)}, {"created_at", text(ago(age))}});
  }
  Json fields(const std::string& id) const { return *cloud_.document_fields("hospital/H1/commands/" + id); }
  std::string field_text(const std::string& id, const std::string& name) const {
    const auto f = fields(id);
    return f.contains(name) ? f[name].value("stringValue", "") : "";
  }
  // The ids of the commands PATCHed with each status, in request order.
  std::vector<std::string> patches(const std::string& needle = "") const {
    std::vector<std::string> ids;
    for (const auto& r : cloud_.requests()) {
      if (r.method != "PATCH" || r.target.find(needle) == std::string::npos) continue;
      const auto path = r.path();
      ids.push_back(path.substr(path.rfind('/') + 1));
    }
    return ids;
  }
  void poll() { listener_.poll(ctx_); }

  test::TempBaseDir base_;
  test::ScopedEnv docker_{"DOCKER_HOST", "unix://" + (base_.path() / "no-docker.sock").string()};
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
  test::ManualJobClock clock_;
  std::stop_source stop_;
  daemon::JobContext ctx_{stop_.get_token(), clock_};
  CommandListener listener_;
};

TEST_F(CommandListenerTest, AgeTypeAndParamsDecideWhatRuns) {
  put("fresh", {{"type", text("reboot")}, {"created_at", text(ago(4min))}});
  put("old", {{"type", text("reboot")}, {"created_at", text(ago(6min))}});
  put("garbage", {{"type", text("reboot")}, {"created_at", text("yesterday")}});
  put("far_ahead", {{"type", text("reboot")}, {"created_at", text("2300-01-01T00:00:00Z")}});
  put("stamped", {{"type", text("reboot")}, {"created_at", Json{{"timestampValue", ago(4min)}}}});
  put("old_untyped", {{"created_at", text(ago(6min))}});
  put("untyped", {{"created_at", text(ago(1min))}, {"type", Json{{"integerValue", "3"}}}});
  put("no_params", {{"type", text("restart_service")}, {"created_at", text(ago(1min))}});
  put("done", {{"type", text("reboot")}, {"created_at", text(ago(1min))}, {"status", text("completed")}});
  put("undated", {{"type", text("reboot")}});
  put("params_text", {{"type", text("trigger_backup")}, {"created_at", text(ago(1min))}, {"params", text("full")}});
  put("params_list", {{"type", text("trigger_backup")},
                      {"created_at", text(ago(1min))},
                      {"params", Json{{"arrayValue", {{"values", Json::array()}}}}}});
  test::LogCapture log("daemon::scheduler");
  poll();

  const struct {
    const char* id;
    const char* status;
    const char* result;
    const char* error;
  } expected[] = {
      {"fresh", "failed", "", "Unknown command type: reboot"},
      {"old", "failed", "", "Command expired (older than 5 minutes)"},
      {"garbage", "failed", "", "Command rejected: created_at is missing or is not an RFC 3339 time"},
      {"far_ahead", "failed", "", "Command rejected: created_at is more than 5 minutes ahead of this server's clock"},
      {"stamped", "failed", "", "Unknown command type: reboot"},
      {"old_untyped", "failed", "", "Command expired (older than 5 minutes)"},
      {"untyped", "failed", "", "Malformed command: missing 'type' field"},
      {"no_params", "failed", "", "Missing required param: service_name"},
      {"done", "completed", "", ""},
      {"undated", "failed", "", "Command rejected: created_at is missing or is not an RFC 3339 time"},
      {"params_text", "failed", "", "Malformed command: 'params' is not a map"},
      {"params_list", "failed", "", "Malformed command: 'params' is not a map"},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(field_text(e.id, "status"), e.status) << e.id;
    EXPECT_EQ(field_text(e.id, "error"), e.error) << e.id;
    if (std::string(e.status) != "completed") {
      EXPECT_TRUE(fields(e.id).contains("executed_at")) << e.id;
    }
  }
  EXPECT_FALSE(fields("done").contains("executed_at"));
  // Only the commands that ran were marked "executing" first (and written twice).
  const auto all = patches();
  for (const char* ran : {"fresh", "stamped", "no_params"}) EXPECT_EQ(std::count(all.begin(), all.end(), ran), 2) << ran;
  for (const char* turned : {"old", "garbage", "far_ahead", "old_untyped", "untyped", "undated", "params_text", "params_list"}) {
    EXPECT_EQ(std::count(all.begin(), all.end(), turned), 1) << turned;
  }
  EXPECT_EQ(log.count_starting("Command listener: command old expired, marking as failed"), 1u);
  EXPECT_EQ(log.count_starting("Command listener: command garbage has no readable created_at, marking as failed"), 1u);
  EXPECT_EQ(log.count_starting("Command listener: command far_ahead is dated ahead of this server's clock"), 1u);
  EXPECT_EQ(log.count_starting("Command listener: executing fresh (type=reboot)"), 1u);
  EXPECT_EQ(log.count_starting("Command listener: fresh failed — Unknown command type: reboot"), 1u);
}

// A command that cannot be recorded before it runs is not run, and says why at once
// rather than staying pending until it expires.
TEST_F(CommandListenerTest, ACommandThatCannotBeRecordedIsReportedFailed) {
  std::filesystem::create_directories(command_journal_path());
  put_fresh("c1");
  poll();
  EXPECT_EQ(field_text("c1", "status"), "failed");
  EXPECT_TRUE(field_text("c1", "error").starts_with("Command not run: cannot record it in " +
                                                    command_journal_path().string() + ": "))
      << field_text("c1", "error");
  EXPECT_EQ(patches("commands/c1").size(), 1u) << "never taken up";
}

TEST_F(CommandListenerTest, CommandsRunOneAfterAnotherOldestFirst) {
  put_fresh("c_b", 120s);
  put_fresh("c_c", 60s);
  put_fresh("c_a", 180s);
  poll();
  // take-up, outcome; take-up, outcome; ...
  EXPECT_EQ(patches(), (std::vector<std::string>{"c_a", "c_a", "c_b", "c_b", "c_c", "c_c"}));
  EXPECT_EQ(field_text("c_b", "error"), "Unknown command type: noop-c_b");
}

TEST_F(CommandListenerTest, ACommandTakenElsewhereMeanwhileIsNotRun) {
  put_fresh("c1");
  // Our take-up waits at the cloud while the other poller's write lands first.
  cloud_.inject(test::CloudFault::hang("PATCH", "commands/c1", 2s));
  std::jthread poller([&] { poll(); });
  ASSERT_TRUE(test::wait_until([&] { return !patches("commands/c1").empty(); }, 60s));
  put("c1", {{"type", text("noop-c1")}, {"created_at", text(ago(60s))}, {"status", text("executing")}});
  poller.join();
  EXPECT_EQ(field_text("c1", "status"), "executing");
  EXPECT_FALSE(fields("c1").contains("error"));
  EXPECT_EQ(patches("commands/c1").size(), 1u);

  // The same holds for an expiry: an old command another poller took stays its.
  put("c2", {{"type", text("noop")}, {"created_at", text(ago(10min))}});
  cloud_.inject(test::CloudFault::hang("PATCH", "commands/c2", 2s));
  std::jthread second([&] { poll(); });
  ASSERT_TRUE(test::wait_until([&] { return !patches("commands/c2").empty(); }, 60s));
  put("c2", {{"type", text("noop")}, {"created_at", text(ago(10min))}, {"status", text("executing")}});
  second.join();
  EXPECT_EQ(field_text("c2", "status"), "executing");
  EXPECT_FALSE(fields("c2").contains("error"));
}

TEST_F(CommandListenerTest, AFailedOutcomeWriteLandsAtALaterPoll) {
  put_fresh("c1");
  // The take-up passes; the outcome's write fails once.
  auto fault = test::CloudFault::fail("PATCH", "commands/c1", 503);
  fault.after = 1;
  cloud_.inject(fault);
  test::LogCapture log("daemon::scheduler");
  poll();
  EXPECT_EQ(field_text("c1", "status"), "executing");
  EXPECT_EQ(listener_.unwritten().size(), 1u);
  EXPECT_EQ(log.count_starting("Command listener: failed to write result for c1: "), 1u);

  poll();
  EXPECT_EQ(field_text("c1", "status"), "failed");
  EXPECT_EQ(field_text("c1", "error"), "Unknown command type: noop-c1");
  EXPECT_TRUE(listener_.unwritten().empty());
  // Taken up once, run once: three PATCHes (take-up, failed write, written outcome).
  EXPECT_EQ(patches("commands/c1").size(), 3u);
  std::size_t take_ups = 0;
  for (const auto& r : cloud_.requests_to("commands/c1")) take_ups += r.target.find("currentDocument") != std::string::npos;
  EXPECT_EQ(take_ups, 1u);

  // An outcome the cloud refuses as such is not sent again: a short failure that any
  // record takes stands in for it, so the command does not show "executing" for good.
  put_fresh("c2");
  auto refused = test::CloudFault::fail("PATCH", "commands/c2", 400);
  refused.after = 1;
  cloud_.inject(refused);
  poll();
  EXPECT_TRUE(listener_.unwritten().empty());
  poll();
  EXPECT_EQ(patches("commands/c2").size(), 3u);
  EXPECT_EQ(field_text("c2", "status"), "failed");
  EXPECT_EQ(field_text("c2", "error"),
            "The command failed but its error (29 bytes) could not be stored in the command's record");

  // Refused again, the short failure is not sent a third time either.
  put_fresh("c3");
  auto refused_twice = test::CloudFault::fail("PATCH", "commands/c3", 400);
  refused_twice.after = 1;
  refused_twice.times = 2;
  cloud_.inject(refused_twice);
  poll();
  poll();
  EXPECT_TRUE(listener_.unwritten().empty());
  EXPECT_EQ(patches("commands/c3").size(), 3u);
}

// The cloud lists one command twice in one answer, and the write of its outcome fails:
// the second listing does not take it up again, and the outcome lands at the next poll.
TEST_F(CommandListenerTest, ACommandListedTwiceKeepsItsUnwrittenOutcome) {
  put_fresh("c1");
  const std::string name = cloud_.documents_root() + "/hospital/H1/commands/c1";
  const Json document{{"name", name},
                      {"fields", fields("c1")},
                      {"updateTime", *cloud_.document_update_time("hospital/H1/commands/c1")}};
  const Json listed = Json::array({Json{{"document", document}}, Json{{"document", document}}});
  cloud_.inject(test::CloudFault::fail("POST", ":runQuery", 200, listed.dump()));
  auto outcome_fails = test::CloudFault::fail("PATCH", "commands/c1", 503);
  outcome_fails.after = 1;
  cloud_.inject(outcome_fails);
  test::LogCapture log("daemon::scheduler");
  poll();
  EXPECT_EQ(log.count_starting("Command listener: executing c1"), 1u);
  EXPECT_EQ(field_text("c1", "status"), "executing");
  ASSERT_EQ(listener_.unwritten().size(), 1u);
  EXPECT_EQ(listener_.unwritten().front().outcome->message, "Unknown command type: noop-c1");

  poll();
  EXPECT_EQ(field_text("c1", "status"), "failed");
  EXPECT_EQ(field_text("c1", "error"), "Unknown command type: noop-c1");
  EXPECT_TRUE(load_command_journal().empty());
  EXPECT_EQ(log.count_starting("Command listener: executing c1"), 1u);
}

// The answer to a take-up is lost: cut off after the write landed, or a refusal that
// kept the command pending. The next poll settles the first without running it and runs
// the second.
TEST_F(CommandListenerTest, ATakeUpWhoseAnswerWasLostIsSettledAtTheNextPoll) {
  put_fresh("landed");
  put_fresh("refused");
  cloud_.inject(test::CloudFault::cut("PATCH", "commands/landed", 10));
  cloud_.inject(test::CloudFault::fail("PATCH", "commands/refused", 503));
  test::LogCapture log("daemon::scheduler");
  poll();
  EXPECT_EQ(field_text("landed", "status"), "executing");
  EXPECT_EQ(field_text("refused", "status"), "pending");
  EXPECT_EQ(log.count_starting("Command listener: executing "), 0u);

  poll();
  EXPECT_EQ(field_text("landed", "status"), "failed");
  EXPECT_EQ(field_text("landed", "error"), kTakeUpLost);
  EXPECT_EQ(log.count_starting("Command listener: executing landed"), 0u);
  EXPECT_EQ(field_text("refused", "status"), "failed");
  EXPECT_EQ(field_text("refused", "error"), "Unknown command type: noop-refused");
  EXPECT_TRUE(load_command_journal().empty());
  poll();
  EXPECT_EQ(patches("commands/landed").size(), 2u);
}

// A command this server took up whose run ended with its process (a kill, a crash): its
// outcome is what the local record says, else it failed as interrupted. A command that
// another poller holds, or that is pending again, is not touched.
TEST_F(CommandListenerTest, ARunThatEndedWithItsProcessIsSettledFromTheLocalRecord) {
  const std::string taken = ago(30s);
  const auto after = *base::parse_rfc3339(ago(20s));
  backup::BackupRecord done{.id = "H1-done", .status = backup::BackupStatus::Completed, .size_mb = 5, .created_at = after};
  backup::BackupRecord partial{.id = "H1-part", .type = backup::BackupType::Partial,
                               .status = backup::BackupStatus::Failed, .created_at = after,
                               .error = "interrupted"};
  backup::BackupRecord older{.id = "H1-old", .status = backup::BackupStatus::Completed, .size_mb = 9,
                             .created_at = *base::parse_rfc3339(ago(1h))};
  struct Case {
    const char* id;
    const char* type;
    Json params;
    std::vector<backup::BackupRecord> history;
    bool ours;  // the command shows this server's take-up
    const char* status;
    std::string text;
  } cases[] = {
      {"full", "trigger_backup", Json::object(), {older, done}, true, "completed",
       "Backup completed: id=H1-done, size=5MB (read from this server's backup history: the daemon stopped before it "
       "could report)"},
      {"partial", "trigger_backup", {{"backup_type", text("partial")}}, {done, partial}, true, "failed",
       "Backup failed: interrupted"},
      {"unrecorded", "trigger_backup", Json::object(), {older}, true, "failed", std::string(kInterrupted)},
      {"restart", "restart_all", Json::object(), {done}, true, "failed", std::string(kInterrupted)},
      {"elsewhere", "trigger_backup", Json::object(), {done}, false, "executing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(backup::save_backup_history(c.history));
    put(c.id, {{"type", text(c.type)},
               {"created_at", text(ago(40s))},
               {"status", text("executing")},
               {"executed_at", Json{{"timestampValue", c.ours ? taken : ago(25s)}}}});
    // Recorded by a process that is gone: this one's pid with another start time.
    JournalEntry entry = entry_run_here("H1", c.id, c.type, c.params, taken);
    entry.pid_start_ns += 1;
    ASSERT_TRUE(change_command_journal([&](std::vector<JournalEntry>& entries) {
      entries.push_back(entry);
      return true;
    }));
    poll();
    EXPECT_EQ(field_text(c.id, "status"), c.status);
    EXPECT_EQ(field_text(c.id, c.status == std::string("completed") ? "result" : "error"), c.text);
    EXPECT_TRUE(load_command_journal().empty());
  }

  // A run still going on in a live process is left to it.
  put("live", {{"type", text("trigger_backup")}, {"created_at", text(ago(40s))}, {"status", text("executing")},
               {"executed_at", Json{{"timestampValue", taken}}}});
  ASSERT_TRUE(change_command_journal([&](std::vector<JournalEntry>& entries) {
    entries.push_back(entry_run_here("H1", "live", "trigger_backup", Json::object(), taken));
    return true;
  }));
  poll();
  EXPECT_EQ(field_text("live", "status"), "executing");
  EXPECT_EQ(load_command_journal().size(), 1u);
}

// A command whose id no request may name is said once and left alone, not tried at
// every poll; one dated far ahead of this server's clock is refused, not kept runnable.
TEST_F(CommandListenerTest, UnaddressableAndFutureCommandsAreSettledOnce) {
  put_fresh("bad.id");
  put("ahead", {{"type", text("noop-ahead")}, {"created_at", text(ago(-1h))}});
  put("skewed", {{"type", text("noop-skewed")}, {"created_at", text(ago(-2min))}});
  test::LogCapture log("daemon::scheduler");
  for (int i = 0; i < 3; ++i) poll();
  EXPECT_TRUE(cloud_.requests_to("commands/bad.id").empty());
  EXPECT_EQ(field_text("bad.id", "status"), "pending");
  EXPECT_EQ(log.count_starting("Command listener: command bad.id has an id outside letters, digits"), 1u);

  EXPECT_EQ(field_text("ahead", "status"), "failed");
  EXPECT_EQ(field_text("ahead", "error"), "Command rejected: created_at is more than 5 minutes ahead of this server's clock");
  EXPECT_EQ(log.count_starting("Command listener: executing ahead"), 0u);
  // A console clock a little ahead is no reason to refuse.
  EXPECT_EQ(field_text("skewed", "status"), "failed");
  EXPECT_EQ(field_text("skewed", "error"), "Unknown command type: noop-skewed");
}

TEST_F(CommandListenerTest, NoHospitalCodeNoRequest) {
  test::change_config([](config::ZentrixConfig& c) { c.hospital_code.clear(); });
  put_fresh("c1");
  cloud_.clear_requests();
  test::LogCapture log("daemon::scheduler");
  poll();
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(field_text("c1", "status"), "pending");
}

TEST_F(CommandListenerTest, CloudTextsReachTheLogEscaped) {
  put("c1", {{"type", text("noop\nINFO forged line\x1b[2J")}, {"created_at", text(ago(60s))}});
  test::LogCapture log("daemon::scheduler");
  poll();
  EXPECT_EQ(log.count_starting("Command listener: executing c1 (type=noop\\nINFO forged line\\x1b[2J)"), 1u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// The loop's first poll comes one period after its start, and later polls follow at
// each period.
TEST_F(CommandListenerTest, TheLoopPollsEveryTenSecondsAfterTheFirstPeriod) {
  put_fresh("c1");
  bool seen_before_first_period = false;
  clock_.at(9s, [&] { seen_before_first_period = field_text("c1", "status") != "pending"; });
  clock_.at(25s, [&] { put_fresh("c2"); });
  clock_.at(35s, [&] { stop_.request_stop(); });
  command_listener_loop(ctx_);
  EXPECT_FALSE(seen_before_first_period);
  EXPECT_EQ(field_text("c1", "status"), "failed");
  EXPECT_EQ(field_text("c2", "status"), "failed");
}

}  // namespace
}  // namespace zentrix::cloud_commands
