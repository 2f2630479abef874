#include "firestore/client.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "config/store.h"
#include "firestore_fixture.h"
#include "secret/credentials.h"

namespace zentrix::firestore {
namespace {

using test::CloudFault;

constexpr const char* kRoot = "/v1/projects/zelv-test-project/databases/(default)/documents";

std::string other_private_key_pem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

base::Json key_json(const test::CloudFake& cloud) { return base::Json::parse(cloud.service_account_key()); }

TEST_F(CloudTest, TokensAreSignedCheckedAndReused) {
  auto client = connect();
  auto first = firestore_bearer_token(client);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = firestore_bearer_token(client);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(cloud.tokens_issued(), 1);
  EXPECT_EQ(cloud.token_scopes(), std::vector<std::string>{"https://www.googleapis.com/auth/datastore"});
  auto token_requests = cloud.requests_to("/token");
  ASSERT_EQ(token_requests.size(), 1u);
  EXPECT_EQ(token_requests[0].header("Content-Type"), "application/x-www-form-urlencoded");

  // A new client (a new operation) does not share the token.
  auto other = connect();
  ASSERT_TRUE(firestore_bearer_token(other));
  EXPECT_EQ(cloud.tokens_issued(), 2);

  // A token about to expire is not reused.
  cloud.set_token_lifetime(std::chrono::seconds(30));
  auto short_lived = connect();
  ASSERT_TRUE(firestore_bearer_token(short_lived));
  ASSERT_TRUE(firestore_bearer_token(short_lived));
  EXPECT_EQ(cloud.tokens_issued(), 4);
}

TEST_F(CloudTest, TokenFailures) {
  // A key signed with a private key the token endpoint does not know.
  auto forged = key_json(cloud);
  forged["private_key"] = other_private_key_pem();
  ASSERT_TRUE(cloud.install_key("H1", forged.dump()));
  auto client = connect();
  auto token = firestore_bearer_token(client);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, ErrorKind::FirestoreAuth);
  EXPECT_TRUE(token.error().message.starts_with("Failed to get token: token endpoint answered 400 Bad Request: "))
      << token.error().message;
  EXPECT_NE(token.error().message.find("invalid_grant"), std::string::npos);

  // The audience must be the token endpoint the key names.
  auto elsewhere = key_json(cloud);
  elsewhere["token_uri"] = cloud.base_url() + "/token?x=1";
  ASSERT_TRUE(cloud.install_key("H1", elsewhere.dump()));
  auto wrong_aud = connect();
  auto aud = firestore_bearer_token(wrong_aud);
  ASSERT_FALSE(aud);
  EXPECT_NE(aud.error().message.find("audience"), std::string::npos) << aud.error().message;

  // An unreachable token endpoint.
  auto gone = key_json(cloud);
  {
    test::CloudFake other;
    gone["token_uri"] = other.token_uri();
  }
  ASSERT_TRUE(cloud.install_key("H1", gone.dump()));
  auto unreachable = connect();
  auto down = firestore_bearer_token(unreachable);
  ASSERT_FALSE(down);
  // Nobody refused the credentials: the network is named, not them.
  EXPECT_EQ(down.error().kind, ErrorKind::Network);
  EXPECT_TRUE(down.error().message.starts_with("the token endpoint did not answer: ")) << down.error().message;

  // An authorized-user credential works through the refresh-token grant.
  ASSERT_TRUE(cloud.install_key("H1", cloud.authorized_user_key()));
  auto user = connect();
  EXPECT_TRUE(firestore_bearer_token(user));
}

TEST_F(CloudTest, ConnectFailures) {
  auto cfg = config::load_config();
  ASSERT_TRUE(cfg);
  const auto not_configured = AppError::invalid_config("GCS credentials path not configured.");
  for (std::optional<std::string> path : {std::optional<std::string>(), std::optional<std::string>("")}) {
    cfg->gcs_credentials_path = path;
    ASSERT_TRUE(config::write_config(*cfg));
    EXPECT_EQ(connect_firestore(config::load_config().value()).error(), not_configured);
  }
  EXPECT_EQ(not_configured.to_string(), "Invalid configuration: GCS credentials path not configured.");
  EXPECT_TRUE(cloud.requests().empty());

  cfg->gcs_credentials_path = (base.path() / "absent.bin").string();
  ASSERT_TRUE(config::write_config(*cfg));
  EXPECT_EQ(connect_firestore(config::load_config().value()).error().kind, ErrorKind::Io);

  struct Case {
    std::string key;
    std::string prefix;
  };
  auto bad_pem = key_json(cloud);
  bad_pem["private_key"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::vector<Case> cases = {
      {"not json", "Failed to load credentials: "},
      {R"({"type":"external_account"})", "Failed to load credentials: unsupported credentials type `external_account`"},
      {bad_pem.dump(), "Failed to create token source: invalid private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(cloud.install_key("H1", c.key));
    auto client = connect_firestore(config::load_config().value());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ErrorKind::FirestoreAuth);
    EXPECT_TRUE(client.error().message.starts_with(c.prefix)) << client.error().message;
  }
}

TEST(FirestoreEndpoint, EmulatorHostAndProject) {
  {
    test::ScopedEnv unset(std::string(kEmulatorHostEnv), std::nullopt);
    EXPECT_EQ(firestore_endpoint(), "https://firestore.googleapis.com");
  }
  test::ScopedEnv set(std::string(kEmulatorHostEnv), "127.0.0.1:8085");
  EXPECT_EQ(firestore_endpoint(), "http://127.0.0.1:8085");
  EXPECT_EQ(documents_root_url(firestore_endpoint(), "p-1"),
            "http://127.0.0.1:8085/v1/projects/p-1/databases/(default)/documents");
}

TEST(FirestorePath, SegmentsAreCheckedAndJoined) {
  EXPECT_EQ(document_path({"hospital", "H-1_a", "alerts", "Xy9"}), "hospital/H-1_a/alerts/Xy9");
  for (std::string_view bad : {"", "a/b", "..", "a b", "x?y", "a%2F", "é", "id#1", "a.b"}) {
    auto path = document_path({"hospital", bad});
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error().kind, ErrorKind::Validation);
  }
}

TEST_F(CloudTest, RequestsCarryTheRightUrlMaskAndBody) {
  auto client = connect();
  auto token = firestore_bearer_token(client);
  ASSERT_TRUE(token);
  cloud.put_document("hospital/H1", base::Json::parse(R"({"a":{"stringValue":"old"},"b":{"stringValue":"old"},
                                                          "c":{"stringValue":"kept"}})"));
  cloud.clear_requests();

  // get
  auto doc = get_document(client, *token, "hospital/H1");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->id(), "H1");
  EXPECT_EQ(opt_string_value(field(doc->fields, "c")), "kept");
  auto seen = cloud.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, std::string(kRoot) + "/hospital/H1");
  EXPECT_EQ(seen.header("Authorization"), "Bearer " + *token);

  // patch: only the masked fields change; a masked field absent from the body is removed
  FieldMap fields = FieldMap::object();
  fields["a"] = string_value("new");
  ASSERT_TRUE(patch_document(client, *token, "hospital/H1", fields, {"a", "b"}));
  seen = cloud.requests().back();
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.target, std::string(kRoot) + "/hospital/H1?updateMask.fieldPaths=a&updateMask.fieldPaths=b");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(base::Json::parse(seen.body), base::Json::parse(R"({"fields":{"a":{"stringValue":"new"}}})"));
  EXPECT_EQ(*cloud.document_fields("hospital/H1"),
            base::Json::parse(R"({"a":{"stringValue":"new"},"c":{"stringValue":"kept"}})"));

  // create: the service picks the id
  FieldMap alert = FieldMap::object();
  alert["title"] = string_value("t");
  auto id = create_document(client, *token, "hospital/H1", "alerts", alert);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->size(), 20u);
  seen = cloud.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, std::string(kRoot) + "/hospital/H1/alerts");
  EXPECT_EQ(cloud.collection_paths("hospital/H1/alerts"), std::vector<std::string>{"hospital/H1/alerts/" + *id});

  // list
  auto listed = list_documents(client, *token, "hospital/H1", "alerts");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id(), *id);
  EXPECT_EQ(cloud.requests().back().target, std::string(kRoot) + "/hospital/H1/alerts");
  auto empty = list_documents(client, *token, "hospital/H1", "inbox");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // queries
  for (auto [k, status, at] : {std::tuple{"c1", "pending", "2025-01-01T10:00:00Z"},
                               std::tuple{"c2", "done", "2025-01-01T08:00:00Z"},
                               std::tuple{"c3", "pending", "2025-01-01T09:00:00.5+00:00"}}) {
    FieldMap f = FieldMap::object();
    f["status"] = string_value(status);
    f["created_at"] = timestamp_value(at);
    cloud.put_document(std::string("hospital/H1/commands/") + k, f);
  }
  auto pending = run_equality_query(client, *token, "hospital/H1", "commands", "status", "pending", "created_at");
  ASSERT_TRUE(pending) << pending.error().to_string();
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].id(), "c3");
  EXPECT_EQ((*pending)[1].id(), "c1");
  seen = cloud.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, std::string(kRoot) + "/hospital/H1:runQuery");
  EXPECT_EQ(base::Json::parse(seen.body), base::Json::parse(R"({"structuredQuery":{
      "from":[{"collectionId":"commands"}],
      "where":{"fieldFilter":{"field":{"fieldPath":"status"},"op":"EQUAL","value":{"stringValue":"pending"}}},
      "orderBy":[{"field":{"fieldPath":"created_at"},"direction":"ASCENDING"}]}})"));

  auto latest = run_ordered_query(client, *token, "hospital/H1", "commands", "created_at", 2);
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ((*latest)[0].id(), "c1");
  EXPECT_EQ((*latest)[1].id(), "c3");
  EXPECT_EQ(base::Json::parse(cloud.requests().back().body), base::Json::parse(R"({"structuredQuery":{
      "from":[{"collectionId":"commands"}],
      "orderBy":[{"field":{"fieldPath":"created_at"},"direction":"DESCENDING"}],"limit":2}})"));

  auto none = run_equality_query(client, *token, "hospital/H1", "commands", "status", "Pending", "created_at");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CloudTest, FailureTexts) {
  auto client = connect();
  auto token = firestore_bearer_token(client);
  ASSERT_TRUE(token);

  auto missing = get_document(client, *token, "hospital/H9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::FirestoreQuery);
  EXPECT_TRUE(missing.error().message.starts_with("GET hospital/H9 failed (404 Not Found): {")) << missing.error().message;
  EXPECT_NE(missing.error().message.find("\"status\": \"NOT_FOUND\""), std::string::npos);

  struct Case {
    CloudFault fault;
    std::function<AppError()> call;
    ErrorKind kind;
    std::string message;  // prefix
  };
  const FieldMap f = FieldMap::object();
  const std::vector<Case> cases = {
      {CloudFault::fail("PATCH", "", 500, R"({"error":{"code":500}})"),
       [&] { return patch_document(client, *token, "hospital/H1", f, {"a"}).error(); }, ErrorKind::FirestoreQuery,
       R"(PATCH hospital/H1 failed (500 Internal Server Error): {"error":{"code":500}})"},
      {CloudFault::fail("POST", "/alerts", 503), [&] { return create_document(client, *token, "hospital/H1", "alerts", f).error(); },
       ErrorKind::FirestoreQuery, "CREATE hospital/H1/alerts/ failed (503 Service Unavailable): {"},
      {CloudFault::fail("GET", "/alerts", 403), [&] { return list_documents(client, *token, "hospital/H1", "alerts").error(); },
       ErrorKind::FirestoreQuery, "List hospital/H1/alerts failed (403 Forbidden): {"},
      {CloudFault::fail("POST", ":runQuery", 400),
       [&] { return run_equality_query(client, *token, "hospital/H1", "commands", "s", "v", "o").error(); },
       ErrorKind::FirestoreQuery, "Query on hospital/H1/commands failed (400 Bad Request): {"},
      {CloudFault::fail("POST", ":runQuery", 500),
       [&] { return run_ordered_query(client, *token, "hospital/H1", "audit", "o", 5).error(); },
       ErrorKind::FirestoreQuery, "Ordered query on hospital/H1/audit failed (500 Internal Server Error): {"},
      {CloudFault::fail("GET", "/hospital/H1", 200, "not json"), [&] { return get_document(client, *token, "hospital/H1").error(); },
       ErrorKind::FirestoreQuery, "Failed to parse document: "},
      {CloudFault::fail("POST", "/alerts", 200, "[]"), [&] { return create_document(client, *token, "hospital/H1", "alerts", f).error(); },
       ErrorKind::FirestoreQuery, "Failed to parse create result: "},
      {CloudFault::fail("GET", "/alerts", 200, R"({"documents":{}})"),
       [&] { return list_documents(client, *token, "hospital/H1", "alerts").error(); }, ErrorKind::FirestoreQuery,
       "Failed to parse list result: "},
      {CloudFault::fail("POST", ":runQuery", 200, "{}"),
       [&] { return run_ordered_query(client, *token, "hospital/H1", "audit", "o", 5).error(); },
       ErrorKind::FirestoreQuery, "Failed to parse query result: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    cloud.clear_faults();
    cloud.inject(c.fault);
    const AppError error = c.call();
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_TRUE(error.message.starts_with(c.message)) << error.message;
  }
  cloud.clear_faults();

  // A request with a token the service does not know.
  auto unauthorized = get_document(client, "forged", "hospital/H1");
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(unauthorized.error().message.starts_with("GET hospital/H1 failed (401 Unauthorized): "));
}

TEST_F(CloudTest, HungAndUnreachableEndpointsAreConnectionErrors) {
  auto client = connect();
  auto token = firestore_bearer_token(client);
  ASSERT_TRUE(token);
  client.request_timeout = std::chrono::milliseconds(300);
  cloud.inject(CloudFault::hang("GET", "", std::chrono::seconds(20)));
  auto hung = get_document(client, *token, "hospital/H1");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, ErrorKind::FirestoreConnection);
  // It took the connection: not a failure to connect.
  EXPECT_TRUE(hung.error().to_string().starts_with("Firestore accepted the connection but did not answer within 0."))
      << hung.error().to_string();

  {
    test::CloudFake gone;
    client.documents_root = documents_root_url(gone.base_url(), "zelv-test-project");
  }
  auto refused = get_document(client, *token, "hospital/H1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::FirestoreConnection);
  EXPECT_TRUE(refused.error().to_string().starts_with("Failed to connect to Firestore: "))
      << refused.error().to_string();
}

TEST_F(CloudTest, ConditionalPatchAppliesOnlyToTheSameVersion) {
  auto client = connect();
  auto token = firestore_bearer_token(client);
  ASSERT_TRUE(token);
  cloud.put_document("hospital/H1/commands/c1", base::Json::parse(R"({"status":{"stringValue":"pending"}})"));
  auto doc = get_document(client, *token, "hospital/H1/commands/c1");
  ASSERT_TRUE(doc && doc->update_time);

  FieldMap f = FieldMap::object();
  f["status"] = string_value("executing");
  auto first = patch_document_if_unchanged(client, *token, "hospital/H1/commands/c1", f, {"status"}, *doc->update_time);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(*first);
  EXPECT_NE(cloud.requests().back().target.find("&currentDocument.updateTime="), std::string::npos);

  auto second = patch_document_if_unchanged(client, *token, "hospital/H1/commands/c1", f, {"status"}, *doc->update_time);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(*second);

  auto gone = patch_document_if_unchanged(client, *token, "hospital/H1/commands/c9", f, {"status"}, *doc->update_time);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  cloud.inject(CloudFault::fail("PATCH", "", 500));
  EXPECT_FALSE(patch_document_if_unchanged(client, *token, "hospital/H1/commands/c1", f, {"status"}, *doc->update_time));
}

}  // namespace
}  // namespace zentrix::firestore
