/*
 * Exercises the seeding of an installation, first through the small functions that derive single
 * values, then through whole runs against a MariaDB server and a fake cloud. A whole run goes
 * through seed_data, whose two flags choose the database rows and the report templates, and comes
 * back as a report of named sections with created and skipped counts and error texts. The database
 * tests set up the configuration in their fixture, seed, and read the tables back over separate
 * connections. The template tests put objects into the fake bucket and look at the files that
 * appear below the data path. Several expected counts rest on one total, 54 configuration rows, so
 * adding or removing a seeded key moves more than one test.
 */
#include "seed/seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "clients/mysql_client.h"
#include "config/store.h"
#include "support/cloud_fake.h"
#include "support/mariadb_server.h"
#include "support/ports.h"
#include "support/seed_schema.h"
#include "support/test_env.h"

namespace zentrix::seed {
namespace {

namespace fs = std::filesystem;
using config::DeploymentMode;
using nlohmann::ordered_json;

// The fake's objects are stored under this name and the ZENTRIX_RELEASE_BUCKET setting carries it
// too, so both sides must keep using the same constant.
constexpr const char* kBucket = "zelv-releases-test";

bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// In Docker mode the root is the fixed /data/zelv, whatever host path is configured. In native
// mode the configured path is trimmed and its backslashes become slashes, while a trailing slash
// stays. A blank or unset path falls back to ZENTRIX_DATA_DIR. The pacs path adds a slash only
// where the root lacks one: "D:/Zelv/Data/" gives "D:/Zelv/Data/pacs".
TEST(SeedValues, DataRootAndPacsPathPerMode) {
  test::TempDir data;
  test::ScopedEnv data_dir("ZENTRIX_DATA_DIR", data.path().string());
  struct Case {
    DeploymentMode mode;
    std::optional<std::string> zelv_data_path;
    std::string root, pacs;
  };
  const Case cases[] = {
      {DeploymentMode::Docker, "D:\\Zelv\\Data\\", "/data/zelv", "/data/zelv/pacs"},
      {DeploymentMode::Docker, std::nullopt, "/data/zelv", "/data/zelv/pacs"},
      {DeploymentMode::Native, "D:\\Zelv\\Data\\", "D:/Zelv/Data/", "D:/Zelv/Data/pacs"},
      {DeploymentMode::Native, "  /srv/zelv/data/ \t", "/srv/zelv/data/", "/srv/zelv/data/pacs"},
      {DeploymentMode::Native, "   ", data.path().string(), data.path().string() + "/pacs"},
      {DeploymentMode::Native, std::nullopt, data.path().string(), data.path().string() + "/pacs"},
  };
  for (const Case& c : cases) {
    // The placeholder keeps the unset case apart from the blank one in a failure message.
    SCOPED_TRACE(c.zelv_data_path.value_or("<unset>"));
    config::ZentrixConfig cfg;
    cfg.deployment_mode = c.mode;
    cfg.zelv_data_path = c.zelv_data_path;
    EXPECT_EQ(seed_data_root(cfg), c.root);
    EXPECT_EQ(pacs_storage_path(seed_data_root(cfg)), c.pacs);
  }
}

// Rows are compared as a vector, so their order is part of what is checked, not just their
// content. The second argument, "H1", is the code used when the record gives no usable shortName.
TEST(SeedValues, IdentityKeysFromTheCloudRecord) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    // The doubled braces in the cases matter: nlohmann reads a list of key and value pairs as an
    // object, whereas {"stringValue", "N"} alone would become an array of two strings.
    ordered_json fields;
    Rows want;
  };
  // hospital.line2.en has two sources: line2 wins when it is given, and address fills in
  // otherwise, which is why "12 Main Road" appears in the first case and "ignored" does not appear
  // in the second. A false onlineAllowed is a real value and gives "0"; only a missing or wrongly
  // typed one drops the row.
  const Case cases[] = {
      {"empty shortName falls back, false is 0, absent and empty fields are left out",
       {{"name", {{"stringValue", "City Hospital"}}},
        {"shortName", {{"stringValue", ""}}},
        {"address", {{"stringValue", "12 Main Road"}}},
        {"line3", {{"stringValue", ""}}},
        {"onlineAllowed", {{"booleanValue", false}}}},
       {{"hospital.name.en", "City Hospital"},
        {"hospital.code", "H1"},
        {"hospital.line2.en", "12 Main Road"},
        {"pacs.online.mode", "0"}}},
      {"every field given",
       {{"name", {{"stringValue", "N"}}},
        {"registrationNo", {{"stringValue", "R-9"}}},
        {"shortName", {{"stringValue", "CH"}}},
        {"line2", {{"stringValue", "L2"}}},
        {"address", {{"stringValue", "ignored"}}},
        {"line3", {{"stringValue", "L3"}}},
        {"logoUrl", {{"stringValue", "https://x/logo.png"}}},
        {"onlineAllowed", {{"booleanValue", true}}},
        {"propertyCluster", {{"stringValue", "north"}}}},
       {{"hospital.name.en", "N"},
        {"hospital.reg.no", "R-9"},
        {"hospital.code", "CH"},
        {"hospital.line2.en", "L2"},
        {"hospital.line3.en", "L3"},
        {"hospital.logo.url", "https://x/logo.png"},
        {"pacs.online.mode", "1"},
        {"pacs.cluster.name", "north"}}},
      {"values of another type count as absent",
       {{"name", {{"integerValue", "5"}}}, {"onlineAllowed", {{"stringValue", "true"}}}},
       {{"hospital.code", "H1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hospital_identity_rows(c.fields, "H1"), c.want);
  }
}

// The prefix is cut off, runs of slashes collapse, and a "." or ".." part refuses the whole name
// even where the path would resolve to a place inside the folder. The backslash case has no ".."
// part between forward slashes, so splitting on "/" alone would let it through. A leading dot in a
// file name is allowed.
TEST(SeedValues, TemplateObjectNamesBecomePlainPathsOnly) {
  struct Case {
    const char* object;
    std::optional<std::string> path;  // nullopt: refused
  };
  const Case cases[] = {
      {"jrxml-templates/a/b.jrxml", "a/b.jrxml"},
      {"jrxml-templates//advanced///Invoice.jrxml", "advanced/Invoice.jrxml"},
      {"jrxml-templates/", ""},
      {"jrxml-templates/../x.jrxml", std::nullopt},
      {"jrxml-templates/a/../../x.jrxml", std::nullopt},
      {"jrxml-templates/./x.jrxml", std::nullopt},
      {"jrxml-templates/a\\..\\x.jrxml", std::nullopt},
      {"jrxml-templates/.hidden.jrxml", ".hidden.jrxml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    const auto got = template_relative_path(c.object);
    // Tests whether a path is expected at all, not whether it is empty: the bare prefix
    // "jrxml-templates/" succeeds with an empty path.
    if (c.path) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->generic_string(), *c.path);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// Two calls with the same key name must differ, so the result cannot be a function of that name,
// and a caller that needs the value again has to store it. The PIN is handled as text: "0421"
// keeps its leading zero, and " 123" is refused although it is four characters long, because it is
// not trimmed.
TEST(SeedValues, SecretsAreFreshHexAndThePinIsFourDigits) {
  const std::string a = derive_seed_secret("jwt.secret"), b = derive_seed_secret("jwt.secret");
  EXPECT_TRUE(is_lower_hex64(a)) << a;
  EXPECT_NE(a, b);

  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> pin;  // nullopt: refused
  };
  for (const Case& c : {Case{std::nullopt, "6093"}, Case{"0421", "0421"}, Case{"12345", std::nullopt},
                        Case{"12a4", std::nullopt}, Case{" 123", std::nullopt}}) {
    // Made anew in each round, so that one case's setting is gone before the next case reads the
    // environment.
    test::ScopedEnv env(std::string(kDepartmentPinEnv), c.env);
    const auto pin = department_pin();
    if (c.pin) {
      EXPECT_EQ(pin.value_or("<refused>"), *c.pin);
    } else {
      ASSERT_FALSE(pin);
      EXPECT_EQ(pin.error(), "ZENTRIX_DEPARTMENT_PIN must be four digits");
    }
  }
}

// A base directory and a MariaDB server of the test's own holding the auth table, with
// the configuration pointed at it.
class SeedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
    server_ = test::start_auth_database();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may use
    // server_ without checking it again.
    ASSERT_TRUE(server_);
    test::change_config([&](config::ZentrixConfig& c) {
      c.hospital_code = "H1";
      c.server_ip = "192.168.1.20";
      // Docker mode makes the expected data root the constant /data/zelv instead of a path that
      // changes with each temporary directory.
      c.deployment_mode = DeploymentMode::Docker;
    });
  }

  clients::MySqlConnection connect() const { return clients::MySqlConnection::connect(server_->options()).value(); }

  // Opens a new connection for each query, so a read is not held to an older snapshot and sees
  // what the seeding has committed by then.
  std::vector<clients::SqlRow> rows(const std::string& sql) const { return connect().query(sql).value().rows; }

  // Values stay optional so that a NULL and an empty string remain different in the comparisons.
  std::map<std::string, std::optional<std::string>> config_table() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& row : rows("SELECT config_key, config_value FROM zelv_auth.zelv_config")) {
      out[row.text(0)] = row.values[1];
    }
    return out;
  }

  // A failed run is recorded as a test failure and turned into an empty report, so the caller
  // carries on and section lookups find nothing. Tests that expect an error call seed_data
  // directly.
  SeedReport seed(bool db, bool templates) const {
    auto report = seed_data(db, templates);
    EXPECT_TRUE(report) << report.error().to_string();
    return report.value_or(SeedReport{});
  }

  // Declared before server_, and members are destroyed in reverse order, so the server goes away
  // while the base directory still exists.
  test::TempBaseDir base_;
  std::unique_ptr<test::MariaDbServer> server_;
};

// Keeps the report's order, so comparing the result also checks the order in which the sections
// were added.
std::vector<std::string> names_of(const SeedReport& r) {
  std::vector<std::string> out;
  for (const auto& s : r.sections) out.push_back(s.name);
  return out;
}

TEST_F(SeedDatabase, SecondRunSkipsEverythingAndKeepsSecretsInUse) {
  test::create_orv_tables(*server_);
  // One secret has a value and the other is an empty string. The first must survive the seeding,
  // and the second must be treated as not yet set.
  server_->exec(
      "INSERT INTO zelv_auth.zelv_config (config_key, config_value) VALUES ('jwt.secret', 'secret-in-use'), "
      "('zelv.service.key', '')");

  const SeedReport first = seed(true, false);
  EXPECT_EQ(names_of(first), (std::vector<std::string>{"zelv_config (zelv_auth)", "ref_data (zelv_orv)",
                                                       "charge_category (zelv_orv)", "zelv_document_master (zelv_orv)",
                                                       "service rows (zelv_orv)"}));
  struct Want {
    std::string_view section;
    std::uint64_t created, skipped;
  };
  // jwt.secret was present and stays: skipped; the empty service key is filled: created.
  for (const Want& w : {Want{kConfigSection, 53, 1}, Want{kRefDataSection, 20, 0}, Want{kChargeCategorySection, 2, 0},
                        Want{kDocumentMasterSection, 38, 0}, Want{kServiceRowsSection, 7, 0}}) {
    const SeedSection* s = first.section(w.section);
    ASSERT_NE(s, nullptr) << w.section;
    // Comparing tuples shows both counts and the error texts in a single failure message.
    EXPECT_EQ(std::tuple(s->created, s->skipped, s->errors), std::tuple(w.created, w.skipped, std::vector<std::string>{}))
        << w.section;
  }
  auto table = config_table();
  // The size is checked before the lookups below because operator[] on a map adds a missing key,
  // which would hide a row that was not seeded.
  EXPECT_EQ(table.size(), 54u);
  EXPECT_EQ(table["jwt.secret"], "secret-in-use");
  EXPECT_TRUE(is_lower_hex64(table["zelv.service.key"].value_or(""))) << table["zelv.service.key"].value_or("");
  EXPECT_EQ(table["department.auth.default.pin"], "6093");
  EXPECT_EQ(table["zelv.ins.name"], "H1");
  EXPECT_EQ(table["zelv.server.ip"], "192.168.1.20");
  EXPECT_EQ(table["zelv.data.root.dir"], "/data/zelv");
  EXPECT_EQ(table["service.pacs.storagePath"], "/data/zelv/pacs");
  // An empty string is the seeded value here, not a gap. The second run still counts all 54 rows
  // as skipped, so this row is not filled again the way the empty service key was.
  EXPECT_EQ(table["feature.waiverText"], "");

  const SeedReport second = seed(true, false);
  for (const SeedSection& s : second.sections) {
    EXPECT_EQ(s.created, 0u) << s.name;
    EXPECT_TRUE(s.errors.empty()) << s.name;
  }
  EXPECT_EQ(second.section(kConfigSection)->skipped, 54u);
  EXPECT_EQ(second.section(kDocumentMasterSection)->skipped, 38u);
  // Whole tables are compared, secrets included. A secret generated again would differ, so
  // equality shows that the second run rewrote none of them.
  EXPECT_EQ(config_table(), table);

  // The Hindi text reads back byte for byte; sub-reports without a data source hold NULL.
  const auto hindi = rows("SELECT string_value FROM zelv_orv.ref_data WHERE string_key = '2 Hours After Meal'");
  ASSERT_EQ(hindi.size(), 1u);
  EXPECT_EQ(hindi[0].text(0), "\xE0\xA4\xAD\xE0\xA5\x8B\xE0\xA4\x9C\xE0\xA4\xA8 \xE0\xA4\x95\xE0\xA5\x87 2 "
                              "\xE0\xA4\x98\xE0\xA4\x82\xE0\xA4\x9F\xE0\xA5\x87 \xE0\xA4\xAC\xE0\xA4\xBE\xE0\xA4\xA6");
  const auto footer = rows("SELECT sr_datasource_key FROM zelv_orv.zelv_document_master WHERE name = "
                           "'ADVANCED_SUBREPORT_FOOTER'");
  ASSERT_EQ(footer.size(), 1u);
  EXPECT_TRUE(footer[0].is_null(0));
}

// Two runs with two secrets each must give four distinct values. A secret repeated between runs,
// or shared by the two keys within one run, would leave the set smaller than four.
TEST_F(SeedDatabase, EveryFreshDatabaseGetsItsOwnSecrets) {
  std::set<std::string> secrets;
  for (int run = 0; run < 2; ++run) {
    // Emptying the table stands for a fresh database; with the rows left in place the second run
    // would keep the first run's secrets.
    server_->exec("DELETE FROM zelv_auth.zelv_config");
    (void)seed(true, false);
    auto table = config_table();
    secrets.insert(table["jwt.secret"].value_or(""));
    secrets.insert(table["zelv.service.key"].value_or(""));
  }
  EXPECT_EQ(secrets.size(), 4u);
  for (const auto& s : secrets) EXPECT_TRUE(is_lower_hex64(s)) << s;
}

// Ids are numbered in separate ranges: the payment rows checked here start at 6001, the patient
// rows at 8001 and the radiology rows at 2001. The fixed rows are read before the radiology list
// is added, so the map by name holds just those.
TEST_F(SeedDatabase, IdsRunPerTypeAndRadiologyNamesRepeatAcrossClasses) {
  test::create_orv_tables(*server_);
  (void)seed(true, false);
  const auto fixed = rows("SELECT name, id FROM zelv_orv.service ORDER BY id");
  std::map<std::string, std::string> ids;
  for (const auto& r : fixed) ids[r.text(0)] = r.text(1);
  EXPECT_EQ(ids["Advance Deposit"], "6001");
  EXPECT_EQ(ids["Settle Amount"], "6002");
  EXPECT_EQ(ids["Payment Against Invoice"], "6005");
  EXPECT_EQ(ids["Patient Registration"], "8001");
  EXPECT_EQ(ids["Edit Patient"], "8002");

  // With the flag off the call succeeds with no sections at all, rather than with a section whose
  // counts are zero.
  auto empty = seed_radiology_services(false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sections.empty());

  auto radiology = seed_radiology_services(true);
  ASSERT_TRUE(radiology) << radiology.error().to_string();
  ASSERT_EQ(radiology->sections.size(), 1u);
  const SeedSection& s = radiology->sections[0];
  // All 259 rows are created and none skipped, although the list holds the same name under more
  // than one class. A check for existing rows by name alone would count the later ones as skipped.
  EXPECT_EQ(std::tuple(s.name, s.created, s.skipped, s.errors.size()),
            std::tuple(std::string(kRadiologySection), std::uint64_t{259}, std::uint64_t{0}, std::size_t{0}));
  const auto first = rows("SELECT id, s_class FROM zelv_orv.service WHERE name = '3 D FACE'");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text(0), "2001");
  // Two rows with one name, told apart by s_class, so the name by itself does not identify a
  // service.
  EXPECT_EQ(rows("SELECT s_class FROM zelv_orv.service WHERE name = 'Ankle Joint' ORDER BY s_class").size(), 2u);

  auto again = seed_radiology_services(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::pair(again->sections[0].created, again->sections[0].skipped),
            std::pair(std::uint64_t{0}, std::uint64_t{259}));
}

TEST_F(SeedDatabase, WithoutTheOrvTablesOnlyTheConfigSectionRuns) {
  // Clears the data path so that the template section has a known reason to fail further down. The
  // configuration rows do not depend on it in Docker mode.
  test::change_config([](config::ZentrixConfig& c) { c.zelv_data_path.reset(); });
  EXPECT_EQ(names_of(seed(true, false)), (std::vector<std::string>{"zelv_config (zelv_auth)"}));

  // Asked for, the templates still run; without a data path they carry the one error.
  const SeedReport with_templates = seed(true, true);
  EXPECT_EQ(names_of(with_templates), (std::vector<std::string>{"zelv_config (zelv_auth)", "jrxml templates"}));
  const SeedSection* t = with_templates.section(kTemplatesSection);
  EXPECT_EQ(std::tuple(t->created, t->skipped, t->errors),
            std::tuple(std::uint64_t{0}, std::uint64_t{0},
                       std::vector<std::string>{"zelv_data_path is not set in zentrix.toml"}));
  // With both flags off the run still succeeds, with an empty report.
  EXPECT_TRUE(seed(false, false).sections.empty());
}

// The setting has five digits, so department_pin refuses it. The section puts the row's key in
// front of that error text and goes on with the other rows: 54 less the PIN gives 53 created.
TEST_F(SeedDatabase, ABadPinSettingIsOneErrorAndLeavesThatRowOut) {
  test::ScopedEnv pin(std::string(kDepartmentPinEnv), "60931");
  const SeedReport report = seed(true, false);
  const SeedSection* s = report.section(kConfigSection);
  EXPECT_EQ(s->errors,
            (std::vector<std::string>{"department.auth.default.pin: ZENTRIX_DEPARTMENT_PIN must be four digits"}));
  EXPECT_EQ(s->created, 53u);
  EXPECT_FALSE(config_table().contains("department.auth.default.pin"));
}

// Nothing can be seeded without the server: a MySqlConnection failure, not a report.
TEST_F(SeedDatabase, MysqlDownIsAConnectionFailure) {
  // Only the configured port changes. The fixture's server keeps running on its own port, so the
  // failure comes from the address in the configuration.
  const std::uint16_t closed = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) { c.mysql_port = closed; });
  // Each lambda has a type of its own; wrapping them in std::function gives the list one element
  // type to loop over.
  for (const auto& run : {std::function<Result<SeedReport>()>([] { return seed_data(true, false); }),
                          std::function<Result<SeedReport>()>([] { return seed_data(true, true); }),
                          std::function<Result<SeedReport>()>([] { return seed_radiology_services(true); })}) {
    const auto report = run();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind, ErrorKind::MySqlConnection) << report.error().to_string();
    // The text for the user is fixed and leaves out the details that to_string carries for the log
    // of a failing test.
    EXPECT_EQ(user_message(report.error()), "Cannot connect to MySQL. Check database settings.");
  }
  // The templates alone need no database.
  EXPECT_EQ(names_of(seed(false, true)), (std::vector<std::string>{"jrxml templates"}));
  // With the flag off no connection is needed, so this succeeds even while the configured port is
  // closed.
  EXPECT_TRUE(seed_radiology_services(false).value().sections.empty());
}

TEST_F(SeedDatabase, IdentityKeysComeFromTheHospitalRecord) {
  test::CloudFake cloud;
  auto endpoints = cloud.endpoints();
  ASSERT_TRUE(cloud.install_key("H1"));
  // The empty shortName makes hospital.code fall back to H1, so this record yields three rows: the
  // name, the code and the online mode.
  cloud.put_document("hospital/H1", {{"name", {{"stringValue", "City Hospital"}}},
                                     {"shortName", {{"stringValue", ""}}},
                                     {"onlineAllowed", {{"booleanValue", false}}}});
  const SeedReport report = seed(true, false);
  // 54 fixed rows and the three from the record make 57; the second run below skips the same 57.
  EXPECT_EQ(report.section(kConfigSection)->created, 54u + 3u);
  auto table = config_table();
  EXPECT_EQ(table["hospital.name.en"], "City Hospital");
  EXPECT_EQ(table["hospital.code"], "H1");
  EXPECT_EQ(table["pacs.online.mode"], "0");
  EXPECT_FALSE(table.contains("hospital.reg.no"));
  EXPECT_EQ(seed(true, false).section(kConfigSection)->skipped, 54u + 3u);

  // Without the record the keys are left out and nothing is reported.
  cloud.inject(test::CloudFault{"GET", "hospital/H1", 500, {}, {}, -1});
  const SeedReport without = seed(true, false);
  // The three identity rows are still in the table from the first run, but with the record
  // unreadable they are not among the rows considered, so the count drops from 57 to 54.
  EXPECT_EQ(without.section(kConfigSection)->skipped, 54u);
  EXPECT_TRUE(without.section(kConfigSection)->errors.empty());
}

// The report templates from the release bucket, against the cloud fake.
class SeedTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.install_key("H1"));
    ASSERT_TRUE(config::update_config([&](config::ZentrixConfig& c) -> Status {
      c.zelv_data_path = data_.path().string();
      return {};
    }));
  }
  // The directory below the data path where the objects land, with the part of their name after
  // jrxml-templates/ as the relative path.
  fs::path templates() const { return data_.path() / "config-data" / "templates"; }
  // Every call is a complete new seeding run, not a look at an earlier result, so calling it twice
  // in a test is what checks the repeat behaviour.
  SeedSection section() const {
    auto report = seed_data(false, true);
    EXPECT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->sections.size(), 1u);
    return report->sections.at(0);
  }

  test::TempBaseDir base_;
  test::TempDir data_;
  test::CloudFake cloud_;
  // Member initialisers run in declaration order, so this must stay below cloud_, which it is made
  // from.
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_ = cloud_.endpoints();
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kBucket};
};

// Four objects take four different ways: one is placed, one is refused for its name, one fails its
// checksum, and the one outside the prefix is neither counted nor reported. A bad object costs one
// error and does not stop the others.
TEST_F(SeedTemplates, PlacedCheckedKeptAndHostileOrTamperedObjectsReported) {
  cloud_.put_object(kBucket, "jrxml-templates/a/b.jrxml", "<jasperReport name=\"b\"/>");
  cloud_.put_object(kBucket, "jrxml-templates/../x.jrxml", "<jasperReport name=\"x\"/>");
  cloud_.put_object(kBucket, "jrxml-templates/t.jrxml", "<jasperReport name=\"t\"/>");
  cloud_.put_object(kBucket, "other/c.jrxml", "not a template");
  // The bytes served for t.jrxml are not those the listing's MD5 stands for.
  cloud_.inject(test::CloudFault{"GET", "%2Ft.jrxml?alt=media", 200, "<jasperReport/><!-- tampered -->", {}, -1});

  const SeedSection first = section();
  EXPECT_EQ(std::pair(first.created, first.skipped), std::pair(std::uint64_t{1}, std::uint64_t{0}));
  ASSERT_EQ(first.errors.size(), 2u);
  EXPECT_EQ(first.errors[0], "jrxml-templates/../x.jrxml: \"..\" is not a plain path part — skipped");
  EXPECT_TRUE(first.errors[1].starts_with("Validation failed: md5 mismatch for jrxml-templates/t.jrxml"))
      << first.errors[1];
  EXPECT_EQ(test::read_text(templates() / "a" / "b.jrxml"), "<jasperReport name=\"b\"/>");
  // A download that fails its checksum must leave nothing behind, since a file already in place
  // would be kept as it is by the next run.
  EXPECT_FALSE(fs::exists(templates() / "t.jrxml"));
  // This is where x.jrxml would land if the ".." in its name were followed out of the templates
  // folder.
  EXPECT_FALSE(fs::exists(data_.path() / "config-data" / "x.jrxml"));
  EXPECT_FALSE(fs::exists(templates() / "c.jrxml"));

  // A file already there is kept as it is, even when the bucket's copy changed.
  test::write_text(templates() / "a" / "b.jrxml", "local edit");
  const SeedSection second = section();
  EXPECT_EQ(std::pair(second.created, second.skipped), std::pair(std::uint64_t{0}, std::uint64_t{1}));
  // Both bad objects are tried and reported again, because neither left a file that would count as
  // present.
  EXPECT_EQ(second.errors.size(), 2u);
  EXPECT_EQ(test::read_text(templates() / "a" / "b.jrxml"), "local edit");
}

TEST_F(SeedTemplates, AFailedListingEndsTheSectionWithOneError) {
  // The bucket does hold a template, so the missing file checked at the end comes from the failed
  // listing and not from an empty bucket.
  cloud_.put_object(kBucket, "jrxml-templates/a.jrxml", "<jasperReport/>");
  cloud_.inject(test::CloudFault{"GET", "/o?prefix=", 500, {}, {}, -1});
  const SeedSection s = section();
  EXPECT_EQ(std::pair(s.created, s.skipped), std::pair(std::uint64_t{0}, std::uint64_t{0}));
  // The general storage message is followed by a hint on how the templates have to be laid out in
  // the bucket.
  EXPECT_EQ(s.errors, (std::vector<std::string>{
                          "Cannot connect to cloud storage. Check credentials. (templates are published as individual "
                          "objects under gs://<release-bucket>/jrxml-templates/<...> mirroring the "
                          "config-data/templates directory layout)"}));
  EXPECT_FALSE(fs::exists(templates() / "a.jrxml"));
}

}  // namespace
}  // namespace zentrix::seed
