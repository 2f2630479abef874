#include "firestore/hospital.h"

#include <gtest/gtest.h>

#include "config/store.h"
#include "firestore_fixture.h"

namespace zentrix::firestore {
namespace {

using test::CloudFault;

base::Json j(std::string_view text) { return base::Json::parse(text); }

TEST_F(CloudTest, StatusWriteReplacesItsOwnFieldsOnly) {
  cloud.put_document("hospital/H1", j(R"({"name":{"stringValue":"General"},
      "zentrix":{"mapValue":{"fields":{"port":{"integerValue":"9100"}}}}})"));
  auto cfg = config::load_config();
  ASSERT_TRUE(cfg);
  cfg->deployment_mode = config::DeploymentMode::Native;
  cfg->server_ip = "";
  auto client = connect();
  ASSERT_TRUE(update_zentrix_status(client, "H1", *cfg));

  const auto patch = cloud.requests().back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_TRUE(patch.target.ends_with(
      "/documents/hospital/H1?updateMask.fieldPaths=zentrix&updateMask.fieldPaths=config_sync&"
      "updateMask.fieldPaths=serverIp"))
      << patch.target;
  auto stored = *cloud.document_fields("hospital/H1");
  EXPECT_EQ(stored["name"], j(R"({"stringValue":"General"})"));
  const auto& z = stored["zentrix"]["mapValue"]["fields"];
  EXPECT_FALSE(z.contains("port"));  // the whole map is replaced
  EXPECT_EQ(z["version"], j(R"({"stringValue":"0.12.11"})"));
  EXPECT_EQ(z["online"], j(R"({"booleanValue":true})"));
  EXPECT_EQ(z["deployment_mode"], j(R"({"stringValue":"native"})"));
  const auto& sync = stored["config_sync"]["mapValue"]["fields"];
  EXPECT_EQ(sync["pending_count"], j(R"({"integerValue":"0"})"));
  const std::string last_seen = z["last_seen"]["timestampValue"];
  EXPECT_EQ(sync["last_synced"]["timestampValue"], last_seen);
  EXPECT_TRUE(last_seen.ends_with("+00:00")) << last_seen;
  EXPECT_EQ(stored["serverIp"], j(R"({"stringValue":""})"));

  cfg->deployment_mode = config::DeploymentMode::Docker;
  cfg->server_ip = "10.0.0.5";
  ASSERT_TRUE(update_zentrix_status(client, "H1", *cfg));
  stored = *cloud.document_fields("hospital/H1");
  EXPECT_EQ(stored["zentrix"]["mapValue"]["fields"]["deployment_mode"], j(R"({"stringValue":"docker"})"));
  EXPECT_EQ(stored["serverIp"], j(R"({"stringValue":"10.0.0.5"})"));
  EXPECT_EQ(stored["name"], j(R"({"stringValue":"General"})"));
  EXPECT_EQ(cloud.tokens_issued(), 1);  // one client, one token
}

TEST_F(CloudTest, AlertsCreateListAndAcknowledge) {
  auto client = connect();
  auto id = create_alert(client, "H1", "warning", "backup_suspect", "Backup small", "The backup is 1 KB");
  ASSERT_TRUE(id) << id.error().to_string();
  const std::string path = "hospital/H1/alerts/" + *id;
  auto fields = *cloud.document_fields(path);
  EXPECT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields["severity"], j(R"({"stringValue":"warning"})"));
  EXPECT_EQ(fields["category"], j(R"({"stringValue":"backup_suspect"})"));
  EXPECT_EQ(fields["acknowledged"], j(R"({"booleanValue":false})"));
  EXPECT_EQ(fields["resolved"], j(R"({"booleanValue":false})"));
  EXPECT_TRUE(fields["created_at"].contains("timestampValue"));

  cloud.put_document("hospital/H1/alerts/zz-resolved",
                     j(R"({"resolved":{"booleanValue":true},"resolved_at":{"timestampValue":"2025-01-02T00:00:00Z"}})"));
  auto listed = list_alerts(client, "H1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  std::vector<Alert> alerts;
  for (const auto& d : *listed) alerts.push_back(alert_from_document(d));
  EXPECT_EQ(alerts[0].id, *id);
  EXPECT_EQ(alerts[0].title, "Backup small");
  EXPECT_FALSE(alerts[0].acknowledged);
  EXPECT_EQ(alerts[1].resolved_at, "2025-01-02T00:00:00Z");

  ASSERT_TRUE(mark_alert_acknowledged(client, "H1", *id));
  EXPECT_TRUE(cloud.requests().back().target.ends_with(
      "/alerts/" + *id + "?updateMask.fieldPaths=acknowledged&updateMask.fieldPaths=acknowledged_at"));
  fields = *cloud.document_fields(path);
  EXPECT_EQ(fields["acknowledged"], j(R"({"booleanValue":true})"));
  EXPECT_TRUE(fields["acknowledged_at"].contains("timestampValue"));
  EXPECT_EQ(fields["resolved"], j(R"({"booleanValue":false})"));
  EXPECT_EQ(fields["title"], j(R"({"stringValue":"Backup small"})"));
}

TEST(AlertRecord, FromDocumentWithDefaults) {
  FirestoreDocument empty;
  empty.name = "projects/p/databases/(default)/documents/hospital/H1/alerts/a1";
  const Alert a = alert_from_document(empty);
  EXPECT_EQ(alert_to_json(a).dump(),
            R"({"id":"a1","severity":"info","category":"general","title":"","message":"","acknowledged":false,)"
            R"("created_at":"","acknowledged_at":null,"resolved":false,"resolved_at":null})");

  FirestoreDocument odd;
  odd.name = "x/a2";
  odd.fields = j(R"({"acknowledged":{"stringValue":"true"},"resolved":{"booleanValue":true},
      "created_at":{"stringValue":"2025-01-01T00:00:00Z"},"acknowledged_at":{"timestampValue":"2025-01-03T00:00:00Z"},
      "severity":{"integerValue":"3"},"title":{"stringValue":"T"}})");
  const Alert b = alert_from_document(odd);
  EXPECT_FALSE(b.acknowledged);
  EXPECT_TRUE(b.resolved);
  EXPECT_EQ(b.created_at, "");
  EXPECT_EQ(b.acknowledged_at, "2025-01-03T00:00:00Z");
  EXPECT_EQ(b.severity, "info");
  EXPECT_EQ(b.title, "T");
}

TEST_F(CloudTest, ServiceModulesFromTheRecord) {
  auto client = connect();
  auto missing = fetch_service_modules(client, "H1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::FirestoreQuery);
  EXPECT_TRUE(missing.error().message.starts_with("GET hospital/H1 failed (404 Not Found): ")) << missing.error().message;

  struct Case {
    const char* fields;
    ServiceModules expected;
  };
  ServiceModules only_ostrel;
  only_ostrel.ostrel = true;
  ServiceModules auth_bridge;
  auth_bridge.auth = true;
  auth_bridge.bridge = true;
  const std::vector<Case> cases = {
      {R"({})", {}},
      {R"({"modules":{"mapValue":{}}})", {}},
      {R"({"modules":{"stringValue":"all"}})", {}},
      {R"({"modules":{"mapValue":{"fields":{"ostrel":{"booleanValue":true},"orv":{"stringValue":"true"}}}}})",
       only_ostrel},
      {R"({"modules":{"mapValue":{"fields":{"auth":{"booleanValue":true},"bridge":{"booleanValue":true},
          "pacs":{"booleanValue":false}}}}})",
       auth_bridge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    cloud.put_document("hospital/H1", j(c.fields));
    auto modules = fetch_service_modules(client, "H1");
    ASSERT_TRUE(modules) << modules.error().to_string();
    EXPECT_EQ(*modules, c.expected);
  }
}

TEST(ServiceModulesRecord, JsonAndServiceNames) {
  ServiceModules m;
  m.ostrel = true;
  m.brindle = true;
  EXPECT_EQ(service_modules_to_json(m).dump(),
            R"({"auth":false,"pelvan":false,"orv":false,"pacs":false,"jomble":false,"comm":false,"realtime":false,)"
            R"("tarvik":false,"vendral":false,"counter":false,"bridge":false,"integration":false,"ostrel":true,)"
            R"("brindle":true})");
  EXPECT_EQ(enabled_service_names(m), (std::vector<std::string>{"zelv-ostrel", "brindle"}));
  ServiceModules ab;
  ab.auth = true;
  ab.bridge = true;
  EXPECT_EQ(enabled_service_names(ab), (std::vector<std::string>{"zelv-auth", "zelv-bridge"}));
  EXPECT_TRUE(enabled_service_names({}).empty());
  ServiceModules all;
  for (bool* f : {&all.auth, &all.pelvan, &all.orv, &all.pacs, &all.jomble, &all.comm, &all.realtime, &all.tarvik,
                  &all.vendral, &all.counter, &all.bridge, &all.integration, &all.ostrel, &all.brindle}) {
    *f = true;
  }
  EXPECT_EQ(enabled_service_names(all),
            (std::vector<std::string>{"zelv-auth", "zelv-pelvan", "zelv-orv", "zelv-pacs", "zelv-jomble", "zelv-comm",
                                      "zelv-realtime", "zelv-tarvik", "zelv-vendral", "zelv-counter", "zelv-bridge",
                                      "zelv-integration", "zelv-ostrel", "brindle"}));
  EXPECT_EQ(service_modules_from_json(service_modules_to_json(all)), all);

  auto without_brindle = service_modules_to_json(m);
  without_brindle.erase("brindle");
  without_brindle["unknown"] = 1;
  auto read = service_modules_from_json(without_brindle);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->ostrel);
  EXPECT_FALSE(read->brindle);

  auto without_auth = service_modules_to_json(m);
  without_auth.erase("auth");
  EXPECT_EQ(service_modules_from_json(without_auth).error(), "missing field `auth`");
  auto wrong_type = service_modules_to_json(m);
  wrong_type["pacs"] = "yes";
  EXPECT_FALSE(service_modules_from_json(wrong_type));
}

TEST_F(CloudTest, IdsCannotRetargetARequest) {
  auto client = connect();
  cloud.clear_requests();
  for (const std::string code : {"H1/alerts", "..", "H1?x=1", "H 1", ""}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(get_hospital_document(client, code).error().kind, ErrorKind::Validation);
    EXPECT_EQ(create_alert(client, code, "warning", "c", "t", "m").error().kind, ErrorKind::Validation);
  }
  EXPECT_EQ(mark_alert_acknowledged(client, "H1", "../../other/doc").error().kind, ErrorKind::Validation);
  EXPECT_TRUE(cloud.requests().empty());
}

// A token service that answers but gives no token is said as it answered: only a refusal
// of the credentials blames them.
TEST_F(CloudTest, ATokenFailureIsSaidAsTheServiceAnswered) {
  struct Case {
    int status;
    ErrorKind kind;
    std::string said;  // what the operator reads (user_message)
  };
  for (const Case& c : std::initializer_list<Case>{
           {500, ErrorKind::FirestoreConnection,
            "The cloud's token service answered 500 Internal Server Error instead of a token; the credentials were "
            "not refused. Try again later."},
           {429, ErrorKind::FirestoreConnection,
            "The cloud's token service answered 429 Too Many Requests instead of a token; the credentials were not "
            "refused. Try again later."},
           {401, ErrorKind::FirestoreAuth, "Cloud authentication failed. Check credentials in Settings."},
       }) {
    cloud.inject(CloudFault::fail("POST", "/token", c.status));
    auto client = connect();
    auto result = list_alerts(client, "H1");
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error().kind, c.kind) << c.status;
    EXPECT_EQ(user_message(result.error()), c.said) << c.status;
  }
}

}  // namespace
}  // namespace zentrix::firestore
