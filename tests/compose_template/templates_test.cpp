/*
 * Checks the road a compose template takes: placeholders are filled from the template variables
 * and the daemon settings, fragments are fetched from a bucket and joined into one file, and the
 * token route in that file is kept in step with the daemon. The substitution and route cases are
 * plain text in, text out. The folder cases first write a compose path into the config on disk,
 * because the functions under test work out their folders from it. The download fixture builds on
 * the folder one and adds a fake cloud, whose objects the tests put in place and whose recorded
 * requests they read back.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compose_template/templates.h"
#include <sys/stat.h>

#include "config/daemon_in_use.h"
#include "config/store.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/test_env.h"

namespace zentrix::compose_template {
namespace {

namespace fs = std::filesystem;
// The download fixture exports this name and the tests store objects under it; the two must agree
// or the fetches find nothing.
constexpr const char* kBucket = "zelv-releases-test";

// Walking kVariableRows gives each listed field a text made from its own key, such as
// "auth_tag-value", so a placeholder wired to the wrong field shows up in the result. The two
// fields set afterwards have short values that the expected strings spell out.
TemplateVariables sample_variables() {
  TemplateVariables v;
  for (const auto& row : kVariableRows) v.*(row.field) = std::string(row.key) + "-value";
  v.hospital_code = "H1";
  v.server_ip = "10.0.0.5";
  return v;
}

TEST(Substitution, FillsKnownPlaceholdersInOnePassAndKeepsTheRest) {
  TemplateVariables v = sample_variables();
  v.hospital_logo_url = "";
  v.hospital_name = "St {{SERVER_IP}} {{MYSQL_PASSWORD}}";  // never read as placeholders
  v.mysql_password = "p$ss";
  struct Case {
    std::string_view text;
    Target target;
    std::string_view want;
  };
  // Matching is exact: unknown names, lower case and single braces stay as they are, and in
  // {{{HOSPITAL_CODE}}} only the inner pair is used up, leaving {H1}. For Compose a dollar sign
  // inside a value is doubled, because Compose reads $$ as a literal $; the template's own $HOME
  // is left alone so that it still interpolates.
  const Case cases[] = {
      {"code={{HOSPITAL_CODE}} ip={{SERVER_IP}}", Target::Env, "code=H1 ip=10.0.0.5"},
      {"logo=[{{HOSPITAL_LOGO_URL}}]", Target::Env, "logo=[]"},
      {"{{UNKNOWN}} {{DAEMON_PORT}} {HOSPITAL_CODE} {{hospital_code}}", Target::Env,
       "{{UNKNOWN}} {{DAEMON_PORT}} {HOSPITAL_CODE} {{hospital_code}}"},
      {"{{{HOSPITAL_CODE}}}", Target::Env, "{H1}"},
      {"name={{HOSPITAL_NAME}}", Target::Env, "name=St {{SERVER_IP}} {{MYSQL_PASSWORD}}"},
      {"pw={{MYSQL_PASSWORD}}", Target::Env, "pw=p$ss"},
      {"pw={{MYSQL_PASSWORD}} $HOME", Target::Compose, "pw=p$$ss $HOME"},
      {"{{OSTREL_TAG}}{{AUTH_TAG}}", Target::Env, "ostrel_tag-valueauth_tag-value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitute_template_variables(c.text, v, c.target), c.want) << c.text;
  }
}

TEST(Substitution, DaemonPlaceholdersUseTheSettingsOrTheirDefaults) {
  const std::string text = "port={{DAEMON_PORT}} key={{DAEMON_API_KEY}} code={{HOSPITAL_CODE}}";
  // Without settings the port falls back to 9090 and the key to empty text. Placeholders outside
  // the daemon's set pass through untouched.
  EXPECT_EQ(substitute_daemon_variables(text, std::nullopt, Target::Env), "port=9090 key= code={{HOSPITAL_CODE}}");
  config::DaemonConfig d;
  d.port = 9191;
  d.api_key = "k$y";
  EXPECT_EQ(substitute_daemon_variables(text, d, Target::Compose), "port=9191 key=k$$y code={{HOSPITAL_CODE}}");

  TemplateVariables v = sample_variables();
  // A value that looks like a daemon placeholder must come out literally. Filling the template
  // variables first and the daemon ones in a second pass would turn the hospital name into the API
  // key.
  v.hospital_name = "{{DAEMON_API_KEY}}";
  EXPECT_EQ(substitute_all_variables("{{HOSPITAL_NAME}}/{{DAEMON_API_KEY}}", v, d, Target::Env),
            "{{DAEMON_API_KEY}}/k$y");
}

TEST(Substitution, ControlCharactersAreRefusedByFieldName) {
  EXPECT_TRUE(check_template_values(sample_variables(), std::nullopt));
  // The last value ends in byte 0x01, not in a null byte, which would cut the C string short
  // before the check could see it.
  for (const char* bad : {"a\nb", "a\rb", "tab\there", "nul\x01"}) {
    TemplateVariables v = sample_variables();
    v.hospital_line3 = bad;
    auto r = check_template_values(v, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::Validation);
    EXPECT_NE(r.error().message.find("hospital_line3"), std::string::npos);
  }
  config::DaemonConfig d;
  // Written into an env file, this key would end its line early and add a second assignment,
  // EVIL=1.
  d.api_key = "k\nEVIL=1";
  EXPECT_FALSE(check_template_values(sample_variables(), d));
}

// A password with the characters YAML reads is written so that the file still says the
// password, whatever scalar the template puts it in; the result always parses.
TEST(Substitution, ComposeValuesAreEscapedForTheScalarTheyAreWrittenInto) {
  TemplateVariables v = sample_variables();
  // One value collects the troublesome characters: a hash, a colon followed by a space, both kinds
  // of quote, a dollar sign and a backslash.
  v.mysql_password = R"(p#w: "$x\ it's)";
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The escape depends on the scalar around the placeholder. Double quotes need \" and \\, single
  // quotes only a doubled ', and a plain scalar is wrapped in double quotes as a whole. For a list
  // item that includes the PW= prefix, since a quote opening mid-scalar would be literal text.
  // Inside a comment just the dollar sign is doubled.
  const Case cases[] = {
      {R"(    PW: "{{MYSQL_PASSWORD}}")", R"(    PW: "p#w: \"$$x\\ it's")"},
      {R"(    PW: '{{MYSQL_PASSWORD}}')", R"(    PW: 'p#w: "$$x\ it''s')"},
      {"    PW: {{MYSQL_PASSWORD}}", R"(    PW: "p#w: \"$$x\\ it's")"},
      {"    PW: {{MYSQL_PASSWORD}}  # the password", R"(    PW: "p#w: \"$$x\\ it's"  # the password)"},
      {"      - PW={{MYSQL_PASSWORD}}", R"(      - "PW=p#w: \"$$x\\ it's")"},
      {"      - DB={{HOSPITAL_CODE}}_{{MYSQL_PASSWORD}}/x", R"(      - "DB=H1_p#w: \"$$x\\ it's/x")"},
      {"      - PW={{MYSQL_PASSWORD}} # {{MYSQL_PASSWORD}}", R"(      - "PW=p#w: \"$$x\\ it's" # p#w: "$$x\ it's)"},
      // Values a plain scalar holds as they are stay unquoted.
      {"    image: reg/zelv-auth:{{AUTH_TAG}}", "    image: reg/zelv-auth:auth_tag-value"},
      {"      - SERVER_IP={{SERVER_IP}}", "      - SERVER_IP=10.0.0.5"},
  };
  for (const auto& c : cases) {
    const std::string filled = substitute_template_variables(c.text, v, Target::Compose);
    EXPECT_EQ(filled, c.want) << c.text;
    // The line is indented as part of a service, so it is put under one before parsing. This
    // catches output that equals the expected text but is not valid YAML.
    EXPECT_TRUE(check_compose_text("services:\n  x:\n" + filled + "\n")) << filled;
  }
  // Words YAML would read as a truth value or nothing are quoted where they stand alone.
  v.mysql_password = "yes";
  EXPECT_EQ(substitute_template_variables("PW: {{MYSQL_PASSWORD}}", v, Target::Compose), "PW: \"yes\"");
  // An env file has no truth values, so the same word stays bare there.
  EXPECT_EQ(substitute_template_variables("PW: {{MYSQL_PASSWORD}}", v, Target::Env), "PW: yes");

  // The scalar ends at the second quote, which leaves b" as stray text the parser must reject.
  const auto broken = check_compose_text("services:\n  x:\n    PW: \"a\"b\"\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::Validation);
  EXPECT_TRUE(broken.error().message.starts_with("docker-compose.yml would not read back: ")) << broken.error().message;
}

TEST(TemplateVariablesReader, ObjectArrayMissingAndDoubledFields) {
  const TemplateVariables v = sample_variables();
  nlohmann::ordered_json object = template_variables_to_json(v);
  // Unknown keys are ignored, so an object with extra fields still reads back equal.
  object["not_a_field"] = 1;
  EXPECT_EQ(template_variables_from_json(object).value(), v);

  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  // The array form carries no names; values are matched by position, in the order of
  // kVariableRows.
  for (const auto& row : kVariableRows) array.push_back(v.*(row.field));
  EXPECT_EQ(template_variables_from_json(array).value(), v);

  nlohmann::ordered_json no_user = template_variables_to_json(v);
  // mysql_user may be absent and then reads as empty text, unlike server_ip below, whose absence
  // is an error. The full stop in the template makes the empty result visible.
  no_user.erase("mysql_user");
  auto read = template_variables_from_json(no_user);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(substitute_template_variables("u={{MYSQL_USER}}.", *read, Target::Env), "u=.");

  nlohmann::ordered_json no_ip = template_variables_to_json(v);
  no_ip.erase("server_ip");
  auto missing = template_variables_from_json(no_ip);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `server_ip`"), std::string::npos) << missing.error();

  // One element short is refused, since positions are the only link between values and fields.
  array.erase(array.end() - 1);
  EXPECT_FALSE(template_variables_from_json(array));

  // Duplicates have to be caught while reading the text, because a parsed JSON object has already
  // merged the two keys. Other required fields are missing here as well, so the duplicate must be
  // reported ahead of them.
  const std::string doubled = R"({"hospital_code":"A","hospital_code":"B"})";
  auto twice = template_variables_from_text(doubled);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `hospital_code`"), std::string::npos) << twice.error();
}

class ComposeFolders : public ::testing::Test {
 protected:
  // By hand: the cases include a relative path, which no writer of the program stores.
  void use_compose_path(const std::string& path) {
    test::hand_edit_config([&](config::ZentrixConfig& c) { c.docker_compose_path = path; });
  }
  // Has to name the folder compose_fragments_dir() derives when the compose file sits directly in
  // work_.
  fs::path fragments() const { return work_.path() / "fragments"; }

  test::TempBaseDir base_;
  // Members are built in the order they are declared, so home_ must stay above home_env_, whose
  // initializer reads its path.
  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::TempDir work_;
};

TEST_F(ComposeFolders, EmptyPathFallsBackToTheHomeFolder) {
  use_compose_path("");
  const fs::path docker = home_.path() / "zelv" / "docker";
  EXPECT_EQ(default_docker_dir(), docker);
  EXPECT_EQ(compose_file_path(), docker / "docker-compose.yml");
  EXPECT_EQ(compose_env_dir(), docker / "env");
  EXPECT_EQ(compose_fragments_dir(), docker / "fragments");

  use_compose_path((work_.path() / "docker-compose.yml").string());
  EXPECT_EQ(compose_file_path(), work_.path() / "docker-compose.yml");
  EXPECT_EQ(compose_env_dir(), work_.path() / "env");
  // With no folder to take from the path, the fallback is the home folder and not the directory
  // the process happens to run in.
  use_compose_path("docker-compose.yml");  // no parent
  EXPECT_EQ(compose_fragments_dir(), docker / "fragments");
}

TEST_F(ComposeFolders, AssemblyJoinsCoreAndEnabledFragments) {
  use_compose_path((work_.path() / "docker-compose.yml").string());
  // No fragment has been written yet. The core one is required, so its absence is an error,
  // whereas a missing service fragment is merely logged and skipped.
  auto none = assemble_compose_file({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(user_message(none.error()), kCoreFragmentMissing);

  // Core has neither a final newline nor a services line; the assembly supplies both, even when no
  // module is enabled. The pacs fragment written below exists but is not switched on, so it must
  // not appear in the results.
  test::write_text(fragments() / "core.yml", "version: '3'");
  test::write_text(fragments() / "auth.yml", "  auth:\n    image: a\n");
  test::write_text(fragments() / "orv.yml", "  orv:\n    image: o");  // no final newline
  test::write_text(fragments() / "pacs.yml", "  pacs:\n");
  EXPECT_EQ(assemble_compose_file({}).value(), "version: '3'\nservices:\n");

  firestore::ServiceModules m;
  m.auth = m.orv = m.tarvik = m.brindle = true;  // medical.yml missing; brindle has none
  test::LogCapture logs("compose_template");
  EXPECT_EQ(assemble_compose_file(m).value(),
            "version: '3'\nservices:\n  auth:\n    image: a\n  orv:\n    image: o\n");
  EXPECT_EQ(logs.count_starting("Fragment file medical.yml not found, skipping"), 1u);
}

class TemplateDownloads : public ComposeFolders {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no download runs half configured.
  void SetUp() override {
    ASSERT_TRUE(cloud_.install_key());
    use_compose_path((work_.path() / "docker-compose.yml").string());
  }
  test::CloudFake cloud_;
  // Made from cloud_, so it must be declared after it; destruction in reverse order then releases
  // the endpoints while the fake still exists.
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_ = cloud_.endpoints();
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kBucket};
};

TEST_F(TemplateDownloads, FetchesWhatIsMissingAndNeverReplacesLocalFiles) {
  // Two of the fragments are left out of the bucket to stand for objects that do not exist there.
  for (const auto& row : kFragmentRows) {
    if (row.file != "vendral.yml" && row.file != "counter.yml") {
      cloud_.put_object(kBucket, "templates/fragments/" + std::string(row.file), "# " + std::string(row.file));
    }
  }
  // Present both here and in the bucket with different text, which shows that the local copy wins.
  test::write_text(fragments() / "auth.yml", "edited");
  auto first = download_compose_template();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->fragments_dir, fragments().string());
  // The skipped list mixes files already on disk with ones the bucket lacks, and neither makes the
  // call fail. Of 14 fragments, one is local and two are absent, leaving 11 downloads.
  EXPECT_EQ(first->skipped, (std::vector<std::string>{"auth.yml", "vendral.yml", "counter.yml"}));
  EXPECT_EQ(first->downloaded.size(), 11u);
  EXPECT_EQ(first->downloaded.front(), "core.yml");
  EXPECT_EQ(test::read_text(fragments() / "auth.yml"), "edited");
  EXPECT_EQ(test::read_text(fragments() / "frontend.yml"), "# frontend.yml");

  // With these two written by hand all 14 fragments are on disk, so the next run has nothing to
  // ask for.
  test::write_text(fragments() / "vendral.yml", "v");
  test::write_text(fragments() / "counter.yml", "c");
  // Drops the first run's requests, which would otherwise be counted by the check that no template
  // was requested.
  cloud_.clear_requests();
  auto second = download_compose_template();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->downloaded.empty());
  EXPECT_EQ(second->skipped.size(), 14u);
  EXPECT_TRUE(cloud_.requests_to("templates/").empty());

  cloud_.put_object(kBucket, "templates/env/general.env", "A={{HOSPITAL_CODE}}\n");
  cloud_.put_object(kBucket, "templates/env/realtime.env", "R=1\n");
  auto env = download_env_templates();
  ASSERT_TRUE(env) << env.error().to_string();
  EXPECT_EQ(env->files_downloaded, (std::vector<std::string>{"general.env", "realtime.env"}));
  // Two of the seven env templates are in the bucket; the other five count as skipped.
  EXPECT_EQ(env->files_skipped.size(), 5u);
  // Downloading stores the template as it is; its placeholders are still unfilled.
  EXPECT_EQ(test::read_text(work_.path() / "env" / "general.env"), "A={{HOSPITAL_CODE}}\n");
}

// A template that would hand the containers a loader or JVM option variable is not
// written; the others are.
TEST_F(TemplateDownloads, AnEnvTemplateThatChangesWhatRunsIsNotWritten) {
  cloud_.put_object(kBucket, "templates/env/general.env", "A=1\n");
  // The variable sits on the second line behind an export prefix, so a check of the first line or
  // of bare names alone would miss it.
  cloud_.put_object(kBucket, "templates/env/orv.env", "B=2\nexport JAVA_TOOL_OPTIONS=-javaagent:/x.jar\n");
  cloud_.put_object(kBucket, "templates/env/mail.env", "C=3\r LD_PRELOAD=/tmp/x.so\n");
  test::LogCapture logs("compose_template");
  auto env = download_env_templates();
  // A refused template does not fail the call; it is left out of the downloaded list and logged
  // with its line and variable.
  ASSERT_TRUE(env) << env.error().to_string();
  EXPECT_EQ(env->files_downloaded, (std::vector<std::string>{"general.env"}));
  EXPECT_FALSE(fs::exists(work_.path() / "env" / "orv.env"));
  EXPECT_FALSE(fs::exists(work_.path() / "env" / "mail.env"));
  EXPECT_EQ(logs.count_starting("Not writing orv.env: line 2: JAVA_TOOL_OPTIONS changes what the JVM"), 1u);
  EXPECT_EQ(logs.count_starting("Not writing mail.env: line 2: LD_PRELOAD changes what the JVM"), 1u);
}

TEST_F(TemplateDownloads, NoCredentialsStopBeforeAnyFetchButTheFolderIsMade) {
  ASSERT_TRUE(config::update_config([](config::ZentrixConfig& c) -> Status {
    c.gcs_credentials_path.reset();
    return {};
  }));
  cloud_.clear_requests();
  auto r = download_env_templates();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::GcsConnection);
  // The folder is made before the credentials are looked at, so a failed call still leaves it
  // behind.
  EXPECT_TRUE(fs::is_directory(work_.path() / "env"));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST(TokenRoute, OnlyTheLinesThatNameAnotherRouteOrKeyAreWrittenAgain) {
  config::DaemonConfig daemon;
  daemon.port = 9191;
  // The dollar sign and the quote give this key a different spelling in the file: k$y"1 is written
  // as "k$$y\"1".
  daemon.api_key = "k$y\"1";
  const std::string route = "\"http://127.0.0.1:9191/api/gcp/token\"";
  const std::string key = R"("k$$y\"1")";
  struct Case {
    std::string_view name;
    std::string text;
    // No value means the text already agrees, which lets a caller tell that nothing needs writing.
    std::optional<std::string> want;
  };
  // Values are compared by what they say, not by how they are quoted: 'k$$y"1' already equals the
  // key and stays. A line that does differ gets a double-quoted value, or a wholly quoted list
  // item, while its indentation, key spelling and line ending survive. Names must match in full,
  // so ZELV_TOKEN_KEYS is left alone.
  const Case cases[] = {
      {"port changed",
       "services:\n  pacs:\n    environment:\n      ZELV_TOKEN_ENDPOINT: \"http://127.0.0.1:9090/api/gcp/token\"\n"
       "      ZELV_TOKEN_KEY: " + key + "\n      OTHER: \"x\"   # kept\n",
       "services:\n  pacs:\n    environment:\n      ZELV_TOKEN_ENDPOINT: " + route + "\n      ZELV_TOKEN_KEY: " +
           key + "\n      OTHER: \"x\"   # kept\n"},
      {"key changed, plain and single-quoted forms",
       "      ZELV_TOKEN_ENDPOINT: http://127.0.0.1:9191/api/gcp/token # route\n      'ZELV_TOKEN_KEY': 'old''key'\n",
       "      ZELV_TOKEN_ENDPOINT: http://127.0.0.1:9191/api/gcp/token # route\n      'ZELV_TOKEN_KEY': " + key + "\n"},
      {"nothing changed", "      ZELV_TOKEN_ENDPOINT: " + route + "\n      ZELV_TOKEN_KEY: 'k$$y\"1'\n", std::nullopt},
      {"list items",
       "    environment:\n      - ZELV_TOKEN_ENDPOINT=http://127.0.0.1:1/api/gcp/token\n      - \"ZELV_TOKEN_KEY=k$$y\\\"1\"\n",
       "    environment:\n      - \"ZELV_TOKEN_ENDPOINT=http://127.0.0.1:9191/api/gcp/token\"\n      - \"ZELV_TOKEN_KEY=k$$y\\\"1\"\n"},
      {"line breaks of either kind and no final one",
       "a:\r\n  ZELV_TOKEN_KEY: \"\"\r\nb: 2", "a:\r\n  ZELV_TOKEN_KEY: " + key + "\r\nb: 2"},
      {"other names, comments and values that only mention it",
       "  ZELV_TOKEN_ENDPOINT_OLD: x\n  # ZELV_TOKEN_KEY: old\n  NOTE: \"ZELV_TOKEN_KEY: old\"\n  ZELV_TOKEN_KEYS: y\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto aligned = align_token_route(c.text, daemon);
    EXPECT_EQ(aligned, c.want);
    if (aligned) {
      EXPECT_TRUE(check_compose_text(*aligned));
      EXPECT_EQ(align_token_route(*aligned, daemon), std::nullopt) << "a second pass changes nothing";
    }
  }
}

// The compose file follows the daemon that runs (here: this process, listening on its
// port): a port or key saved since its start is not what the services are given.
TEST_F(ComposeFolders, TheComposeFileFollowsTheDaemonThatRuns) {
  const fs::path compose = work_.path() / "docker-compose.yml";
  use_compose_path(compose.string());
  test::SilentListener daemon_port;
  ASSERT_TRUE(daemon_port.ok());
  // The listener's port is known only at run time, so the expected route is built from it.
  const std::string running_route = "http://127.0.0.1:" + std::to_string(daemon_port.port()) + "/api/gcp/token";
  // The trailing comment and the password with its $$ are there to show that lines outside the
  // token route come through unchanged.
  const auto file_text = [](std::string_view route, std::string_view key) {
    return fmt::format(
        "services:\n  pacs:\n    image: \"r/pacs:1\"  # pinned\n    environment:\n      ZELV_TOKEN_ENDPOINT: \"{}\"\n"
        "      ZELV_TOKEN_KEY: \"{}\"\n      SPRING_DATASOURCE_PASSWORD: \"p$$w\"\n",
        route, key);
  };
  struct Row {
    std::string_view name;
    std::string route;  // in the file before
    std::string_view key;
    bool written;
  };
  const Row rows[] = {
      {"port changed", "http://127.0.0.1:9090/api/gcp/token", "running-key", true},
      {"key changed", running_route, "leaked-key", true},
      {"nothing changed", running_route, "running-key", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The settings name a port and key saved since the daemon's start.
    test::hand_edit_config([&](config::ZentrixConfig& c) {
      auto d = config::default_daemon_config();
      d.port = 9090;
      d.api_key = "saved-key";
      c.daemon = d;
    });
    // This record outranks the settings edited above. If the settings were used, the file would
    // get port 9090 and "saved-key", and the comparison below would fail.
    ASSERT_TRUE(config::record_daemon_in_use(daemon_port.port(), "running-key"));
    // The previous row's save left a file behind; removing it gives each row a new one with its
    // own mode.
    fs::remove(compose);
    test::write_text(compose, file_text(row.route, row.key));
    // Deliberately unlike the 0600 a rewrite leaves, so the mode afterwards tells whether the file
    // was written.
    fs::permissions(compose, fs::perms(0640));
    struct stat before {};
    ASSERT_EQ(::stat(compose.c_str(), &before), 0);

    const auto cfg = config::load_config().value();
    const auto aligned = align_compose_file(cfg);
    ASSERT_TRUE(aligned) << aligned.error().to_string();
    EXPECT_EQ(*aligned, row.written);
    EXPECT_EQ(test::read_text(compose), file_text(running_route, "running-key"));
    struct stat after {};
    ASSERT_EQ(::stat(compose.c_str(), &after), 0);
    if (row.written) {
      EXPECT_EQ(after.st_mode & 0777, 0600u);
    } else {
      // Equal text alone would not prove that nothing was written. Inode, mode and modification
      // time together rule out both a replaced file and one rewritten in place.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode & 0777, 0640u);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    }

    // A page's save that names the old route is given the running one too.
    ASSERT_TRUE(save_compose_file(cfg, file_text("http://127.0.0.1:9090/api/gcp/token", "saved-key")));
    EXPECT_EQ(test::read_text(compose), file_text(running_route, "running-key"));
  }
  // Must come before the checks below, which expect the saved port and key to apply again.
  config::forget_daemon_in_use();

  // With no daemon running, the settings count.
  EXPECT_TRUE(align_compose_file(config::load_config().value()).value());
  // The loop left the running route in the file, so returning to the saved port 9090 and key
  // counts as a change.
  EXPECT_EQ(test::read_text(compose), file_text("http://127.0.0.1:9090/api/gcp/token", "saved-key"));
  // Aligning does not create a compose file; without one it reports NotFound.
  fs::remove(compose);
  const auto missing = align_compose_file(config::load_config().value());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(EnvFileNames, OnlyTheSevenTemplatesAreValid) {
  EXPECT_TRUE(check_env_file_name("mail.env"));
  // Names are accepted from a fixed list, so a path that climbs out of the env folder is refused
  // like any other unknown name, and the message lists what would be accepted.
  auto bad = check_env_file_name("../zentrix.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "Unknown env file: '../zentrix.toml'. Valid files: general.env, database.env, database-tarvik.env, "
            "orv.env, mail.env, pacs.env, realtime.env");
}

}  // namespace
}  // namespace zentrix::compose_template
