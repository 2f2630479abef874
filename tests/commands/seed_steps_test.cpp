/*
 * Checks two setup steps: setup_seed_database, which fills the database and templates, and
 * setup_init_auth, which has the auth service create its roles and root user. Small table tests
 * cover the helpers that read a status body, log a report and turn it into a verdict. The others
 * run a whole step against a real MariaDB, a Docker container or a fake HTTP server, then compare
 * its result and its log lines. Configuration, environment and log capture are set up before the
 * step is called.
 */
#include "commands/seed_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "config/store.h"
#include "os/paths.h"
#include "os/process.h"
#include "support/child_process.h"
#include "support/auth_service_fake.h"
#include "support/docker_peer.h"
#include "support/log_capture.h"
#include "support/mariadb_server.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/seed_schema.h"
#include "support/test_env.h"

namespace zentrix::commands {
namespace {

using namespace std::chrono_literals;
using config::DeploymentMode;

// Matches a whole line, for messages whose full text is known. The lines are taken once into a
// local so that begin and end belong to the same container.
bool has_line(const test::LogCapture& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Matches part of a line, for messages that go on with an error text from the server or the
// system.
bool any_line_contains(const test::LogCapture& log, const std::string& text) {
  const auto lines = log.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The first value bounds the wait for the table, so a test in which it never appears loses about
// 300 ms.
constexpr SeedWaitLimits kShortWait{300ms, 20ms};

// Only a JSON object with an integer totalRoles yields a count. The string "5", the fraction 2.5,
// an array, broken JSON and an empty body all give 0, which setup_init_auth treats as a service
// still to be initialised.
TEST(SeedStatus, TotalRolesOfTheStatusAnswer) {
  struct Case {
    const char* body;
    std::int64_t roles;
  };
  for (const Case& c : {Case{R"({"totalRoles":5})", 5}, Case{R"({"totalRoles":0,"x":1})", 0}, Case{"{}", 0},
                        Case{"not json", 0}, Case{"", 0}, Case{R"({"totalRoles":"5"})", 0},
                        Case{R"({"totalRoles":2.5})", 0}, Case{"[5]", 0}}) {
    EXPECT_EQ(total_roles(c.body), c.roles) << c.body;
  }
}

// Errors take precedence over counts: the first section has 18 rows created, yet its line names
// just the 2 issues, joined with "; ". A seed that could not run at all gives a single "skipped"
// line.
TEST(SeedStatus, OneLinePerSection) {
  test::LogCapture log("commands");
  seed::SeedReport report;
  report.sections.push_back({"ref_data (zelv_orv)", 18, 0, {"Property/a: ERROR 1062: dup", "Property/b: gone"}});
  report.sections.push_back({"service rows (zelv_orv)", 3, 4, {}});
  log_seed_result(report);
  log_seed_result(std::unexpected(AppError::mysql_connection("refused")));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Setup: seed 'ref_data (zelv_orv)' had 2 issue(s): Property/a: ERROR 1062: dup; Property/b: gone",
                             "Setup: seed 'service rows (zelv_orv)' — 3 created, 4 skipped",
                             "Setup: database/template seed skipped: Cannot connect to MySQL. Check database settings."}));
}

class SeedStep : public ::testing::Test {
 protected:
  test::TempBaseDir base_;
  test::LogCapture log_{"commands"};
};

// Runs the step twice against one server, first without the auth table and then with it, to show
// both sides of the verdict: everything failed is an error, while a partial failure is a success
// that carries a note.
TEST_F(SeedStep, SeedsOnceTheAuthTableIsThereAndRestartsNothingNatively) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  auto server = test::MariaDbServer::start(false);
  ASSERT_TRUE(server);
  test::TempDir bin;
  // Anything asked of a Docker Engine here would fail loudly.
  test::ScopedEnv docker("DOCKER_HOST", "unix://" + (bin.path() / "dead.sock").string());
  test::change_config([&](config::ZentrixConfig& c) {
    server->configure(c);
    c.deployment_mode = DeploymentMode::Native;
  });

  // No table yet: the step says so and seeds anyway; every item failed, and so does the step.
  const auto nothing = setup_seed_database(kShortWait);
  // The 55 items are 54 zelv_config rows plus one for the jrxml templates. The rows fail for want
  // of the table and the templates for want of a data path, so nothing succeeded.
  ASSERT_FALSE(nothing);
  // The server's own error text stands between these two parts, so only the start and the end of
  // the message are compared.
  EXPECT_TRUE(nothing.error().starts_with("Nothing was seeded: all 55 seed items failed.\n"
                                          "zelv_config (zelv_auth): 54 failed, the first: jwt.secret: ERROR "))
      << nothing.error();
  EXPECT_TRUE(nothing.error().ends_with("\njrxml templates: 1 failed, the first: zelv_data_path is not set in zentrix.toml"))
      << nothing.error();
  EXPECT_TRUE(has_line(log_, "Setup: zelv_auth.zelv_config not created yet — seeding anyway"));
  EXPECT_TRUE(any_line_contains(log_, "Setup: seed 'zelv_config (zelv_auth)' had 54 issue(s): jwt.secret: ERROR "));

  // With the table every row is seeded; the one part that failed is said, and the step passes.
  test::create_auth_config_table(*server);
  // A new capture, because log_ already holds the lines of the first run and the comparison below
  // is of the complete list.
  test::LogCapture second("commands");
  // The 54 rows now succeed and the templates still fail, so the result holds a value, not an
  // error, and its text says "1 of 55".
  EXPECT_EQ(setup_seed_database(kShortWait),
            SeedStepResult("1 of 55 seed items failed.\njrxml templates: 1 failed, the first: zelv_data_path is not set "
                           "in zentrix.toml"));
  EXPECT_EQ(second.lines(), (std::vector<std::string>{"Setup: seed 'zelv_config (zelv_auth)' — 54 created, 0 skipped",
                                                      "Setup: seed 'jrxml templates' had 1 issue(s): zelv_data_path "
                                                      "is not set in zentrix.toml"}));
}

// What the step answers for a report: nothing failed, some items failed, every item failed.
TEST(SeedStatus, EveryItemFailedIsAFailedStep) {
  // The verdict has three forms: an empty string when nothing failed, a text when some items
  // failed, and an unexpected when all of them did.
  struct Case {
    std::vector<seed::SeedSection> sections;
    SeedStepResult verdict;
  };
  // The total is created + skipped + errors over all sections: 3 + 0 + 2 gives "2 of 5", and 0 + 7
  // + 1 gives "1 of 8". Each section with errors adds one line quoting its first error. An empty
  // report passes, so having no successes is not enough to fail; there must be a failure.
  const std::vector<Case> cases{
      {{}, std::string()},
      {{{"a", 3, 4, {}}, {"b", 0, 1, {}}}, std::string()},
      {{{"a", 3, 0, {"x: gone", "y: gone"}}, {"b", 0, 0, {}}},
       std::string("2 of 5 seed items failed.\na: 2 failed, the first: x: gone")},
      {{{"a", 0, 0, {"x: gone"}}, {"b", 0, 0, {"no path", "later"}}},
       std::unexpected(std::string("Nothing was seeded: all 3 seed items failed.\na: 1 failed, the first: x: gone\n"
                                   "b: 2 failed, the first: no path"))},
      // Rows left as they were are done too: only failures fail.
      {{{"a", 0, 7, {"x: gone"}}}, std::string("1 of 8 seed items failed.\na: 1 failed, the first: x: gone")},
  };
  for (const auto& c : cases) {
    seed::SeedReport report;
    report.sections = c.sections;
    EXPECT_EQ(seed_step_verdict(report), c.verdict) << c.sections.size();
  }
}

// Nothing can be seeded: the step fails with that at once, without waiting for a table on
// a server that cannot be asked (the wait here would outlast the test's time limit).
TEST_F(SeedStep, MysqlDownFailsWithoutTheWait) {
  // With no listener on the port the connection is refused at once, which the step must tell apart
  // from a server that answers but lacks the table.
  const std::uint16_t closed = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    c.mysql_port = closed;
    c.mysql_password = "pw";
    c.deployment_mode = DeploymentMode::Native;
  });
  EXPECT_EQ(setup_seed_database({std::chrono::hours(10), 20ms}),
            SeedStepResult(std::unexpected("Cannot connect to MySQL. Check database settings.")));
  // "Cannot be asked" and "not created yet" are separate outcomes. Only the second is worth
  // waiting on, so its line must not appear here.
  EXPECT_TRUE(any_line_contains(log_, "Setup: the database cannot be asked for zelv_auth.zelv_config: "));
  EXPECT_FALSE(any_line_contains(log_, "not created yet"));
  EXPECT_TRUE(has_line(log_, "Setup: database/template seed skipped: Cannot connect to MySQL. Check database settings."));
  EXPECT_FALSE(any_line_contains(log_, "could not restart auth"));
}

// The engine's one container named "auth" (a ctest resource lock keeps other runs of this
// test off it) is restarted after seeding in docker mode, even though the seed failed (and
// the step with it).
TEST(SeedStepAuthContainer, DockerModeRestartsAuthEvenWhenTheSeedFailed) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::TempBaseDir base;
  test::ScopedEnv host("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  // The container is started with "--pull never", so this image has to be present on the engine
  // beforehand.
  const std::string image = test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1");
  (void)test::docker_cli({"rm", "-f", "auth"});
  test::ContainerJanitor janitor;
  // A shell running as process 1 does not die from TERM unless it handles it, hence the trap. The
  // shell runs the trap once the current sleep ends, so a stop takes about a second at most.
  // janitor.add is evaluated with the arguments, before the container exists.
  test::docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--name", janitor.add("auth"), image, "sh",
                   "-c", "trap 'exit 0' TERM; while true; do sleep 1; done"});
  // Taken before the step runs, as the mark that a restart has to change.
  const std::string started = test::docker_ok({"inspect", "-f", "{{.State.StartedAt}}", "auth"});

  const std::uint16_t closed = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    c.mysql_port = closed;
    c.deployment_mode = DeploymentMode::Docker;
  });
  test::LogCapture log("commands");
  EXPECT_EQ(setup_seed_database(kShortWait), SeedStepResult(std::unexpected("Cannot connect to MySQL. Check database settings.")));
  EXPECT_TRUE(any_line_contains(log, "Setup: database/template seed skipped: Cannot connect to MySQL."));
  EXPECT_FALSE(any_line_contains(log, "could not restart auth"));
  // Running alone would also hold for a container that was never touched, so the start time must
  // differ from the recorded one as well.
  EXPECT_TRUE(test::wait_inspect("auth", "{{.State.Running}} {{.State.StartedAt}}",
                                 [&](const std::string& s) { return s.starts_with("true ") && s != "true " + started; }));
}

// The auth service's own port on this machine: each test in a network namespace of its own.
class InitAuth : public ::testing::Test {
 protected:
  // The first value is the time allowed for the service to become ready. It is long because these
  // tests expect success; the failure test uses 300 ms instead.
  static constexpr InitAuthLimits kPatient{60s, 10ms, 30s};
  test::TempBaseDir base_;
};

// A 503 means not ready yet, so the step asks again: two of them and then the 200 make three
// status requests. With 5 roles reported, /init1 must not be requested at all.
TEST_F(InitAuth, WaitsForTheServiceAndSkipsWhenRolesExist) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::AuthServiceFake auth("k", kAuthInitPort);
  auth.set_status_replies({test::HttpReply::text(503, "starting"), test::HttpReply::text(503, "starting"),
                           test::HttpReply::json(200, R"({"totalRoles":5})")});
  // The step writes to two log channels, and each has its own wording, so they are captured
  // separately.
  test::LogCapture seed_log("seed"), log("commands");
  ASSERT_TRUE(setup_init_auth(kPatient));
  EXPECT_EQ(auth.count("GET", "/init1/status"), 3u);
  EXPECT_EQ(auth.count("GET", "/init1"), 0u);
  EXPECT_EQ(seed_log.lines(), (std::vector<std::string>{"Auth init: 5 roles already present — skipping /init1"}));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Setup: auth roles/root user — Already initialized (5 roles present)"}));
}

TEST_F(InitAuth, InitialisesOnceWithoutLoggingTheAnswer) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::AuthServiceFake auth("k", kAuthInitPort);
  // Three ready answers that all count as no roles: an explicit zero, a missing key and a body
  // that is not JSON. Each must lead to exactly one /init1 request.
  for (const auto& status : {test::HttpReply::json(200, R"({"totalRoles":0})"), test::HttpReply::json(200, "{}"),
                             test::HttpReply::text(200, "ready")}) {
    SCOPED_TRACE(status.body);
    auth.set_status_replies({status});
    // The fake lives through the whole loop and its count keeps growing, so each round compares
    // with the count at its own start.
    const std::size_t before = auth.count("GET", "/init1");
    test::LogCapture seed_log("seed"), log("commands");
    ASSERT_TRUE(setup_init_auth(kPatient));
    EXPECT_EQ(auth.count("GET", "/init1"), before + 1);
    // The reply to /init1 contains the root password, so the logs may give its size only. The
    // expected size is the length of the fixed prefix plus that of the fake's password.
    const std::string answered = "/init1 answered 200 OK (" +
                                 std::to_string(std::string("Initialized. root password: ").size() +
                                                std::string(test::AuthServiceFake::kRootPassword).size()) +
                                 " bytes, not logged)";
    EXPECT_EQ(seed_log.lines(), (std::vector<std::string>{"Auth init (/init1): " + answered}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Setup: auth roles/root user — " + answered}));
    EXPECT_FALSE(any_line_contains(seed_log, test::AuthServiceFake::kRootPassword));
    EXPECT_FALSE(any_line_contains(log, test::AuthServiceFake::kRootPassword));
  }
}

TEST_F(InitAuth, FailuresBecomeUnexpectedErrors) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  constexpr InitAuthLimits kShort{300ms, 20ms, 30s};
  const std::string unreachable =
      "Unexpected error: zelv-auth did not become reachable on :8080 — cannot initialize roles/root user";
  // This has to run before the fake below is created, while the port still has no listener.
  EXPECT_EQ(setup_init_auth(kShort).error(), unreachable);  // nothing listens

  test::AuthServiceFake auth("k", kAuthInitPort);
  auth.set_status_replies({test::HttpReply::text(503, "starting")});
  // A service that answers 503 until the time is up gives the same error as no service, and the
  // next check makes sure /init1 was not tried meanwhile.
  EXPECT_EQ(setup_init_auth(kShort).error(), unreachable);
  EXPECT_EQ(auth.count("GET", "/init1"), 0u);

  auth.set_status_replies({test::HttpReply::json(200, R"({"totalRoles":0})")});
  auth.set_init_reply(test::HttpReply::text(500, "roles table missing"));
  // Once the service is ready, a failing /init1 is reported with the body of its reply.
  EXPECT_EQ(setup_init_auth(kShort).error(), "Unexpected error: auth /init1 returned an error: roles table missing");
}

// Another user's program on the auth port, answering every request as an initialised
// service would: the step is not done on its word, names who holds the port, and asks it
// nothing (not even the status), waiting or not.
TEST_F(InitAuth, AnotherUsersServerOnThePortIsNotBelieved) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root, to run the attacker as another user");
  // The pipe tells the test what the other server was sent: the server gets the write end, and the
  // test reads the other end after the server is gone.
  int heard[2];
  ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
  // The same answer makes the step report "Already initialized" when it comes from the fake in the
  // first InitAuth test. Here the owner of the port has to decide before any answer is read.
  auto server = test::server_as_user(kAuthInitPort, test::kNobody, R"({"totalRoles":5})", heard[1]);
  ::close(heard[1]);
  ASSERT_TRUE(server.started());
  ::fcntl(heard[0], F_SETFL, O_NONBLOCK);
  test::LogCapture log("commands");
  // The part in brackets depends on the running process, so the message is matched around it.
  EXPECT_THAT(setup_init_auth(kPatient).error(),
              testing::AllOf(testing::StartsWith("Another program holds port 8080 ("),
                             testing::EndsWith(" of user nobody): it is not zelv-auth, and was sent nothing")));
  EXPECT_TRUE(log.lines().empty());
  // The server is killed and waited for before the pipe is read, so anything it heard has been
  // written by then. The read end is non-blocking, so an empty pipe cannot hang the test.
  server.signal(SIGKILL);
  (void)server.wait();
  EXPECT_EQ(test::drain_pipe(heard[0]), "");
  ::close(heard[0]);
}

}  // namespace
}  // namespace zentrix::commands
