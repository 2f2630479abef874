// The host's database started, stopped and restarted as an operator asks for it: the
// command line, the page and the cloud's commands each say what the database did (its
// configured address answers, or stops answering), not what its service manager said, and
// the mark that keeps a database stopped by hand follows the request the manager took.

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <future>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cloud_commands/executor.h"
#include "config/change_outcome.h"
#include "config/store.h"
#include "infra/infra.h"
#include "os/environment.h"
#include "os/file.h"
#include "services/control.h"
#include "support/command_call.h"
#include "support/mariadb_server.h"
#include "support/ports.h"
#include "support/program_run.h"
#include "support/test_env.h"

namespace zentrix::services {
namespace {

namespace fs = std::filesystem;
using Answer = std::expected<std::string, std::string>;
using namespace std::chrono_literals;

// The host's service tools: the arguments of each call are recorded, and whether the
// database was marked as stopped by hand when it was asked; the exit status is FAKE_EXIT's
// (0 when unset); the database itself is left as it is.
struct ServiceToolRecorder {
  test::TempDir dir;
  fs::path calls = dir / "calls";
  fs::path mark_when_asked = dir / "mark-when-asked";
  ServiceToolRecorder() {
    for (const char* tool : {"service", "systemctl"}) {
      test::write_text(dir / tool, "#!/bin/sh\necho \"$*\" >> '" + calls.string() +
                                       "'\ncase \"$*\" in *status*|is-active*) ;; *) cat "
                                       "\"$ZENTRIX_BASE_DIR/stopped-services.json\" > '" +
                                       mark_when_asked.string() + "' ;; esac\nexit \"${FAKE_EXIT:-0}\"\n");
      chmod((dir / tool).c_str(), 0755);
    }
  }
  [[nodiscard]] std::string path_value() const { return dir.path().string() + ":" + os::env_or("PATH"); }
  // The starts, stops and restarts asked for (the listing's state queries left out).
  [[nodiscard]] std::string recorded() const {
    const std::string all = fs::exists(calls) ? test::read_text(calls) : std::string();
    std::string out;
    for (const auto line : base::split_lines(all)) {
      if (!line.ends_with(" status") && !line.starts_with("is-active ")) out += std::string(line) + "\n";
    }
    return out;
  }
};

TEST(InfraRequest, EveryFaceSaysWhatTheDatabaseDidAndTheMarkFollowsTheRequest) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  const auto service = infra::find_mysql_service_name();
  ZENTRIX_REQUIRE_HOST(service.has_value(), "no MySQL or MariaDB service on this host");
  test::TempBaseDir base;
  const std::string no_engine = "unix://" + (base.path() / "no-engine.sock").string();
  test::ScopedEnv docker("DOCKER_HOST", no_engine);
  ServiceToolRecorder tools;
  test::ScopedEnv path("PATH", tools.path_value());
  test::ScopedEnv wait(std::string(kDatabaseWaitEnv), "1");
  const auto server = test::MariaDbServer::start(false, false);
  ASSERT_TRUE(server);
  const std::uint16_t closed = test::free_tcp_port();

  struct Case {
    std::string what, host;
    std::uint16_t port;
    std::string action;
    const char* exit;  // the service manager's
    bool marked_before;
    Answer answer;
    bool marked_after;
    bool called;
  };
  const std::string up = fmt::format("port {}", server->port());
  const std::string down = fmt::format("127.0.0.2:{}", closed);
  const Case cases[] = {
      {"a start of a database that answers", "127.0.0.1", server->port(), "start", "0", true,
       fmt::format("Database start requested for service '{}'; the database answers on {}.", *service, up), false,
       true},
      {"a stop taken but the database still answers", "127.0.0.1", server->port(), "stop", "0", false,
       std::unexpected(fmt::format("Database stop was requested for service '{}', but the database still answers on "
                                   "{} after 1 s.",
                                   *service, up)),
       true, true},
      {"a start taken but nothing answers", "127.0.0.2", closed, "start", "0", true,
       std::unexpected(fmt::format("Database start was requested for service '{}', but the database does not answer "
                                   "on {} after 1 s.",
                                   *service, down)),
       false, true},
      {"a restart taken but nothing answers", "127.0.0.2", closed, "restart", "0", true,
       std::unexpected(fmt::format("Database restart was requested for service '{}', but the database does not "
                                   "answer on {} after 1 s.",
                                   *service, down)),
       false, true},
      {"a stop that went down", "127.0.0.2", closed, "stop", "0", false,
       fmt::format("Database stop requested for service '{}'; the database no longer answers on {}.", *service, down),
       true, true},
      // Marked while it was asked, and taken back.
      {"a stop the service manager refused", "127.0.0.1", server->port(), "stop", "1", false,
       std::unexpected(std::string("Database stop was cancelled or failed (needs administrator).")), false, true},
      {"a database on another machine", "192.0.2.1", server->port(), "stop", "0", false,
       std::unexpected(fmt::format("The database on 192.0.2.1:{} runs on another machine: it is started and stopped "
                                   "there, not through this machine's service manager. It does not answer.",
                                   server->port())),
       false, false},
  };

  // Each face's answer, as (succeeded, text): the operation itself, the command line, the
  // page's command and the cloud's command.
  using Face = std::function<Answer(const Case&)>;
  const std::vector<std::pair<std::string, Face>> faces = {
      {"operation", [](const Case& c) { return request_infra_action("Database", c.action); }},
      {"command line",
       [&](const Case& c) -> Answer {
         const auto run = test::run_zentrix({c.action, "Database"}, {{"ZENTRIX_BASE_DIR", base.path().string()},
                                                                    {"DOCKER_HOST", no_engine},
                                                                    {"PATH", tools.path_value()},
                                                                    {"FAKE_EXIT", c.exit},
                                                                    {std::string(kDatabaseWaitEnv), "1"}});
         const std::string progress = c.action == "stop" ? "Stopping" : c.action == "start" ? "Starting" : "Restarting";
         if (run.exit_code == 0 && run.out == "  " + progress + " Database... OK\n" && run.err.empty()) {
           return c.answer.value_or("");  // the command line says OK, not the text
         }
         EXPECT_EQ(run.exit_code, 1);
         EXPECT_EQ(run.out, "  " + progress + " Database... FAILED\n");
         if (!run.err.starts_with("  ") || !run.err.ends_with("\n")) return std::unexpected(run.err);
         return std::unexpected(run.err.substr(2, run.err.size() - 3));
       }},
      {"page",
       [](const Case& c) -> Answer {
         const auto answer = test::command_answer(
             "control_infra_service", nlohmann::json{{"name", "Database"}, {"action", c.action}}.dump());
         const auto text = nlohmann::json::parse(answer.substr(answer.find(' ') + 1), nullptr, false);
         if (!text.is_string()) return std::unexpected(answer);
         if (answer.starts_with("ok ")) return text.get<std::string>();
         return std::unexpected(text.get<std::string>());
       }},
      {"cloud",
       [](const Case& c) -> Answer {
         const auto config = config::load_config();
         if (!config) return std::unexpected(config.error().to_string());
         firestore::FieldMap params = firestore::FieldMap::object();
         params["service_name"] = firestore::string_value("Database");
         const auto out = cloud_commands::execute_cloud_command(*config, c.action + "_service", params);
         const std::string participle = c.action == "stop" ? "stopped" : c.action + "ed";
         if (out.success && out.message == "Service 'Database' " + participle + " successfully") {
           return c.answer.value_or("");
         }
         const std::string failed = "Failed to " + c.action + " 'Database': ";
         if (out.success || !out.message.starts_with(failed)) return std::unexpected(out.message);
         return std::unexpected(out.message.substr(failed.size()));
       }},
  };

  for (const auto& c : cases) {
    test::change_config([&](config::ZentrixConfig& config) {
      config.mysql_host = c.host;
      config.mysql_port = c.port;
    });
    test::ScopedEnv exit_code("FAKE_EXIT", c.exit);
    for (const auto& [face, answer_of] : faces) {
      SCOPED_TRACE(c.what + ", " + face);
      if (c.marked_before) {
        ASSERT_TRUE(mark_manually_stopped("Database"));
      } else {
        ASSERT_TRUE(clear_manual_stop("Database"));
      }
      fs::remove(tools.calls);
      fs::remove(tools.mark_when_asked);
      fs::remove(base.path() / "last-changes.json");
      EXPECT_EQ(answer_of(c), c.answer);
      // A start or restart is kept as the last start, as every operator's start is; a stop is not.
      const auto outcomes = config::read_change_outcomes();
      if (c.action == "stop") {
        EXPECT_TRUE(outcomes.empty());
      } else {
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].kind, "start");
        EXPECT_EQ(outcomes[0].subject, c.action == "restart" ? "Database (restart)" : "Database");
        EXPECT_EQ(outcomes[0].state, c.answer ? config::ChangeState::Done : config::ChangeState::Failed);
        EXPECT_EQ(outcomes[0].detail, c.answer ? c.action + "ed" : c.answer.error());
      }
      EXPECT_EQ(is_manually_stopped("Database"), c.marked_after);
      const std::string calls = tools.recorded();
      if (c.called) {
        EXPECT_TRUE(calls == *service + " " + c.action + "\n" || calls == c.action + " -- " + *service + ".service\n")
            << calls;
        // A stop is marked before it is asked for (a stop carried out while the asking
        // process dies stays the user's); a start's mark is cleared once it was taken.
        EXPECT_EQ(test::read_text(tools.mark_when_asked).find("Database") != std::string::npos,
                  c.action == "stop" || c.marked_before);
      } else {
        EXPECT_EQ(calls, "");
      }
    }
  }

  // Two faces at once take turns: a start asked while another action holds the turn waits
  // for it, asking the service manager nothing meanwhile, then goes on.
  test::change_config([&](config::ZentrixConfig& config) {
    config.mysql_host = "127.0.0.1";
    config.mysql_port = server->port();
  });
  {
    auto other = os::InterProcessLock::try_acquire_path(config::base_dir() / "infra-action.lock");
    ASSERT_TRUE(other && *other);
    fs::remove(tools.calls);
    auto waiting = std::async(std::launch::async, [] { return request_infra_action("Database", "start"); });
    EXPECT_EQ(waiting.wait_for(2s), std::future_status::timeout);
    EXPECT_EQ(tools.recorded(), "");
    other->reset();
    const auto answer = waiting.get();
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_NE(tools.recorded(), "");
  }

  // The file server's mark follows a stop that was done, as before; a start that could
  // not be done (no web page deployed) leaves it.
  ASSERT_TRUE(clear_manual_stop("File Server"));
  EXPECT_EQ(request_infra_action("File Server", "stop"), Answer("Web server stop requested (File Server on port 81)."));
  EXPECT_TRUE(is_manually_stopped("File Server"));
  EXPECT_FALSE(request_infra_action("File Server", "start"));
  EXPECT_TRUE(is_manually_stopped("File Server"));

  // A mark that cannot be saved (a folder holds its file's name) fails the answer, after
  // what the database did.
  test::change_config([&](config::ZentrixConfig& config) {
    config.mysql_host = "127.0.0.1";
    config.mysql_port = server->port();
  });
  fs::remove(manual_stop_path());
  fs::create_directories(manual_stop_path());
  const auto unmarked = request_infra_action("Database", "stop");
  ASSERT_FALSE(unmarked);
  const std::string still = fmt::format(
      "Database stop was requested for service '{}', but the database still answers on {} after 1 s. File operation "
      "failed: Database was stopped, but the mark that keeps it stopped was not saved (",
      *service, up);
  EXPECT_TRUE(unmarked.error().starts_with(still)) << unmarked.error();
  EXPECT_TRUE(unmarked.error().ends_with("): the watchdog will start it again")) << unmarked.error();
}

}  // namespace
}  // namespace zentrix::services
