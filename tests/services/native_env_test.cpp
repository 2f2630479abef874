#include "services/native_env.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace zentrix::services {
namespace {

using test::write_text;

TEST(NativeEnvFiles, ParsedLineByLineAndDatabaseEnvWins) {
  test::TempDir env;
  write_text(env / "general.env",
             "# comment\n"
             "\n"
             "  SPRING_PROFILES_ACTIVE = prod  \n"
             "NO_EQUALS_SIGN\n"
             "JAVA_OPTS=-Da=b=c\n"
             "MYSQL_PORT=3306\r\n"
             "EMPTY=\n");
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
  EXPECT_TRUE(read_env_files(env / "absent").empty());
  write_text(env / "database.env", "A=1\n");
  EXPECT_EQ(read_env_files(env.path()), (EnvMap{{"A", "1"}}));
}

TEST(NativeServiceEnvironment, FillsTheDatasourceUrl) {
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
  const EnvMap env = build_service_environment(config, "zelv-orv", files, "zelv_orv");
  EXPECT_EQ(env.at("ZELV_SERVICE"), "zelv-orv");
  EXPECT_EQ(env.at("ZELV_TOKEN_ENDPOINT"), "http://127.0.0.1:9191/api/gcp/token");
  EXPECT_EQ(env.at("ZELV_TOKEN_KEY"), "k3y");
  EXPECT_EQ(env.at("SPRING_JPA_HIBERNATE_DDL_AUTO"), "validate");
  EXPECT_EQ(env.at("OTHER"), "kept");
}

TEST(NativeServiceEnvironment, DefaultsWithoutDaemonSection) {
  const EnvMap env = build_service_environment(config::ZentrixConfig{}, "zelv-auth", {}, "zelv_auth");
  const EnvMap expected{{"SPRING_JPA_HIBERNATE_DDL_AUTO", "update"},
                        {"ZELV_SERVICE", "zelv-auth"},
                        {"ZELV_TOKEN_ENDPOINT", "http://127.0.0.1:9090/api/gcp/token"},
                        {"ZELV_TOKEN_KEY", ""}};
  EXPECT_EQ(env, expected);
}

}  // namespace
}  // namespace zentrix::services
