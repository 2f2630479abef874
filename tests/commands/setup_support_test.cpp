// The setup screens' support commands: env files, the elevated restart through a
// recording pkexec, and the clock check against loopback servers with chosen Date headers.

#include "commands/setup_support.h"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compose_template/templates.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace zentrix::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EnvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The env folder is derived from the compose file's folder, so this one setting moves the
    // commands under test into work_; env_dir() must follow the same rule.
    test::change_config(
        [&](config::ZentrixConfig& c) { c.docker_compose_path = (work_.path() / "docker-compose.yml").string(); });
  }
  fs::path env_dir() const { return work_.path() / "env"; }

  test::TempBaseDir base_;
  test::TempDir work_;
};

TEST_F(EnvFiles, ListedInTheirFixedOrderWhenPresent) {
  EXPECT_TRUE(get_env_files()->empty());
  test::write_text(env_dir() / "general.env", "A=1\n");
  EXPECT_EQ(*get_env_files(), (std::vector<EnvFileEntry>{{"general.env", "A=1\n"}}));

  test::write_text(env_dir() / "realtime.env", "R=2\n");
  test::write_text(env_dir() / "other.env", "not ours");
  test::write_text(env_dir() / "database.env", "");
  // realtime.env was written before database.env yet is listed after it: the order is the
  // program's, not the folder's. An empty file is listed with empty content, and other.env is left
  // out as an unknown name.
  EXPECT_EQ(*get_env_files(), (std::vector<EnvFileEntry>{
                                  {"general.env", "A=1\n"}, {"database.env", ""}, {"realtime.env", "R=2\n"}}));
  // Compares the dumped text, so the key order, name before content, is part of the check.
  EXPECT_EQ(env_file_entry_to_json({"mail.env", "M=1"}).dump(), R"({"name":"mail.env","content":"M=1"})");

  // One that exists but does not read fails the whole list.
  fs::create_directory(env_dir() / "pacs.env");
  auto failed = get_env_files();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
}

// The compose folder changed hands after the save and its `env` became a link to a folder
// of root's: the env file save and the template downloads ask again and write nothing there.
TEST_F(EnvFiles, AFolderAnotherUserMayChangeIsRefusedAtTheWrite) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to give a folder to another user");
  const fs::path roots = work_.path() / "roots";
  const fs::path site = work_.path() / "site";
  fs::create_directories(roots);
  fs::create_directories(site);
  fs::create_directory_symlink(roots, site / "env");
  // lchown changes the owner of the link itself; chown would follow it and give away `roots`,
  // which has to stay root's for this case.
  ASSERT_EQ(::lchown((site / "env").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(site.c_str(), 65534, 65534), 0);
  test::hand_edit_config([&](config::ZentrixConfig& c) { c.docker_compose_path = (site / "docker-compose.yml").string(); });
  // The message names the first folder that is not root's, `site`, and not the compose file or the
  // link below it.
  const std::string theirs = "`docker_compose_path` lies where another user can change it: " + site.string() +
                             " belongs to another user (uid 65534), not to root";

  auto saved = save_env_file("database.env", "MYSQL_PASSWORD=s3cret\n");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(saved.error().message, theirs);
  auto env_templates = compose_template::download_env_templates();
  ASSERT_FALSE(env_templates);
  EXPECT_EQ(env_templates.error().message, theirs);
  auto fragments = compose_template::download_compose_template();
  ASSERT_FALSE(fragments);
  EXPECT_EQ(fragments.error().message, theirs);
  // An empty `roots` shows that neither the save nor the template download wrote through the link;
  // the missing `fragments` shows the same for the folder itself.
  EXPECT_TRUE(fs::is_empty(roots));
  EXPECT_FALSE(fs::exists(site / "fragments"));
}

TEST_F(EnvFiles, SavedOwnerOnlyUnderAnExactKnownName) {
  // Names are matched exactly: other letter case, a path in front, a trailing slash, a missing
  // suffix and the empty name are each refused, and the message quotes the name as given. Matching
  // the whole name is also what keeps "../general.env" from leaving the env folder.
  for (std::string_view bad : {"General.env", "GENERAL.ENV", "env/general.env", "../general.env", "/tmp/general.env",
                               "general.env/", "general", ""}) {
    auto refused = save_env_file(bad, "X=1");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, ErrorKind::Validation);
    EXPECT_EQ(refused.error().message, fmt::format("Unknown env file: '{}'. Valid files: general.env, database.env, "
                                                   "database-tarvik.env, orv.env, mail.env, pacs.env, realtime.env",
                                                   bad));
  }
  // Refusal comes before the folder is created, so not even an empty `env` is left.
  EXPECT_FALSE(fs::exists(env_dir()));

  test::LogCapture logs("commands");
  auto saved = save_env_file("database.env", "MYSQL_PASSWORD=s3cret\n");
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(*saved, (env_dir() / "database.env").string());
  EXPECT_EQ(test::read_text(env_dir() / "database.env"), "MYSQL_PASSWORD=s3cret\n");
  EXPECT_EQ(test::mode_of(env_dir() / "database.env"), 0600u);
  EXPECT_EQ(logs.count_starting("Saved env file: " + *saved), 1u);

  // A file that others could read does not stay readable once saved.
  test::write_text(env_dir() / "mail.env", "old");
  fs::permissions(env_dir() / "mail.env", fs::perms(0644));
  ASSERT_TRUE(save_env_file("mail.env", "new"));
  EXPECT_EQ(test::read_text(env_dir() / "mail.env"), "new");
  EXPECT_EQ(test::mode_of(env_dir() / "mail.env"), 0600u);
  // Expects just database.env and mail.env; the refused names and the two saves of this test add
  // nothing else.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(env_dir())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

// A variable that changes what the JVM or the loader runs is refused however the line
// spells it for the compose tool or this program's reader; nothing is written.
TEST_F(EnvFiles, VariablesThatChangeWhatRunsAreRefused) {
  struct Case {
    std::string content;
    std::string refused;  // "line N: NAME"; empty when the text is saved
  };
  const Case cases[] = {
      {"JAVA_TOOL_OPTIONS=-XX:OnError=sh\n", "line 1: JAVA_TOOL_OPTIONS"},
      {"A=1\nLD_PRELOAD=/tmp/x.so\n", "line 2: LD_PRELOAD"},
      {"A=1\r\nB=2\r\n  export   JDK_JAVA_OPTIONS = -javaagent:/tmp/a.jar\r\n", "line 3: JDK_JAVA_OPTIONS"},
      {"_java_options=-Xlog:all:file=/etc/x\n", "line 1: _java_options"},
      {"A=1\rLD_AUDIT=/tmp/x.so\n", "line 2: LD_AUDIT"},
      {"'LD_LIBRARY_PATH'=/tmp\n", "line 1: LD_LIBRARY_PATH"},
      {"\"Ld_Preload\" = /tmp/x.so\n", "line 1: Ld_Preload"},
      {"\xEF\xBB\xBFLD_PRELOAD=/tmp/x.so\n", "line 1: LD_PRELOAD"},
      {"LD_PRELOAD: /tmp/x.so\n", "line 1: LD_PRELOAD"},
      {"\tGCONV_PATH=/tmp\n", "line 1: GCONV_PATH"},
      {"GLIBC_TUNABLES=glibc.x=1\n", "line 1: GLIBC_TUNABLES"},
      {"JAVA_TOOL_OPTIONS\n", "line 1: JAVA_TOOL_OPTIONS"},
      // Blanks the compose tool's reader passes over: Unicode ones, separators, \v.
      {"A=1\n\xC2\xA0LD_PRELOAD=/tmp/x.so\n", "line 2: LD_PRELOAD"},
      {"\x1CLD_AUDIT=/tmp/y.so\n", "line 1: LD_AUDIT"},
      {"export\xC2\xA0LD_DEBUG_OUTPUT=/etc/x\n", "line 1: LD_DEBUG_OUTPUT"},
      {"\vGCONV_PATH=/tmp\n", "line 1: GCONV_PATH"},
      // Names and values that only mention them are the services' own.
      {"JAVA_OPTS=-Xmx1g\n# LD_PRELOAD=/tmp/x.so\nNOTE=LD_PRELOAD=x\nOLD_LD_PATH=1\nCLASSPATH=/opt/x\n", ""},
  };
  for (const auto& c : cases) {
    // Starts each case without the folder, so a file found afterwards can only come from this
    // case, and the accepted text also shows that saving creates the folder.
    fs::remove_all(env_dir());
    auto saved = save_env_file("orv.env", c.content);
    if (c.refused.empty()) {
      ASSERT_TRUE(saved) << c.content << ": " << saved.error().to_string();
      // Accepted text is stored byte for byte, comments included.
      EXPECT_EQ(test::read_text(env_dir() / "orv.env"), c.content);
      continue;
    }
    ASSERT_FALSE(saved) << c.content;
    EXPECT_EQ(saved.error().kind, ErrorKind::Validation);
    EXPECT_EQ(saved.error().message,
              "orv.env not saved: " + c.refused +
                  " changes what the JVM or the dynamic loader runs; it is not taken in an env file")
        << c.content;
    EXPECT_FALSE(fs::exists(env_dir() / "orv.env")) << c.content;
  }
}

TEST(MasterData, LogsTheFlagAndRunsTheSeed) {
  test::TempBaseDir base;
  test::LogCapture logs("commands");
  // With the flag off the seed still succeeds; its report simply has no sections.
  auto report = seed_master_data(false);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->sections.empty());
  EXPECT_EQ(logs.count_starting("Seeding master data (radiology=false)"), 1u);
}

// A pkexec on PATH that records its arguments and exits with a chosen code: no polkit
// prompt can be answered here.
class ElevatedRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Prints one argument per line and truncates the file on each run, so it holds the arguments
    // of the latest call only. Both the file and the exit code come from the environment, which
    // the test sets before calling.
    test::write_text(bin_.path() / "pkexec",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ZX_TEST_PKEXEC_ARGS\"\nexit \"$ZX_TEST_PKEXEC_EXIT\"\n");
    fs::permissions(bin_.path() / "pkexec", fs::perms(0755));
  }
  // Splits the file at newlines. It relies on the script ending each argument with one: without a
  // final newline, find would return npos and `end + 1` would wrap to 0. An argument that itself
  // contains a newline would come back as two.
  std::vector<std::string> recorded() const {
    std::vector<std::string> lines;
    std::string text = test::read_text(args_);
    for (std::size_t pos = 0; pos < text.size();) {
      const auto end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }

  test::TempDir bin_;
  // Built from bin_ and read by args_env_, so the declaration order of these members matters.
  fs::path args_ = bin_.path() / "args";
  test::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  test::ScopedEnv args_env_{"ZX_TEST_PKEXEC_ARGS", args_.string()};
  // DISPLAY and XAUTHORITY are set while WAYLAND_DISPLAY and XDG_RUNTIME_DIR are unset, which
  // fixes the variables the restart passes on whatever desktop the test runs under.
  test::ScopedEnv display_{"DISPLAY", ":5"};
  test::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  test::ScopedEnv xauthority_{"XAUTHORITY", "/home/op/.Xauthority"};
  test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
};

TEST_F(ElevatedRestart, PkexecOutcomes) {
  struct Case {
    const char* code;
    bool exits;
  };
  // Only exit code 0 calls the exit callback, with 0, so this process ends after the elevated one
  // was started. For 126, 127 and 1 the callback must not run, because the program has to keep
  // going, and the three share one message.
  for (const Case c : {Case{"0", true}, Case{"126", false}, Case{"127", false}, Case{"1", false}}) {
    test::ScopedEnv code("ZX_TEST_PKEXEC_EXIT", c.code);
    std::optional<int> exit_code;
    auto r = restart_as_admin([&](int code) { exit_code = code; });
    EXPECT_EQ(r.has_value(), c.exits) << c.code;
    if (c.exits) {
      EXPECT_EQ(exit_code, 0);
    } else {
      EXPECT_EQ(r.error(), "Elevation was cancelled.") << c.code;
      EXPECT_FALSE(exit_code) << c.code;
    }
  }
  const auto self = fs::read_symlink("/proc/self/exe").string();
  // These are the arguments of the last loop pass, the one that exited with 1.
  const auto argv = recorded();
  // Five entries: env, the two variables that are set, the executable and the flag. The unset
  // variables are left out rather than passed empty. They travel as arguments to env because
  // pkexec starts its program with a minimal environment.
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_TRUE(argv[0].ends_with("/env")) << argv[0];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"DISPLAY=:5", "XAUTHORITY=/home/op/.Xauthority", self, "--elevated-restart"}));

  // Points PATH at a folder that was never created, so pkexec cannot be found. That is a different
  // failure from a declined prompt and has its own message; the callback stays uncalled.
  test::ScopedEnv no_pkexec("PATH", (bin_.path() / "empty").string());
  bool asked = false;
  auto missing = restart_as_admin([&](int) { asked = true; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to relaunch: ")) << missing.error();
  EXPECT_FALSE(asked);
}

TEST_F(ElevatedRestart, ExecutablePathsPassAsOneArgument) {
  auto quoted = elevated_restart_argv("/opt/it's here/zelv-zentrix");
  ASSERT_TRUE(quoted) << quoted.error();
  EXPECT_EQ(quoted->front(), "pkexec");
  // Counted from the end, since the number of variables before the path depends on the
  // environment. The apostrophe arrives unchanged because no shell reads these arguments.
  EXPECT_EQ((*quoted)[quoted->size() - 2], "/opt/it's here/zelv-zentrix");
  EXPECT_EQ(quoted->back(), "--elevated-restart");

  // env would take it for a variable, start nothing and still exit 0.
  auto with_equals = elevated_restart_argv("/opt/a=b/zelv-zentrix");
  ASSERT_FALSE(with_equals);
  EXPECT_TRUE(with_equals.error().starts_with("Cannot locate the executable: ")) << with_equals.error();
}

// A time source answering with the given Date header (none when empty).
class DateServer {
 public:
  // The handler captures its values by copy because it runs for requests made long after the
  // constructor's arguments are gone.
  explicit DateServer(std::string date, int status = 204)
      : server_([date, status](const test::HttpExchange&) {
          test::HttpReply reply{status, {}, {}};
          if (!date.empty()) reply.headers.emplace_back("Date", date);
          return reply;
        }) {}
  std::string url() const { return server_.base_url() + "/generate_204"; }

 private:
  test::LoopbackHttpServer server_;
};

// The time zone of this process for one scope.
class ScopedTimeZone {
 public:
  // The C library reads TZ when tzset is called, so the variable is set in the initializer, before
  // the body runs.
  explicit ScopedTimeZone(const char* tz) : env_(std::make_unique<test::ScopedEnv>("TZ", tz)) { ::tzset(); }
  ~ScopedTimeZone() {
    // Reset by hand because a member is destroyed only after the destructor body: tzset would
    // otherwise run while the test's zone was still in place.
    env_.reset();
    ::tzset();
  }

 private:
  std::unique_ptr<test::ScopedEnv> env_;
};

constexpr const char* kServerDate = "Tue, 15 Dec 2026 10:04:05 GMT";
// The same instant as kServerDate; change the two together, or the skews in the cases below shift.
const auto kServerTime = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 10h + 4min + 5s;

// A clock frozen at the server's time plus the skew: positive means the local clock is ahead.
// Being fixed, it keeps the expected skew exact however long the request takes.
LocalClock clock_at(std::chrono::milliseconds skew) {
  return [skew] { return std::chrono::system_clock::time_point(kServerTime + skew); };
}

TEST(SystemClock, SkewToleranceAndMessages) {
  ScopedTimeZone utc("UTC");
  DateServer server(kServerDate);
  const std::string lag = " real time. Cloud sign-in (GCP) will fail until the clock is synced.";
  struct Case {
    std::chrono::milliseconds skew;
    std::int64_t want_skew;
    bool ok;
    std::string message;
  };
  // The limit of 90 seconds is inclusive and applied after cutting to whole seconds: 90900ms
  // becomes 90 and passes, -91500ms becomes -91 and fails. Below an hour the message gives minutes
  // and seconds; from 1h on it gives hours and minutes and drops the seconds, so 97199 seconds
  // read as 26h 59m. Hours are not folded into days.
  const Case cases[] = {
      {0ms, 0, true, "System clock is in sync with real time."},
      {90s, 90, true, "System clock is in sync with real time."},
      {-90s, -90, true, "System clock is in sync with real time."},
      {90900ms, 90, true, "System clock is in sync with real time."},  // whole seconds, toward zero
      {-91500ms, -91, false, "System clock is 1m 31s behind" + lag},
      {91s, 91, false, "System clock is 1m 31s ahead of" + lag},
      {-91s, -91, false, "System clock is 1m 31s behind" + lag},
      {2h + 5min, 7500, false, "System clock is 2h 5m ahead of" + lag},
      {59min + 59s, 3599, false, "System clock is 59m 59s ahead of" + lag},
      {1h, 3600, false, "System clock is 1h 0m ahead of" + lag},
      {-(26h + 59min + 59s), -97199, false, "System clock is 26h 59m behind" + lag},
  };
  for (const auto& c : cases) {
    const auto status = check_system_clock({server.url()}, clock_at(c.skew));
    EXPECT_TRUE(status.checked);
    EXPECT_EQ(status.skew_seconds, c.want_skew) << c.skew.count();
    EXPECT_EQ(status.ok, c.ok) << c.skew.count();
    EXPECT_EQ(status.message, c.message) << c.skew.count();
    EXPECT_EQ(status.tolerance_seconds, 90);
    EXPECT_EQ(status.server_time, "2026-12-15T10:04:05+00:00");
    EXPECT_EQ(status.source, server.url());
  }

  const auto status = check_system_clock({server.url()}, clock_at(91s));
  // The local time is the server's 10:04:05 plus 91 seconds, 10:05:36. The whole text is compared,
  // so key order counts.
  EXPECT_EQ(system_clock_status_to_json(status).dump(),
            R"({"checked":true,"ok":false,"skew_seconds":91,"tolerance_seconds":90,)"
            R"("local_time":"2026-12-15T10:05:36+00:00","server_time":"2026-12-15T10:04:05+00:00",)"
            R"("timezone_offset":"+00:00","source":")" +
                server.url() + R"(","message":"System clock is 1m 31s ahead of)" + lag + R"("})");
}

TEST(SystemClock, SourcesInOrderAndNoneReached) {
  ScopedTimeZone kolkata("Asia/Kolkata");
  DateServer no_date("", 404);
  DateServer unreadable("yesterday");
  DateServer good(kServerDate);
  const std::string closed = "http://127.0.0.1:1/token";

  // A reply without a Date header and one with an unreadable Date are both passed over, and the
  // third source decides. The local time is 10:04:05 plus 5:30, which gives 15:34:05 with the
  // offset written out.
  const auto second = check_system_clock({no_date.url(), unreadable.url(), good.url()}, clock_at(0s));
  EXPECT_TRUE(second.checked);
  EXPECT_EQ(second.source, good.url());
  EXPECT_EQ(second.timezone_offset, "+05:30");
  EXPECT_EQ(second.local_time, "2026-12-15T15:34:05+05:30");

  // With no usable source the status is unchecked yet `ok`, so being offline is not reported as a
  // wrong clock; server time and source become null in the JSON.
  const auto none = check_system_clock({closed, no_date.url()}, clock_at(0s));
  EXPECT_EQ(none, unchecked_clock_status("2026-12-15T15:34:05+05:30", "+05:30",
                                         "Could not reach a time source to verify the clock (offline?)."));
  EXPECT_EQ(system_clock_status_to_json(none).dump(),
            R"({"checked":false,"ok":true,"skew_seconds":0,"tolerance_seconds":90,)"
            R"("local_time":"2026-12-15T15:34:05+05:30","server_time":null,"timezone_offset":"+05:30",)"
            R"("source":null,"message":"Could not reach a time source to verify the clock (offline?)."})");
}

TEST(SystemClock, SourceUrlsHaveOverrides) {
  {
    // Both variables are removed first, so values set on the host running the tests cannot hide
    // the defaults.
    test::ScopedEnv token("ZENTRIX_CLOCK_TOKEN_URL", std::nullopt);
    test::ScopedEnv probe("ZENTRIX_NET_PROBE_URL", std::nullopt);
    const auto urls = clock_source_urls();
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0], "https://oauth2.googleapis.com/token");
  }
  test::ScopedEnv token("ZENTRIX_CLOCK_TOKEN_URL", "http://127.0.0.1:9/token");
  test::ScopedEnv probe("ZENTRIX_NET_PROBE_URL", "http://127.0.0.1:9/204");
  // Each override replaces its own entry, and the token address stays first.
  EXPECT_EQ(clock_source_urls(), (std::vector<std::string>{"http://127.0.0.1:9/token", "http://127.0.0.1:9/204"}));
}

}  // namespace
}  // namespace zentrix::commands
