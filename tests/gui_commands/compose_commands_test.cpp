// The local names' status and the compose file's commands through the dispatcher: the
// compose file in a test folder, the advertisement with a responder that accepts all.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/setup_config.h"
#include "compose_template/templates.h"
#include "config/store.h"
#include "mdns/mdns.h"
#include "os/file.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::gui_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::command_answer;
using test::error_of;
using Json = nlohmann::ordered_json;

// The expected answer for a text result: "ok " and the text as a JSON string, so quotes, line
// breaks and backslashes are escaped. The text `a` gives `ok "a"`.
std::string ok_text(const std::string& text) { return "ok " + Json(text).dump(); }

// Every one of the 26 values, empty unless given.
Json variables(const Json& given = Json::object()) {
  // The keys come from the program's own table, so a row added there reaches these requests
  // without a change here. A given value replaces the empty one in its place and keeps the table's
  // order.
  Json out = Json::object();
  for (const auto& row : compose_template::kVariableRows) out[std::string(row.key)] = "";
  // A case written with `{}` passes a null Json, not an empty object; items() of null yields
  // nothing, so all values stay empty.
  for (const auto& [key, value] : given.items()) out[key] = value;
  return out;
}

// Without `envFile` the command fills the content as compose text, with YAML escaping.
std::string substitute_args(const std::string& content, const Json& vars) {
  return Json{{"content", content}, {"variables", vars}}.dump();
}

// `vars` goes in as it is, so a caller can pass an array or an incomplete record as well as the
// full object.
std::string env_args(const std::string& content, const Json& vars, const std::string& env_file) {
  return Json{{"content", content}, {"variables", vars}, {"envFile", env_file}}.dump();
}

// SetUp stores the compose path in the configuration under base_, but creates neither the file nor
// its `docker` folder. A test therefore begins without a compose file and writes what it needs.
// The `env` and `fragments` folders used below sit beside that file, under
// compose().parent_path().
class ComposeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    test::change_config([this](config::ZentrixConfig& c) { c.docker_compose_path = compose().string(); });
  }
  fs::path compose() const { return work_.path() / "docker" / "docker-compose.yml"; }

  test::TempBaseDir base_;
  test::TempDir work_;
};

TEST_F(ComposeCommands, MissingFileThenSavedTextReadsBackExactly) {
  // This has to run before the save below, while the file is still missing.
  EXPECT_EQ(command_answer("get_compose_content"), error_of("Docker compose file not found. Download the template first."));

  // The text mixes "\n" with "\r\n" and holds a placeholder, a comment and non-ASCII letters.
  // Normalised line ends, a YAML round trip or an early fill would each change it and fail the
  // comparison.
  const std::string text = "services:\n  auth:\n    image: \"x:{{AUTH_TAG}}\"\r\n# kept as typed: ünïcode\n";
  test::LogCapture log("commands");
  // The folder is made on the way.
  EXPECT_EQ(command_answer("save_compose_content", Json{{"content", text}}.dump()), ok_text(compose().string()));
  EXPECT_EQ(command_answer("get_compose_content"), ok_text(text));
  EXPECT_EQ(log.count_starting("Saved compose file to " + compose().string()), 1u);

  // Something that is not a file of text is refused, not waited on.
  ASSERT_TRUE(os::write_file_atomic(compose(), std::string("\xff\xfe", 2)));
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. They are written straight to the file,
  // since a JSON argument could not carry them.
  EXPECT_EQ(command_answer("get_compose_content"),
            error_of("File operation failed: " + compose().string() + " is not valid UTF-8"));
  EXPECT_EQ(command_answer("save_compose_content", "{}"),
            test::invalid_args_answer("content", "save_compose_content", "missing field `content`"));
}

// The image update holds the file's lock from its read to its write: a save waits for it
// instead of being overwritten by the update's older text.
TEST_F(ComposeCommands, SaveWaitsForAnImageUpdateHoldingTheFile) {
  // The test itself plays the image update: it takes the lock, writes newer text while holding it
  // and then lets go. The save started in between must end up as the last writer.
  test::write_text(compose(), "image: old\n");
  auto taken = os::InterProcessLock::acquire(compose());
  ASSERT_TRUE(taken);
  // Held in an optional so that reset() can release the lock in the middle of the test.
  std::optional<os::InterProcessLock> lock(std::move(*taken));
  // std::launch::async forces a thread of its own. A deferred call would not start before get(),
  // and wait_for would answer `deferred` instead of `timeout`.
  auto save = std::async(std::launch::async,
                         [] { return command_answer("save_compose_content", R"({"content":"image: mine\n"})"); });
  // Still running after 300 ms means the save is waiting, as nothing else here holds it up.
  EXPECT_EQ(save.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(os::write_file_atomic(compose(), "image: updated\n"));
  // The release has to come before get(), which would otherwise wait for a save that is itself
  // waiting for this lock.
  lock.reset();
  EXPECT_EQ(save.get(), ok_text(compose().string()));
  // Had the save written before the update, the file would now read "image: updated".
  EXPECT_EQ(test::read_text(compose()), "image: mine\n");
}

// The compose text is kept YAML-safe; an env file (named by `envFile`) takes each value as
// it stands: no "$" doubled, no quotes around a line, whatever YAML would make of it. Both
// are filled in one pass, one line a value.
TEST_F(ComposeCommands, FillTable) {
  // The daemon's port and key come from the stored configuration, not from the request's
  // variables, so the rows with DAEMON_PORT and DAEMON_API_KEY give no values of their own. The
  // "$" in the key shows that these values are escaped by the same rules: `k$$y` in compose text,
  // `k$y` in an env file.
  test::change_config([](config::ZentrixConfig& c) {
    c.daemon = config::default_daemon_config();
    c.daemon->port = 9191;
    c.daemon->api_key = "k$y";
  });
  // A row that leaves out `env_file` is compose text; a row that names one is filled by the env
  // file's rules.
  struct Case {
    std::string content;
    Json given;
    std::string want;
    std::optional<std::string> env_file;
  };
  // Braces with blanks inside and names outside the table are left as typed, without an error. In
  // compose text `a$b"c` becomes `a$$b\"c`: the dollar is doubled and the quote gets a backslash.
  // In an env file `a"b\c` goes in unchanged, even between quotes that the template already has.
  const Case cases[] = {
      {"no placeholders: {{ here }}\n", {}, "no placeholders: {{ here }}\n"},
      {"x: \"{{UNKNOWN}} {{HOSPITAL_CODE}}\"", {{"hospital_code", "H1"}}, "x: \"{{UNKNOWN}} H1\""},
      {"a: \"{{SERVER_IP}}\"\nb: \"{{SERVER_IP}}\"", {{"server_ip", "10.0.0.5"}}, "a: \"10.0.0.5\"\nb: \"10.0.0.5\""},
      // Filled once: a value holding a later placeholder stays that text.
      {"n: \"{{HOSPITAL_NAME}}\"\np: \"{{MYSQL_PASSWORD}}\"",
       {{"hospital_name", "{{MYSQL_PASSWORD}}"}, {"mysql_password", "s3cret"}},
       "n: \"{{MYSQL_PASSWORD}}\"\np: \"s3cret\""},
      // Compose reads "$" itself, and the value sits in a double-quoted scalar.
      {"p: \"{{MYSQL_PASSWORD}}\"", {{"mysql_password", "a$b\"c"}}, "p: \"a$$b\\\"c\""},
      {"url: \"http://h:{{DAEMON_PORT}}\"\nkey: \"{{DAEMON_API_KEY}}\"", {}, "url: \"http://h:9191\"\nkey: \"k$$y\""},
      // Env files.
      {"MYSQL_PASSWORD={{MYSQL_PASSWORD}}\n", {{"mysql_password", "p$ss"}}, "MYSQL_PASSWORD=p$ss\n", "database.env"},
      {"HOSPITAL_NAME={{HOSPITAL_NAME}}\n", {{"hospital_name", "St. Mary's: North"}},
       "HOSPITAL_NAME=St. Mary's: North\n", "general.env"},
      {"A=\"{{HOSPITAL_LINE2}}\" # {{HOSPITAL_LINE3}}\n", {{"hospital_line2", "a\"b\\c"}, {"hospital_line3", "yes"}},
       "A=\"a\"b\\c\" # yes\n", "general.env"},
      {"N={{HOSPITAL_NAME}}\nP={{MYSQL_PASSWORD}}\n", {{"hospital_name", "{{MYSQL_PASSWORD}}"}, {"mysql_password", "s"}},
       "N={{MYSQL_PASSWORD}}\nP=s\n", "general.env"},
      {"PORT={{DAEMON_PORT}}\nKEY={{DAEMON_API_KEY}}\nX={{UNKNOWN}}\n", {}, "PORT=9191\nKEY=k$y\nX={{UNKNOWN}}\n",
       "realtime.env"},
  };
  for (const auto& c : cases) {
    const std::string args = c.env_file ? env_args(c.content, variables(c.given), *c.env_file)
                                        : substitute_args(c.content, variables(c.given));
    EXPECT_EQ(command_answer("substitute_compose_variables", args), ok_text(c.want)) << c.content;
  }
  // A line break in a value would add a line of its own: a second `services:` key in the compose
  // text, a further `EVIL=1` assignment in the env file. Both kinds of fill refuse it with the
  // same message, which names the variable's key and not the placeholder.
  for (const auto& args : {substitute_args("n: {{HOSPITAL_NAME}}", variables({{"hospital_name", "A\nservices: {}"}})),
                           env_args("N={{HOSPITAL_NAME}}", variables({{"hospital_name", "A\nEVIL=1"}}), "general.env")}) {
    EXPECT_EQ(command_answer("substitute_compose_variables", args),
              error_of("Validation failed: hospital_name must not contain a line break or other control character"));
  }
  // The name must be one of a fixed list, so a path is refused even though the content "x" has
  // nothing to fill.
  EXPECT_EQ(command_answer("substitute_compose_variables", env_args("x", variables(), "../zentrix.toml")),
            error_of("Validation failed: Unknown env file: '../zentrix.toml'. Valid files: general.env, database.env, "
                     "database-tarvik.env, orv.env, mail.env, pacs.env, realtime.env"));

  // A missing key is refused when the arguments are read, even if the content does not use it.
  // `mysql_user` is the exception that the next test covers.
  Json short_of_one = variables();
  short_of_one.erase("ostrel_tag");
  EXPECT_EQ(command_answer("substitute_compose_variables", substitute_args("x", short_of_one)),
            test::invalid_args_answer("variables", "substitute_compose_variables", "missing field `ostrel_tag`"));
  EXPECT_FALSE(fs::exists(compose()));  // nothing is written
}

// The page sends the record without `mysql_user` (the empty text then), or as an array of
// the 26 texts in field order; 25 texts are refused.
TEST_F(ComposeCommands, VariablesWithoutTheUserAndAsAnArray) {
  // The user is set and then erased, so "ignored" is not sent. The result `U=.H1` shows the empty
  // text before the dot and the hospital code still in its own field.
  Json no_user = variables({{"mysql_user", "ignored"}, {"hospital_code", "H1"}});
  no_user.erase("mysql_user");
  EXPECT_EQ(command_answer("substitute_compose_variables", env_args("U={{MYSQL_USER}}.{{HOSPITAL_CODE}}", no_user, "general.env")),
            ok_text("U=.H1"));

  // Each element carries its row's key, such as `mysql_user-v`. If the command read the array in
  // another order than the table's, a placeholder would show a neighbour's key.
  Json array = Json::array();
  for (const auto& row : compose_template::kVariableRows) array.push_back(std::string(row.key) + "-v");
  EXPECT_EQ(command_answer("substitute_compose_variables", env_args("{{MYSQL_USER}} {{OSTREL_TAG}}", array, "general.env")),
            ok_text("mysql_user-v ostrel_tag-v"));
  array.erase(array.end() - 1);
  const auto refused = command_answer("substitute_compose_variables", env_args("x", array, "general.env"));
  // The start of the message is compared, up to the colon; the reason after it is left open.
  EXPECT_TRUE(refused.starts_with("error \"invalid args `variables` for command `substitute_compose_variables`: "))
      << refused;
}

// The setup step and the page's "Apply variables" write the same bytes for the same values.
TEST_F(ComposeCommands, EnvFileFilledAsTheSetupStepFillsIt) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  // With no usable PATH and a docker socket that does not exist, the setup step works without the
  // machine's own docker. HOME points to a temporary folder for the same reason.
  test::ScopedEnv path("PATH", "/nonexistent");
  test::ScopedEnv docker("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  // The password gathers characters that YAML, a shell or a quoting env writer would treat
  // specially: "$", a colon, both kinds of quotes, "#" and a backslash. All of them must arrive
  // unchanged.
  const std::string password = "p$ss: \"x' #y\\z";
  test::change_config([&](config::ZentrixConfig& c) {
    c.hospital_code = "H1";
    c.server_ip = "10.1.2.3";
    c.mysql_user = "zelv";
    c.mysql_password = password;
  });
  const std::string tmpl = "CODE={{HOSPITAL_CODE}}\nIP={{SERVER_IP}}\nUSER={{MYSQL_USER}}\nMYSQL_PASSWORD={{MYSQL_PASSWORD}}\n";
  const fs::path general = compose().parent_path() / "env" / "general.env";
  test::write_text(general, tmpl);
  // The step fills general.env in place, so the template on disk is gone afterwards. `tmpl` keeps
  // its text for the page's command below.
  auto step = commands::setup_generate_config();
  ASSERT_TRUE(step) << step.error();
  const std::string by_step = test::read_text(general);
  // Compared with literal text first; otherwise the two ways could agree on the same wrong bytes.
  EXPECT_EQ(by_step, "CODE=H1\nIP=10.1.2.3\nUSER=zelv\nMYSQL_PASSWORD=" + password + "\n");

  // These repeat the values stored in the configuration above, because the command takes them from
  // its arguments while the setup step takes them from the configuration.
  const Json given = {{"hospital_code", "H1"}, {"server_ip", "10.1.2.3"}, {"mysql_user", "zelv"}, {"mysql_password", password}};
  EXPECT_EQ(command_answer("substitute_compose_variables", env_args(tmpl, variables(given), "general.env")),
            ok_text(by_step));
}

TEST_F(ComposeCommands, AssemblyOfNoModulesAndAllFlagsRequired) {
  // All 14 flags are sent as false. The loop starts from a complete record so that the erase
  // further down leaves exactly one out.
  Json modules = Json::object();
  for (const char* flag : {"auth", "pelvan", "orv", "pacs", "jomble", "comm", "realtime", "tarvik", "vendral",
                           "counter", "bridge", "integration", "ostrel", "brindle"}) {
    modules[flag] = false;
  }
  const std::string args = Json{{"modules", modules}}.dump();
  // The core fragment is needed even when no module is chosen.
  EXPECT_EQ(command_answer("assemble_compose_file", args),
            error_of("core.yml fragment not found. Download fragments first."));
  // core.yml has no final newline, yet `services:` must start on a line of its own: "name: zelv"
  // becomes "name: zelv\nservices:\n". The auth fragment exists, but its flag is false, so its
  // text must not appear.
  test::write_text(compose().parent_path() / "fragments" / "core.yml", "name: zelv");
  test::write_text(compose().parent_path() / "fragments" / "auth.yml", "  auth: {}\n");
  EXPECT_EQ(command_answer("assemble_compose_file", args), ok_text("name: zelv\nservices:\n"));
  modules["brindle"] = true;  // it has no fragment
  EXPECT_EQ(command_answer("assemble_compose_file", Json{{"modules", modules}}.dump()),
            ok_text("name: zelv\nservices:\n"));

  // A flag left out is an error and is not taken as false, even for a module without a fragment.
  modules.erase("brindle");
  EXPECT_EQ(command_answer("assemble_compose_file", Json{{"modules", modules}}.dump()),
            test::invalid_args_answer("modules", "assemble_compose_file", "missing field `brindle`"));
  // Assembly answers with the text and leaves the compose file unwritten.
  EXPECT_FALSE(fs::exists(compose()));
}

// A responder that accepts every record: the handle then reports what it advertises.
class AcceptingResponder final : public mdns::Responder {
 public:
  // Success is reported under the record's full service name, with nothing sent to the network.
  TextResult<std::string> register_service(const mdns::ServiceRecord& record) override {
    return mdns::full_service_name(record);
  }
  TextResult<void> withdraw(const std::string&) override { return {}; }
  void shutdown() override {}
};

// The answers are compared as text, so the order of the keys is part of what is checked, inside
// the nested objects too.
TEST_F(ComposeCommands, LiveAtStatusKeysSortedAtEveryLevel) {
  test::TempDir etc;
  // The file names localhost alone, which gives `hosts_configured` false; the variable below keeps
  // the machine's own hosts file out of the test.
  test::write_text(etc / "hosts", "127.0.0.1 localhost\n");
  test::ScopedEnv hosts("ZENTRIX_HOSTS_FILE", (etc / "hosts").string());
  // Neither probe yields a LAN address: the first is no address and the second is loopback.
  // `lan_ip` is therefore null on any machine.
  test::ScopedEnv probe1("ZENTRIX_LAN_PROBE_1", "not-an-address");
  test::ScopedEnv probe2("ZENTRIX_LAN_PROBE_2", "127.0.0.1");
  // Dumped as JSON because it is spliced into the expected answers, quotes included.
  const std::string hosts_path = Json((etc / "hosts").string()).dump();

  {
    // With the variable unset the site name falls back to `zelv.local`. The block ends this
    // setting before the next one begins.
    test::ScopedEnv site("ZENTRIX_SITE_LOCAL_NAME", std::nullopt);
    EXPECT_EQ(command_answer("get_live_at_status"),
              R"(ok {"hospital_code":"","hosts":{"hosts_configured":false,"hosts_path":)" + hosts_path +
                  R"(,"lan_ip":null,"names":null,"site_name":"zelv.local"},)"
                  R"("mdns":{"advertised_ip":null,"hostname":null,"running":false}})");
  }
  // The site name is the one the local-domain step writes into the hosts file.
  test::ScopedEnv site("ZENTRIX_SITE_LOCAL_NAME", "Clinic.Local");

  // The code is stored in capitals but the names use lower case: H1 gives `h1.zelv.local` and
  // `h1.zelv`. The site name `Clinic.Local` is lowered in the same way.
  test::change_config([](config::ZentrixConfig& c) { c.hospital_code = "H1"; });
  auto handle = std::make_shared<mdns::MdnsHandle>(mdns::MdnsOptions{
      [] { return TextResult<std::unique_ptr<mdns::Responder>>(std::make_unique<AcceptingResponder>()); },
      [] { return std::optional<std::string>("10.1.2.3"); }, 1h});
  ASSERT_TRUE(mdns::start_mdns(*handle, "H1"));
  // The command must be given this handle: its `mdns` part reports what the handle advertises.
  const auto run = test::run_command(handle, "get_live_at_status");
  ASSERT_TRUE(run.answer.ok) << run.answer.json;
  EXPECT_EQ(run.answer.json,
            R"({"hospital_code":"H1","hosts":{"hosts_configured":false,"hosts_path":)" + hosts_path +
                R"(,"lan_ip":null,"names":{"code":"h1","mdns_name":"h1.zelv.local","router_name":"h1.zelv"},)"
                R"("site_name":"clinic.local"},)"
                R"("mdns":{"advertised_ip":"10.1.2.3","hostname":"h1.zelv.local","running":true}})");

  // An unclosed array breaks the settings file. This comes last, since the configuration cannot be
  // loaded from here on.
  test::write_text(base_.path() / "zentrix.toml", "hospital_code = [");
  EXPECT_TRUE(command_answer("get_live_at_status").starts_with("error ")) << "an unreadable configuration fails";
}

}  // namespace
}  // namespace zentrix::gui_commands
