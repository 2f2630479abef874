/*
 * Checks how a compose file, the .env beside it and the files of its env folder become hospital
 * and database settings. The single steps are tested on plain text and maps: network mode,
 * placeholder filling and the reading of typed values. The whole path is tested by writing a site
 * to a temp folder and passing its compose file to detect_compose_environment, which finds the
 * other files from there. Besides values, the result names keys left out for an unset variable,
 * keys on which services differ and keys left undecided, so that an absent value can be told from
 * one that could not be determined.
 */
#include "detection/compose_environment.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "support/test_env.h"

namespace zentrix::detection {
namespace {

using test::write_text;
namespace fs = std::filesystem;

// Host wins in any letter case, quoted or not, even when top-level networks follow it. After that,
// a networks: line with no indent gives Bridge, with either kind of line ending, but not when it
// is the very first line; one indented by spaces or a tab does not count. A host-gateway entry
// gives Bridge too, while network_mode: bridge on its own stays Unknown.
TEST(ComposeNetworkMode, FirstMatchingRuleDecides) {
  const struct {
    const char* name;
    const char* compose;
    NetworkMode mode;
  } cases[] = {
      {"host in capitals", "services:\n  web:\n    network_mode: HOST\n", NetworkMode::Host},
      {"quoted host", "services:\n  web:\n    network_mode: \"host\"\nnetworks:\n  x:\n", NetworkMode::Host},
      {"only bridge named", "services:\n  web:\n    network_mode: bridge\n", NetworkMode::Unknown},
      {"top-level networks", "services:\n  web:\n    image: x\nnetworks:\n  zelv:\n", NetworkMode::Bridge},
      {"networks with CRLF", "services:\r\n  web:\r\n    image: x\r\nnetworks:\r\n", NetworkMode::Bridge},
      {"networks only on the first line", "networks:\n  zelv:\nservices:\n", NetworkMode::Unknown},
      {"networks only indented", "services:\n  web:\n    networks:\n      - zelv\n", NetworkMode::Unknown},
      {"networks after a tab", "services:\n\tnetworks:\n", NetworkMode::Unknown},
      {"host gateway", "services:\n  web:\n    extra_hosts:\n      - host.docker.internal:host-gateway\n",
       NetworkMode::Bridge},
      {"nothing", "services:\n  web:\n    image: x\n", NetworkMode::Unknown},
      {"empty", "", NetworkMode::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_network_mode(c.compose), c.mode) << c.name;
}

// Text that is not such a number gives the default of 5. The top of the range, 4294967295, is
// taken as it is; one more gives 5 and does not wrap to 0. A leading plus and leading zeros are
// accepted, an inner blank and a minus are not.
TEST(ComposeEnvironment, PoolSizeIsAnUnsigned32BitNumber) {
  const std::map<std::string, std::uint32_t> cases{
      {"20", 20}, {"+20", 20}, {"abc", 5}, {"-3", 5}, {"", 5}, {"+", 5}, {"4294967295", 4294967295u},
      {"4294967296", 5}, {"2 0", 5}, {"0020", 20}};
  for (const auto& [value, expected] : cases) {
    const EnvMap env{{"spring.datasource.hikari.maximumpoolsize", value}};
    EXPECT_EQ(database_credentials_from_env(env).pool_size, expected) << "'" << value << "'";
  }
  // With no variables at all, user and password are empty and the host, port and pool size take
  // their defaults.
  EXPECT_EQ(database_credentials_from_env({}), (DatabaseCredentials{"", "", "localhost", 3306, 5}));
}

// Presence decides, not content: an empty hospital.short.code still hides the older key, so the
// code becomes empty and does not fall back to "OLD".
TEST(ComposeEnvironment, HospitalCodeTakesTheShortCodeKeyWheneverPresent) {
  EXPECT_EQ(hospital_info_from_env({{"zelv.hospital.code", "OLD"}, {"hospital.short.code", "NEW"}}).code, "NEW");
  EXPECT_EQ(hospital_info_from_env({{"zelv.hospital.code", "OLD"}, {"hospital.short.code", ""}}).code, "");
  EXPECT_EQ(hospital_info_from_env({{"zelv.hospital.code", "OLD"}}).code, "OLD");
}

// A compose file in a temp folder, with an env folder beside it when `env` is given.
struct Deployment {
  test::TempDir dir;
  // Initialised from `dir`, so it has to stay declared after it: members are initialised in order
  // of declaration.
  fs::path compose = dir / "docker-compose.yml";
  Deployment(const std::string& compose_text, const std::optional<std::map<std::string, std::string>>& env) {
    write_text(compose, compose_text);
    // No map means no env folder, whereas an empty map still creates an empty one;
    // OnlyRegularFilesAreRead uses the latter and fills the folder itself.
    if (!env) return;
    fs::create_directories(dir / "env");
    for (const auto& [name, text] : *env) write_text(dir / "env" / name, text);
  }
};

// A service that reads the two env files when they are there.
constexpr const char* kPlainCompose =
    "services:\n  web:\n    image: x\n    env_file:\n"
    "      - {path: env/general.env, required: false}\n"
    "      - {path: env/database.env, required: false}\n";

TEST(ComposeEnvironment, DetectsFromEnvFilesOrInlineBlocks) {
  using Files = std::map<std::string, std::string>;
  const struct {
    const char* name;
    std::string compose;
    std::optional<Files> env;
    // Files are listed because they are there, not because they could be read: the refused and the
    // non-UTF-8 general.env appear here although they yield no values.
    std::vector<std::string> found;
    // nullopt means no hospital value was taken at all. A key with nothing after its equals sign
    // gives a HospitalInfo of empty fields instead, as the case with keys of no value shows.
    std::optional<HospitalInfo> hospital;
    // In the inline case the values come from two services: the user name from web and the pool
    // size 12 from db. The password stays empty because its line stands under ports and not under
    // environment.
    std::optional<DatabaseCredentials> database;
  } cases[] = {
      {"only database.env", kPlainCompose,
       Files{{"database.env", "spring.datasource.username=zelv\nspring.datasource.password=\"s3cret\"\n"}},
       {"database.env"}, std::nullopt, DatabaseCredentials{"zelv", "s3cret", "localhost", 3306, 5}},
      {"empty general.env", kPlainCompose, Files{{"general.env", ""}}, {"general.env"}, std::nullopt, std::nullopt},
      {"general.env with keys of no value", kPlainCompose, Files{{"general.env", "zelv.hospital.name.en=\n"}},
       {"general.env"}, HospitalInfo{}, std::nullopt},
      {"known files in fixed order, others not listed", kPlainCompose,
       Files{{"pacs.env", ""}, {"orv.env", ""}, {"notes.env", ""}, {"database-tarvik.env", ""}, {"mail.env", ""}},
       {"orv.env", "mail.env", "pacs.env", "database-tarvik.env"}, std::nullopt, std::nullopt},
      {"env files read as compose reads them, a later duplicate wins", kPlainCompose,
       Files{{"general.env",
              "# identity\n"
              "zelv.hospital.code=OLD\n"
              "hospital.short.code=H1 # the site's code\n"
              "zelv.hospital.name.en=\"City Hospital\"\n"
              "zelv.hospital.line2.en='Main Road'\n"
              "zelv.server.ip=10.0.0.1\n"
              "export zelv.server.ip = 10.0.0.2\r\n"
              "zelv.hospital.reg.no\n"}},
       {"general.env"}, HospitalInfo{"H1", "City Hospital", "10.0.0.2", "Main Road", "", ""}, std::nullopt},
      // Compose refuses to start a service whose env file does not read: none of its values is known.
      {"an env file compose refuses gives nothing", kPlainCompose,
       Files{{"general.env", "hospital.short.code=H1\nhospital.logo.url=\"\n"},
             {"database.env", "spring.datasource.username=u\n"}},
       {"general.env", "database.env"}, std::nullopt, std::nullopt},
      {"general.env that is not UTF-8 is unreadable", kPlainCompose,
       Files{{"general.env", "zelv.hospital.name.en=\xff\xfe\n"}, {"database.env", "spring.datasource.username=u\n"}},
       {"general.env", "database.env"}, std::nullopt, std::nullopt},
      // A list entry's text is the value as written (quotes and all), as compose passes it;
      // YAML's own quotes and comments are YAML's.
      {"inline list entries at the block's indent, and the mapping form",
       "services:\n"
       "  web:\n"
       "    image: x\n"
       "    environment:\n"
       "    - hospital.short.code=H7\n"
       "    -   zelv.hospital.name.en=\"City Hospital\"\n"
       "    - 'zelv.hospital.line2.en=Main Road'\n"
       "    - spring.datasource.username=zelv\n"
       "\n"
       "      # - zelv.server.ip=commented\n"
       "    ports:\n"
       "    - spring.datasource.password=not-in-a-block\n"
       "  db:\n"
       "    environment:\n"
       "      MYSQL_DATABASE: zelv\n"
       "      spring.datasource.hikari.maximumpoolsize: \"+12\"\n"
       "      \"\": no-key\n",
       std::nullopt, {std::string(kInlineEnvironment)},
       HospitalInfo{"H7", "\"City Hospital\"", "", "Main Road", "", ""}, DatabaseCredentials{"zelv", "", "localhost", 3306, 12}},
      {"no env folder and no inline variables", kPlainCompose, std::nullopt, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a temp folder of its own, so no env file of one case is seen by the next.
    Deployment site(c.compose, c.env);
    auto result = detect_compose_environment(site.compose.string());
    ASSERT_TRUE(result) << result.error().to_string();
    // Compared with its order, which is fixed by the detection and not by the folder: orv, mail,
    // pacs, then database-tarvik.
    EXPECT_EQ(result->env_files_found, c.found);
    EXPECT_EQ(result->hospital_info, c.hospital);
    EXPECT_EQ(result->database, c.database);
    EXPECT_EQ(result->platform, "linux");
    // The folder is reported whenever it exists, whatever its files hold, and is null when there
    // is none.
    EXPECT_EQ(result->env_dir, c.env ? std::optional<std::string>((site.dir / "env").string()) : std::nullopt);
  }
}

// Compose's placeholders, resolved from the variables as compose resolves them, or not
// taken at all: never the placeholder's own text.
TEST(ComposeEnvironment, PlaceholdersAreResolvedAsComposeDoesOrNotTaken) {
  // EMPTY is set but has no text, which tells the two forms of each operator apart. With a colon
  // an empty variable counts as unset, so ${EMPTY:-fallback} gives "fallback"; without it, being
  // set is enough and ${EMPTY-fallback} gives "".
  const EnvMap vars = {{"DB_PASSWORD", "s3cret"}, {"EMPTY", ""}, {"USER_NAME", "zelv"}, {"HOST", "db"}};
  const struct {
    const char* value;
    // nullopt means the whole value is not taken, which is different from resolving to an empty
    // string. Malformed placeholders such as an unclosed brace or a lone $ end here as well.
    std::optional<std::string> resolved;
  } cases[] = {
      {"plain", "plain"},
      {"${DB_PASSWORD}", "s3cret"},
      {"$DB_PASSWORD", "s3cret"},
      {"pre-${DB_PASSWORD}-post", "pre-s3cret-post"},
      {"$USER_NAME@$HOST", "zelv@db"},
      {"$$DB_PASSWORD", "$DB_PASSWORD"},
      {"a$$b", "a$b"},
      {"${MISSING}", std::nullopt},
      {"$MISSING", std::nullopt},
      {"${MISSING:-fallback}", "fallback"},
      {"${MISSING-fallback}", "fallback"},
      {"${EMPTY:-fallback}", "fallback"},
      {"${EMPTY-fallback}", ""},
      {"${DB_PASSWORD:-fallback}", "s3cret"},
      {"${MISSING:-${USER_NAME}}", "zelv"},
      {"${MISSING:-${ALSO_MISSING}}", std::nullopt},
      {"${MISSING:?must be set}", std::nullopt},
      {"${EMPTY:?must be set}", std::nullopt},
      {"${EMPTY?must be set}", ""},
      {"${DB_PASSWORD:?must be set}", "s3cret"},
      {"${DB_PASSWORD:+other}", "other"},
      {"${EMPTY:+other}", ""},
      {"${EMPTY+other}", "other"},
      {"${MISSING+other}", ""},
      {"${DB_PASSWORD", std::nullopt},
      {"${}", std::nullopt},
      {"${9X}", std::nullopt},
      {"${DB_PASSWORD%x}", std::nullopt},
      {"cost $5", std::nullopt},
      {"ends with $", std::nullopt},
  };
  // Defaults are resolved in turn: ${MISSING:-${USER_NAME}} gives "zelv", and the same with an
  // unset inner variable gives nothing. A doubled $ yields one literal $, and the name after it is
  // not looked up, so $$DB_PASSWORD becomes the text $DB_PASSWORD.
  for (const auto& c : cases) {
    EXPECT_EQ(interpolate_compose_value(c.value, vars), c.resolved) << c.value;
  }
}

// List entries: a comment after an entry is YAML's, not part of it (a "#" with no blank
// before it is text), and a value whose variable is not set is left out and named.
TEST(ComposeEnvironment, InlineCommentsAndUnsetPlaceholders) {
  const std::string compose =
      "services:\n"
      "  web:\n"
      "    environment:\n"
      "      - spring.datasource.username=zelv # service account\n"
      "      - spring.datasource.password=${DB_PASSWORD}\n"
      "      - hospital.short.code=H#1\n"
      "      - zelv.hospital.name.en=\"City # Hospital\" # name\n"
      "      - \"zelv.server.ip=10.0.0.5\"   # quoted entry\n"
      "      - zelv.hospital.line2.en=${ROAD:-Main Road}\t# tab before\n"
      "      - hospital.logo.url=${LOGO}\n"
      "      - hospital.logo.url=https://x/logo.png\n";
  // The folder does not exist and the service names no env files, so the values can only come from
  // the inline entries and the one variable passed in.
  const auto env = compose_environment({{"docker-compose.yml", compose}}, "/nonexistent", {{"DB_PASSWORD", "pw"}});
  // The hospital name is cut to a quote and City: the entry does not begin with a quote, so to
  // YAML its quotes are plain text and the blank before # starts a comment. The # in H#1 has no
  // blank before it and stays.
  EXPECT_EQ(env.values, (EnvMap{{"spring.datasource.username", "zelv"},
                                {"spring.datasource.password", "pw"},
                                {"hospital.short.code", "H#1"},
                                {"zelv.hospital.name.en", "\"City"},
                                {"zelv.server.ip", "10.0.0.5"},
                                {"zelv.hospital.line2.en", "Main Road"},
                                {"hospital.logo.url", "https://x/logo.png"}}));
  // LOGO is not set, yet hospital.logo.url is not reported, because a later entry gives the same
  // key a literal value.
  EXPECT_TRUE(env.left_out.empty());
  EXPECT_TRUE(env.undecided.empty());
  // The same text without any variable. ROAD has a default and the logo has its later entry, so
  // only the password is left out.
  const auto unset = compose_environment({{"docker-compose.yml", compose}}, "/nonexistent", {});
  EXPECT_FALSE(unset.values.contains("spring.datasource.password"));
  EXPECT_EQ(unset.left_out, std::vector<std::string>{"spring.datasource.password"});
}

// The detection takes the compose folder's .env, and this process's environment over it.
TEST(ComposeEnvironment, DetectionResolvesFromTheDotEnvAndTheEnvironment) {
  Deployment site("services:\n  web:\n    environment:\n"
                  "      - spring.datasource.username=${DB_USER}\n"
                  "      - spring.datasource.password=${DB_PASSWORD}  # from .env\n"
                  "      - hospital.short.code=${ZENTRIX_TEST_SITE_CODE}\n"
                  "      - zelv.server.ip=${NOWHERE_SET_VARIABLE}\n",
                  std::nullopt);
  // The site code is given here as OLD and by the process as H9; the H9 expected below shows that
  // the process environment wins.
  test::write_text(site.dir / ".env", "DB_USER=zelv\nDB_PASSWORD=\"from-dot-env\"\nZENTRIX_TEST_SITE_CODE=OLD\n");
  test::ScopedEnv code("ZENTRIX_TEST_SITE_CODE", "H9");
  // Clears the variable for the test, so that a value on the machine running it cannot fill in the
  // address.
  test::ScopedEnv unset("NOWHERE_SET_VARIABLE", std::nullopt);
  auto result = detect_compose_environment(site.compose.string());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->database, (DatabaseCredentials{"zelv", "from-dot-env", "localhost", 3306, 5}));
  ASSERT_TRUE(result->hospital_info);
  EXPECT_EQ(result->hospital_info->code, "H9");
  // The address is empty like one that was never given; only left_out tells that it was written
  // but could not be resolved.
  EXPECT_EQ(result->hospital_info->server_ip, "");
  EXPECT_EQ(result->left_out, std::vector<std::string>{"zelv.server.ip"});
  EXPECT_EQ(env_detection_result_to_json(*result)["left_out"], nlohmann::json::array({"zelv.server.ip"}));
}

// The site's .env as compose reads it: the services get the value, never a comment, the
// quotes or a placeholder's text; a value that does not resolve is left out and named, and
// a .env compose refuses fills in nothing, not even a default.
TEST(ComposeEnvironment, DotEnvIsReadAsComposeReadsIt) {
  // One site serves all the cases and only its .env changes. The address has a default and the
  // password has none, so the cases can tell a default that is used from a value that is left out.
  Deployment site("services:\n  web:\n    environment:\n"
                  "      - spring.datasource.username=zelv\n"
                  "      - spring.datasource.password=${ZXT_DB_PASSWORD}\n"
                  "      - zelv.server.ip=${ZXT_SERVER_IP:-10.0.0.9}\n",
                  std::nullopt);
  const struct {
    const char* what;
    std::optional<std::string> dot_env;
    std::string password;
    std::string server_ip;
    // A variable that .env names but cannot resolve is not the same as one it does not mention.
    // With ZXT_SERVER_IP=$ZXT_NOT_SET the address is left out and named, while with no .env at all
    // it takes its default, 10.0.0.9.
    std::vector<std::string> left_out;
    bool problem = false;
  } cases[] = {
      {"inline comment", "ZXT_DB_PASSWORD=Db-pass-73 # rotated in March\n", "Db-pass-73", "10.0.0.9", {}},
      {"single quotes", "ZXT_DB_PASSWORD='Sq-pass-73'\n", "Sq-pass-73", "10.0.0.9", {}},
      {"placeholder", "PW_BASE=Nb\nZXT_DB_PASSWORD=${PW_BASE}-pass-73\n", "Nb-pass-73", "10.0.0.9", {}},
      {"export", "export ZXT_DB_PASSWORD=Ex-pass-73\nexport ZXT_SERVER_IP=10.0.0.7\n", "Ex-pass-73", "10.0.0.7", {}},
      {"a variable the .env names is not set", "ZXT_DB_PASSWORD=${ZXT_NOT_SET}-pass\n", "", "10.0.0.9",
       {"spring.datasource.password"}},
      {"a left-out variable decides no default", "ZXT_SERVER_IP=$ZXT_NOT_SET\nZXT_DB_PASSWORD=p\n", "p", "",
       {"zelv.server.ip"}},
      {"a .env compose refuses", "ZXT_DB_PASSWORD=p\nZXT_SERVER_IP='open\n", "", "", {}, true},
      {"no .env", std::nullopt, "", "10.0.0.9", {"spring.datasource.password"}},
  };
  // The process environment wins over .env, so these variables must be unset here or the machine's
  // own values would decide the cases.
  test::ScopedEnv unset_password("ZXT_DB_PASSWORD", std::nullopt);
  test::ScopedEnv unset_ip("ZXT_SERVER_IP", std::nullopt);
  test::ScopedEnv unset_other("ZXT_NOT_SET", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file, which matters for the case without a .env. Removing a file
    // that is not there is no error.
    fs::remove(site.dir / ".env");
    if (c.dot_env) write_text(site.dir / ".env", *c.dot_env);
    auto result = detect_compose_environment(site.compose.string());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->env_file_problem.has_value(), c.problem);
    if (c.problem) {
      // The .env may name the compose files: nothing of the project is known.
      EXPECT_FALSE(result->database);
      EXPECT_EQ(result->undecided.size(), 10u);
      // The row's password and address are not compared: with the .env refused there is no
      // database to read them from.
      continue;
    }
    ASSERT_TRUE(result->database);
    EXPECT_EQ(result->database->username, "zelv");
    EXPECT_EQ(result->database->password, c.password);
    // The address is the only hospital key in this compose file, so when it is left out there may
    // be no hospital_info to look into.
    EXPECT_EQ(result->hospital_info ? result->hospital_info->server_ip : "", c.server_ip);
    EXPECT_EQ(result->left_out, c.left_out);
  }
}

// Several services have `environment:` blocks: the services compose starts by default
// decide (a profiled one only when none of them has the key), and a key they give
// different values is taken from none of them and named with the services.
TEST(ComposeEnvironment, TheServicesComposeStartsDecideAndADisagreementIsNotTaken) {
  // Writes one service with a fixed user name and the given password; a profiled one is put under
  // a profile, so compose does not start it by default.
  const auto service = [](const std::string& name, const std::string& password, bool profiled) {
    return "  " + name + ":\n    image: x\n    environment:\n      - spring.datasource.username=zelv\n" +
           "      - spring.datasource.password=" + password + "\n" + (profiled ? "    profiles: [\"tools\"]\n" : "");
  };
  const struct {
    const char* what;
    std::string services;
    std::string password;
    // The key with the services that disagree on it, in the order they stand in the file and
    // without the quotes round their names.
    std::vector<DifferingKey> differing;
  } cases[] = {
      {"a profiled service after the app", service("app", "app-pw", false) + service("tools", "tools-pw", true),
       "app-pw", {}},
      {"a profiled service before the app", service("tools", "tools-pw", true) + service("app", "app-pw", false),
       "app-pw", {}},
      {"only profiled services", service("tools", "tools-pw", true), "tools-pw", {}},
      {"two started services agree", service("app", "same", false) + service("worker", "same", false), "same", {}},
      {"two started services differ", service("app", "app-pw", false) + service("worker", "w-pw", false), "",
       {{"spring.datasource.password", {"app", "worker"}}}},
      {"quoted service names",
       "  \"app\":\n    environment:\n      - spring.datasource.username=zelv\n      - spring.datasource.password=a\n"
                               "  'worker':\n    environment:\n      - spring.datasource.password=b\n",
       "", {{"spring.datasource.password", {"app", "worker"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The top-level volumes section closes the services. Its entry is indented just like a service
    // name and must not be taken for one.
    Deployment site("services:\n" + c.services + "volumes:\n  data:\n", std::nullopt);
    auto result = detect_compose_environment(site.compose.string());
    ASSERT_TRUE(result) << result.error().to_string();
    // The user name is never in dispute, so there is a database even where the password is not
    // taken and stays empty.
    ASSERT_TRUE(result->database);
    EXPECT_EQ(result->database->password, c.password);
    EXPECT_EQ(result->differing, c.differing);
    // left_out is for variables that are not set; a disagreement between services is reported in
    // `differing` alone.
    EXPECT_TRUE(result->left_out.empty());
  }
}

TEST(ComposeEnvironment, OnlyRegularFilesAreRead) {
  // A FIFO or a folder where a file should be is unreadable, and never waited on.
  Deployment site(kPlainCompose, std::map<std::string, std::string>{});
  // Nothing ever writes to this FIFO, so an ordinary open for reading would block for good.
  ASSERT_EQ(::mkfifo((site.dir / "env" / "general.env").c_str(), 0600), 0);
  fs::create_directories(site.dir / "env" / "database.env");
  auto result = detect_compose_environment(site.compose.string());
  ASSERT_TRUE(result);
  // Both names are listed although neither can be read, and the checks after it show that no value
  // was taken from them.
  EXPECT_EQ(result->env_files_found, (std::vector<std::string>{"general.env", "database.env"}));
  EXPECT_FALSE(result->hospital_info);
  EXPECT_FALSE(result->database);

  test::TempDir other;
  const fs::path fifo_compose = other / "docker-compose.yml";
  ASSERT_EQ(::mkfifo(fifo_compose.c_str(), 0600), 0);
  // A compose file that exists but is no regular file is not an error: the detection succeeds and
  // knows nothing. Only a path where there is no file gives NotFound.
  auto fifo = detect_compose_environment(fifo_compose.string());
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo->network_mode, NetworkMode::Unknown);
  EXPECT_TRUE(fifo->env_files_found.empty());
}

TEST(ComposeEnvironment, MissingComposeFileIsNotFoundNamingThePath) {
  test::TempDir dir;
  // The folder is missing as well as the file, and the error still names the full path that was
  // asked for.
  const std::string path = (dir / "nowhere" / "docker-compose.yml").string();
  auto result = detect_compose_environment(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(result.error().to_string(), "Compose file not found: " + path + " not found");
}

TEST(ComposeEnvironment, JsonKeysInOrderWithNulls) {
  EnvDetectionResult result;
  result.platform = "linux";
  result.network_mode = NetworkMode::Bridge;
  // The pool size is 7 and not the default 5, so the JSON can only have it from this struct.
  result.database = DatabaseCredentials{"zelv", "pw", "localhost", 3306, 7};
  // Comparing the dumped text, not the parsed values, fixes the order of the keys and requires
  // absent parts to be written as null or an empty list, not dropped.
  EXPECT_EQ(env_detection_result_to_json(result).dump(),
            R"({"env_dir":null,"hospital_info":null,"database":{"username":"zelv","password":"pw","host":"localhost",)"
            R"("port":3306,"pool_size":7},"network_mode":"bridge","platform":"linux","env_files_found":[],"left_out":[],)"
            R"("differing":[],"env_file_problem":null,"compose_files":[],"undecided":[]})");
  // Filled by position with six different values, so two fields swapped in the struct or in the
  // JSON would show.
  result.hospital_info = HospitalInfo{"H1", "N", "1.2.3.4", "A", "L", "R"};
  result.env_dir = "/srv/env";
  const auto json = env_detection_result_to_json(result);
  EXPECT_EQ(json["env_dir"], "/srv/env");
  EXPECT_EQ(json["hospital_info"].dump(),
            R"({"code":"H1","name":"N","server_ip":"1.2.3.4","address":"A","logo_url":"L","registration_number":"R"})");
}

}  // namespace
}  // namespace zentrix::detection
