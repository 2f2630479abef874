#include "cloud/token_source.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/cloud_fake.h"
#include "support/test_env.h"

namespace zentrix::cloud {
namespace {

TEST(TokenSource, AKeyCannotPointTheTokenRequestAtALocalFile) {
  test::CloudFake cloud;
  test::TempDir dir;
  const auto answer = dir.path() / "token.json";
  test::write_text(answer, R"({"access_token":"from-a-local-file","expires_in":3600})");
  auto key = nlohmann::json::parse(cloud.service_account_key());
  key["token_uri"] = "file://" + answer.string();
  auto creds = parse_google_credentials(key.dump());
  // Parsing the key and building the source both accept such a URI; the refusal is expected from
  // token() itself.
  ASSERT_TRUE(creds) << creds.error();
  auto source = TokenSource::create(*creds, "https://www.googleapis.com/auth/devstorage.read_only");
  ASSERT_TRUE(source) << source.error();
  auto token = source->token();
  ASSERT_FALSE(token) << *token;
  // The error must mention the file but quote nothing of what it held.
  EXPECT_EQ(token.error().find("from-a-local-file"), std::string::npos) << token.error();
  EXPECT_NE(token.error().find("file"), std::string::npos) << token.error();
}

}  // namespace
}  // namespace zentrix::cloud
