/*
 * Feeds command lines to plan_shell_command and checks the plan or the exact refusal, without
 * starting any program. A line passes the length limit, then the block-list, and is then split
 * into segments that must each match the allow-list. What passes becomes pipelines of argument
 * vectors, joined by the rule for when each may start. The database target decides which
 * mysqladmin options are accepted and what stage_environment hands to that tool.
 */
#include "remote_shell/shell_policy.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Declared outside the namespaces because the function is global: inside them this would name a
// different function, and the link would fail.
int fuzz_remote_shell_plan(const std::uint8_t* data, std::size_t size);

namespace zentrix::remote_shell {
namespace {

// The configured database server every table below plans against.
const DatabaseTarget kDatabase{"127.0.0.1", 3306, "zentrix", "db-secret"};

// The pattern is given as the message shows it, so a newline is passed as a backslash and an n.
std::string blocked(const std::string& p) {
  return "Validation failed: Command contains blocked pattern '" + p + "'. This operation is not allowed for safety.";
}
std::string not_allowed(const std::string& s) {
  return "Validation failed: Command segment '" + s +
         "' is not in the allowed list. Run 'get_allowed_shell_commands' to see allowed commands.";
}

// A command longer than any allowed command can be is refused before any other rule, and
// its text is not echoed back.
TEST(ShellPolicy, ACommandLongerThanAnyAllowedIsRefusedFirst) {
  // n commands take 7n - 1 bytes, so the loop stops at 585 of them: 4094 bytes, as one more would
  // make 4101. The plan size below follows from that: (4094 + 1) / 7 = 585.
  std::string chain = "uptime";
  while (chain.size() + 7 <= kMaxShellCommandBytes) chain += ";uptime";
  ASSERT_GT(chain.size(), kMaxShellCommandBytes - 7);
  auto longest = plan_shell_command(chain, kDatabase);
  ASSERT_TRUE(longest) << longest.error().to_string();
  EXPECT_EQ(longest->size(), (chain.size() + 1) / 7);

  // "reboot" is on the block-list, so getting the length message for this one proves that the
  // length is checked first.
  const std::string padded_reboot = "reboot " + std::string(kMaxShellCommandBytes, 'x');
  // The first case adds 3 spaces and an "x" to the 4094 bytes, 4098 in all. The "x" matters
  // because trailing spaces alone could be trimmed away.
  const std::string cases[] = {
      chain + std::string(kMaxShellCommandBytes + 1 - chain.size(), ' ') + "x",
      chain + ";uptime",
      padded_reboot,
      "uptime " + std::string(2 << 20, 'a'),
  };
  for (const auto& command : cases) {
    auto plan = plan_shell_command(command, kDatabase);
    ASSERT_FALSE(plan) << command.size();
    // The limit is written out here, so a change to kMaxShellCommandBytes has to be made in this
    // text too.
    EXPECT_EQ(plan.error().to_string(), "Validation failed: Command is " + std::to_string(command.size()) +
                                            " bytes long; the longest taken is 4096 bytes");
  }
}

// Comparing the whole message shows which rule refused the command, not just that one did. This
// fixes the order of the rules: "DOCKER PS; REBOOT" breaks both lists and must name the
// block-list's "reboot".
TEST(ShellPolicy, RefusalsNameTheBlockedTextOrTheSegment) {
  struct Case {
    std::string command;
    std::string error;
  };
  // An allow-list refusal names just the segment at fault, as with "findstr web". The command with
  // a zero byte is given its length, 13, because a string built from the bare literal would end at
  // that byte. "date &&& id" reports a single "&", what remains once "&&" is taken as a separator,
  // and a separator with no command beside it is refused except for repeated or trailing ";".
  const std::vector<Case> cases = {
      {"", "Validation failed: Command cannot be empty"},
      {";;", "Validation failed: Command cannot be empty"},
      {"DOCKER PS; REBOOT", blocked("reboot")},  // the block-list ignores case
      {"DOCKER PS", not_allowed("DOCKER PS")},   // the allow-list does not
      {"docker ps | findstr web", not_allowed("findstr web")},
      {"docker logs x; rm y", blocked("; rm")},
      {"ping 10.0.0.1", not_allowed("ping 10.0.0.1")},
      {"uptime > /etc/motd", blocked("> /etc/")},
      // what a command interpreter would have acted on
      {"date & id", blocked("&")},
      {"date $(id)", blocked("$")},
      {"date `id`", blocked("`")},
      {"uptime > out.txt", blocked(">")},
      {"uptime < in.txt", blocked("<")},
      {"uptime\nid", blocked("\\n")},
      {"uptime\r\nid", blocked("\\r")},
      {std::string("docker ps \0-a", 13), blocked("\\0")},
      {"date %PATH%", blocked("%")},
      {"whoami ^& id", blocked("^")},
      {"whoami (id)", blocked("(")},
      {"date &&& id", blocked("&")},
      {"date || whoami", blocked("||")},
      {"whoami |", blocked("|")},
      {"&& whoami", blocked("&&")},
      {"uptime ;| whoami", blocked(";|")},
      // an allowed prefix followed by a form that is not a diagnostic
      {"datetime", not_allowed("datetime")},
      {"date /t", not_allowed("date /t")},
      {"date -s 2020-01-01", not_allowed("date -s 2020-01-01")},
      {"date 010100002030", not_allowed("date 010100002030")},
      {"uptimex", not_allowed("uptimex")},
      {"docker psx", not_allowed("docker psx")},
      {"cat /etc/os-release /etc/shadow", not_allowed("cat /etc/os-release /etc/shadow")},
      {"curl -s http://localhost:80 -o /tmp/x", not_allowed("curl -s http://localhost:80 -o /tmp/x")},
      {"curl -s http://localhost:80@evil.example/", not_allowed("curl -s http://localhost:80@evil.example/")},
      {"curl -s http://localhost:80 -K cfg", not_allowed("curl -s http://localhost:80 -K cfg")},
      {"curl -s http://localhost:80 -T file", not_allowed("curl -s http://localhost:80 -T file")},
      {"curl -s http://localhost:x", not_allowed("curl -s http://localhost:x")},
      {"mysqladmin kill 12", not_allowed("mysqladmin kill 12")},
      {"mysqladmin flush-hosts", not_allowed("mysqladmin flush-hosts")},
      {"mysqladmin -u root drop hospital", not_allowed("mysqladmin -u root drop hospital")},
      {"mysqladmin -pSecret status", not_allowed("mysqladmin -pSecret status")},
      {"mysqladmin --defaults-file=x status", not_allowed("mysqladmin --defaults-file=x status")},
      // only the configured server, on its port, never through a socket of the caller's choosing
      {"mysqladmin -h 10.1.2.3 status", not_allowed("mysqladmin -h 10.1.2.3 status")},
      {"mysqladmin -h10.1.2.3 ping", not_allowed("mysqladmin -h10.1.2.3 ping")},
      {"mysqladmin --host=db.example ping", not_allowed("mysqladmin --host=db.example ping")},
      {"mysqladmin -h 127.0.0.1 -P 3307 ping", not_allowed("mysqladmin -h 127.0.0.1 -P 3307 ping")},
      {"mysqladmin --port=22 ping", not_allowed("mysqladmin --port=22 ping")},
      {"mysqladmin -S /tmp/other.sock ping", not_allowed("mysqladmin -S /tmp/other.sock ping")},
      {"mysqladmin --socket=/tmp/other.sock ping", not_allowed("mysqladmin --socket=/tmp/other.sock ping")},
      // one +FORMAT, '%' nowhere else
      {"date +%Y +%m", not_allowed("date +%Y +%m")},
      {"date -s +%Y", not_allowed("date -s +%Y")},
      {"date %Y", blocked("%")},
      {"whoami +%x", blocked("%")},
      {"ip addr add 10.0.0.1/24 dev lo", not_allowed("ip addr add 10.0.0.1/24 dev lo")},
      {"hostname evil", not_allowed("hostname evil")},
      {"hostname -F /tmp/name", not_allowed("hostname -F /tmp/name")},
      {"ss -tlnp -K dst 10.0.0.1", not_allowed("ss -tlnp -K dst 10.0.0.1")},
      {"ping -c 3 -f 127.0.0.1", not_allowed("ping -c 3 -f 127.0.0.1")},
      {"ping -c 3 a b", not_allowed("ping -c 3 a b")},
      {"systemctl status -H host x", not_allowed("systemctl status -H host x")},
      {"docker logs 'web", not_allowed("docker logs 'web")},  // unclosed quote
  };
  for (const auto& c : cases) {
    auto plan = plan_shell_command(c.command, kDatabase);
    ASSERT_FALSE(plan) << c.command;
    EXPECT_EQ(plan.error().kind, ErrorKind::Validation) << c.command;
    EXPECT_EQ(plan.error().to_string(), c.error) << c.command;
  }
}

// Shows what the programs receive. Quotes are removed and join with the text they touch, so "web
// app" followed by x is the one argument web appx. mysqladmin gets --no-defaults as its first
// argument, where MySQL requires it, and the configured user just when the command names none.
TEST(ShellPolicy, AcceptedCommandsBecomeArgumentVectors) {
  using Argv = std::vector<std::string>;
  struct Case {
    std::string command;
    std::vector<Argv> argvs;  // every stage, in order
  };
  const std::vector<Case> cases = {
      {"docker ps -a", {{"docker", "ps", "-a"}}},
      {"docker ps;;", {{"docker", "ps"}}},
      // docker itself refuses operands of "ps" ("accepts no arguments"): passing one on is harmless.
      {"docker ps date;;;", {{"docker", "ps", "date"}}},
      {"docker ps --format '{{.Names}} {{.Status}}'", {{"docker", "ps", "--format", "{{.Names}} {{.Status}}"}}},
      {"docker logs --tail=5 \"web app\"x", {{"docker", "logs", "--tail=5", "web appx"}}},
      {"ping -c 3 10.0.0.1", {{"ping", "-c", "3", "10.0.0.1"}}},
      {"curl -s http://localhost:8080/actuator/health", {{"curl", "-s", "http://localhost:8080/actuator/health"}}},
      {"mysqladmin -u root -h 127.0.0.1 --port=3306 status processlist",
       {{"mysqladmin", "--no-defaults", "-u", "root", "-h", "127.0.0.1", "--port=3306", "status", "processlist"}}},
      {"mysqladmin status", {{"mysqladmin", "--no-defaults", "--user=zentrix", "status"}}},
      {"date -u -Iseconds", {{"date", "-u", "-Iseconds"}}},
      {"date +%Y", {{"date", "+%Y"}}},
      {"date -u '+%Y-%m-%d %H:%M'", {{"date", "-u", "+%Y-%m-%d %H:%M"}}},
      {"systemctl status --no-pager nginx", {{"systemctl", "status", "--no-pager", "nginx"}}},
      {"ip addr show dev lo", {{"ip", "addr", "show", "dev", "lo"}}},
      {"hostname -f", {{"hostname", "-f"}}},
      {"ss -tlnp sport = :80", {{"ss", "-tlnp", "sport", "=", ":80"}}},
      {"cat /etc/os-release", {{"cat", "/etc/os-release"}}},
  };
  for (const auto& c : cases) {
    auto plan = plan_shell_command(c.command, kDatabase);
    ASSERT_TRUE(plan) << c.command << ": " << plan.error().to_string();
    std::vector<Argv> stages;
    // Flattens the pipelines into one list, so this table says nothing about how they are joined;
    // SeparatorsGroupIntoPipelines covers that.
    for (const auto& p : *plan) stages.insert(stages.end(), p.stages.begin(), p.stages.end());
    EXPECT_EQ(stages, c.argvs) << c.command;
  }
}

TEST(ShellPolicy, TheDatabasePasswordGoesOnlyToTheAdminToolsEnvironment) {
  auto plan = plan_shell_command("mysqladmin ping ; whoami", kDatabase);
  ASSERT_TRUE(plan) << plan.error().to_string();
  ASSERT_EQ(plan->size(), 2u);
  // Refers into the plan, which must therefore outlive it.
  const auto& admin = (*plan)[0].stages[0];
  EXPECT_EQ(stage_environment(admin, kDatabase),
            (std::vector<std::pair<std::string, std::string>>{{"MYSQL_PWD", "db-secret"}}));
  EXPECT_TRUE(stage_environment((*plan)[1].stages[0], kDatabase).empty());
  // Arguments can be seen in the system's process list, so the password must not appear in any of
  // them.
  for (const auto& arg : admin) EXPECT_EQ(arg.find("db-secret"), std::string::npos) << arg;

  // Without a configured host the tool keeps its own default and no -h is accepted.
  EXPECT_FALSE(plan_shell_command("mysqladmin -h 127.0.0.1 ping"));
  EXPECT_TRUE(plan_shell_command("mysqladmin ping"));
}

TEST(ShellPolicy, SeparatorsGroupIntoPipelines) {
  auto plan = plan_shell_command("uptime && uname -a | whoami ; date&&hostname");
  ASSERT_TRUE(plan) << plan.error().to_string();
  // "|" adds a stage to the current pipeline, while "&&" and ";" start a new one: uptime, then
  // uname with whoami, then date, then hostname.
  ASSERT_EQ(plan->size(), 4u);
  // The join tells how a pipeline depends on the one before it, so the first, having none, is
  // Always.
  EXPECT_EQ((*plan)[0].join, Join::Always);
  EXPECT_EQ((*plan)[1].join, Join::IfSuccess);
  ASSERT_EQ((*plan)[1].stages.size(), 2u);
  EXPECT_EQ((*plan)[1].stages[1], std::vector<std::string>{"whoami"});
  EXPECT_EQ((*plan)[2].join, Join::Always);
  EXPECT_EQ((*plan)[3].join, Join::IfSuccess);
  EXPECT_EQ((*plan)[3].stages[0], std::vector<std::string>{"hostname"});
}

TEST(ShellPolicy, SegmentsAndPrefixes) {
  // Each kind of separator splits, and the empty piece between the two semicolons is dropped.
  EXPECT_EQ(command_segments("docker ps && docker images;; df -h | free -m"),
            (std::vector<std::string>{"docker ps", "docker images", "df -h", "free -m"}));
  const auto prefixes = allowed_shell_command_prefixes();
  // Counts and positions are fixed here, so adding, removing or moving a prefix or a pattern means
  // updating these numbers as well.
  ASSERT_EQ(prefixes.size(), 25u);
  EXPECT_EQ(prefixes.front(), "docker ps");
  EXPECT_EQ(prefixes[16], "curl -s http://localhost:");
  EXPECT_EQ(prefixes.back(), "docker-compose logs");
  EXPECT_EQ(blocked_patterns().size(), 20u);
}

TEST(ShellPolicy, SeedCorpusReplays) {
  // The result must be above zero, so that a replay which found no inputs does not pass unnoticed.
  EXPECT_GT(test::replay_corpus(test::source_dir() / "remote_shell" / "corpus", fuzz_remote_shell_plan), 0u);
}

}  // namespace
}  // namespace zentrix::remote_shell
