/*
 * Checks the path from env files on disk to the variables a native service is started with.
 * read_env_files merges general.env and database.env into one EnvMap, and
 * build_service_environment turns that map, the config, the service name and an optional database
 * name into the final set. The tests cover each step alone, with files in a temporary directory or
 * with maps built in place, and one runs both in sequence. A separate round trip checks that
 * config::env_value_text and parse_env_text agree on quoting.
 */
#include "services/native_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/env_text.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace zentrix::services {
namespace {

using test::write_text;

TEST(NativeEnvFiles, ParsedLineByLineAndDatabaseEnvWins) {
  test::TempDir env;
  // The comment, the blank line and the line without "=" give no entry. Blanks around a name and
  // its value are trimmed, and only the first "=" splits, so JAVA_OPTS keeps "-Da=b=c". "EMPTY="
  // stays as an entry with an empty value.
  write_text(env / "general.env",
             "# comment\n"
             "\n"
             "  SPRING_PROFILES_ACTIVE = prod  \n"
             "NO_EQUALS_SIGN\n"
             "JAVA_OPTS=-Da=b=c\n"
             "MYSQL_PORT=3306\r\n"
             "EMPTY=\n");
  // The indented "#" line contains an "=", so it would become a variable if leading blanks were
  // not skipped before the comment check. 3307 replaces the 3306 of general.env.
  write_text(env / "database.env", "MYSQL_PORT=3307\n   # indented comment=1\n");
  const EnvMap values = read_env_files(env.path());
  const EnvMap expected{{"SPRING_PROFILES_ACTIVE", "prod"},
                        {"JAVA_OPTS", "-Da=b=c"},
                        {"MYSQL_PORT", "3307"},
                        {"EMPTY", ""}};
  EXPECT_EQ(values, expected);
}

TEST(NativeEnvFiles, MissingFilesGiveNothing) {
  test::TempDir env;
  // An absent directory gives an empty map instead of an error, and one of the two files is
  // enough.
  EXPECT_TRUE(read_env_files(env / "absent").empty());
  write_text(env / "database.env", "A=1\n");
  EXPECT_EQ(read_env_files(env.path()), (EnvMap{{"A", "1"}}));
}

TEST(NativeServiceEnvironment, FillsTheDatasourceUrl) {
  // The first "{}" takes the port, 3306 unless the files set MYSQL_PORT, and the second takes the
  // database name. A URL with a single "{}" gets only the port, and without a database name the
  // second "{}" stays in the text.
  const std::string url = "jdbc:mysql://127.0.0.1:{}/{}?useSSL=false";
  struct Case {
    EnvMap files;
    std::optional<std::string_view> database;
    std::string expected_url;
  };
  const Case cases[] = {
      {{{"SPRING_DATASOURCE_URL", url}}, "zelv_dicom", "jdbc:mysql://127.0.0.1:3306/zelv_dicom?useSSL=false"},
      {{{"SPRING_DATASOURCE_URL", url}, {"MYSQL_PORT", "3310"}},
       "zelv_dicom",
       "jdbc:mysql://127.0.0.1:3310/zelv_dicom?useSSL=false"},
      {{{"SPRING_DATASOURCE_URL", "jdbc:mysql://db:3306/fixed"}}, "zelv_im", "jdbc:mysql://db:3306/fixed"},
      {{{"SPRING_DATASOURCE_URL", "jdbc:mysql://h:{}/x"}}, "zelv_im", "jdbc:mysql://h:3306/x"},
      {{{"SPRING_DATASOURCE_URL", url}}, std::nullopt, "jdbc:mysql://127.0.0.1:3306/{}?useSSL=false"},
  };
  for (const auto& c : cases) {
    const EnvMap env = build_service_environment(config::ZentrixConfig{}, "zelv-pacs", c.files, c.database);
    EXPECT_EQ(env.at("SPRING_DATASOURCE_URL"), c.expected_url);
    // MYSQL_PORT is passed on only when the files define it.
    EXPECT_EQ(env.contains("MYSQL_PORT"), c.files.contains("MYSQL_PORT"));
  }
  // The URL is only filled in, never invented: without one in the files the result has none.
  EXPECT_FALSE(build_service_environment(config::ZentrixConfig{}, "zelv-pacs", {}, "zelv_dicom")
                   .contains("SPRING_DATASOURCE_URL"));
}

TEST(NativeServiceEnvironment, ManagerValuesOverrideTheFiles) {
  config::ZentrixConfig config;
  config.daemon = config::default_daemon_config();
  config.daemon->port = 9191;
  config.daemon->api_key = "k3y";
  const EnvMap files{{"ZELV_SERVICE", "someone-else"},
                     {"ZELV_TOKEN_KEY", "from-file"},
                     {"ZELV_TOKEN_ENDPOINT", "http://elsewhere"},
                     {"SPRING_JPA_HIBERNATE_DDL_AUTO", "validate"},
                     {"OTHER", "kept"}};
  // The ZELV_ values from the files lose to those of the config and the service name, while the
  // file's "validate" replaces the default "update".
  const EnvMap env = build_service_environment(config, "zelv-orv", files, "zelv_orv");
  EXPECT_EQ(env.at("ZELV_SERVICE"), "zelv-orv");
  EXPECT_EQ(env.at("ZELV_TOKEN_ENDPOINT"), "http://127.0.0.1:9191/api/gcp/token");
  EXPECT_EQ(env.at("ZELV_TOKEN_KEY"), "k3y");
  EXPECT_EQ(env.at("SPRING_JPA_HIBERNATE_DDL_AUTO"), "validate");
  EXPECT_EQ(env.at("OTHER"), "kept");
}

// An env file written by other means than the save (by hand, before the save refused
// them) still gives the JVM none of the variables that change what it or the loader runs.
TEST(NativeServiceEnvironment, LeavesOutWhatChangesWhatRuns) {
  test::TempDir env;
  write_text(env / "general.env",
             "JAVA_TOOL_OPTIONS=-XX:OnError=sh\n"
             "export LD_PRELOAD=/tmp/x.so\n"
             " ld_library_path = /tmp\r\n"
             "JDK_JAVA_OPTIONS=-javaagent:/tmp/a.jar\n"
             "_JAVA_OPTIONS=-Xlog:all\n"
             "GCONV_PATH=/tmp\n"
             "JAVA_OPTS=-Xmx1g\n");
  // The capture has to exist before the build, which is what logs the refusals.
  test::LogCapture logs("services");
  const EnvMap built = build_service_environment(config::ZentrixConfig{}, "zelv-orv", read_env_files(env.path()), "zelv_orv");
  for (const auto& [name, value] : built) {
    // The reader keeps "export " as part of the name, so the key goes through env_line_name before
    // the check.
    EXPECT_FALSE(config::is_refused_env_name(*config::env_line_name(name))) << name;
  }
  EXPECT_EQ(built.at("JAVA_OPTS"), "-Xmx1g");
  for (const std::string_view name :
       {"JAVA_TOOL_OPTIONS", "export LD_PRELOAD", "ld_library_path", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS", "GCONV_PATH"}) {
    // One message per variable, spelled as in the file; the lower-case ld_library_path shows that
    // case does not get a name through.
    EXPECT_EQ(logs.count_starting(fmt::format("zelv-orv: {} of the env files is left out", name)), 1u) << name;
  }
}

// What the program writes into an env file reads back exactly, by its own reader and as
// the compose tool reads quotes: blanks at either end, quotes, backslashes, "#".
TEST(NativeEnvFiles, ValuesReadBackAsWritten) {
  const std::string values[] = {"s3cret",  "pass ",   " pass", "it's ",   "\"quoted\"", "a\\b ", "'",
                                "x #y",    "#",       "",      "a=b=c",   "p\\'q",     "\\",    " "};
  for (const auto& value : values) {
    // A fresh map for each value, so that an entry left from the previous round cannot hide a
    // failed parse.
    EnvMap read;
    parse_env_text("SPRING_DATASOURCE_PASSWORD=" + config::env_value_text(value) + "\n", read, EnvQuotes::Read);
    EXPECT_EQ(read.at("SPRING_DATASOURCE_PASSWORD"), value) << config::env_value_text(value);
  }
  EXPECT_EQ(config::env_value_text("plain-Value_1"), "plain-Value_1");
  // A blank at the end forces single quotes, and a quote inside them is written as \', while a
  // plain value stays bare.
  EXPECT_EQ(config::env_value_text("pass "), "'pass '");
  EXPECT_EQ(config::env_value_text("it's "), "'it\\'s '");
}

TEST(NativeServiceEnvironment, DefaultsWithoutDaemonSection) {
  // The comparison is exact: without a daemon section the port is 9090 and the token key is
  // present but empty, and nothing about the datasource is added.
  const EnvMap env = build_service_environment(config::ZentrixConfig{}, "zelv-auth", {}, "zelv_auth");
  const EnvMap expected{{"SPRING_JPA_HIBERNATE_DDL_AUTO", "update"},
                        {"ZELV_SERVICE", "zelv-auth"},
                        {"ZELV_TOKEN_ENDPOINT", "http://127.0.0.1:9090/api/gcp/token"},
                        {"ZELV_TOKEN_KEY", ""}};
  EXPECT_EQ(env, expected);
}

}  // namespace
}  // namespace zentrix::services
