/*
 * Checks how env file values are read, planned and rewritten, how a server's values are paired
 * with its cloud record, and how the sync command settles the differences. The first tests work on
 * plain text and temporary files, ending with change_env_value, which joins reading, rewriting and
 * backup. SyncRun then runs the real program in a pseudo-terminal; the base directory, the site
 * folder and the cloud fake are the state that program and test share. The cloud record has to be
 * in place before a session starts, each prompt is awaited before its key is sent, and finish()
 * comes before files, configuration and audit log are examined.
 */
#include "onboard/cloud_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/store.h"
#include "os/subprocess.h"
#include "support/cloud_fake.h"
#include "support/pty_session.h"
#include "support/test_env.h"

namespace zentrix::onboard {
namespace {

namespace fs = std::filesystem;

// The env file as compose reads it: the last statement of a key is the one in force.
TEST(EnvFileLines, ReadAsComposeReadsIt) {
  test::TempDir dir;
  const auto env = dir / "general.env";
  // The lines end in CRLF, so a carriage return left on a value would make the comparisons below
  // fail.
  test::write_text(env,
                   "# site values\r\n"
                   "zelv.server.ip=192.168.1.20\r\n"
                   "zelv.hospital.name.en = \"City Hospital\"\r\n"
                   "zelv.hospital.reg.no=R-1\r\n"
                   "zelv.hospital.reg.no=R-2\r\n"
                   "zelv.hospital.line2.en={{LINE2}}\r\n"
                   "hospital.logo.url=\r\n"
                   "export hospital.short.code='KL H01'\r\n"
                   "zelv.hospital.code=H9 # the old key\r\n"
                   "zelv.server.ip=10.9.9.9\r\n");
  // An empty value, an unfilled placeholder and a missing key all read as nullopt, so a caller
  // cannot tell them apart. Quotes, spaces around the equals sign, an export prefix and a trailing
  // comment are not part of the value.
  const std::vector<std::pair<std::string, std::optional<std::string>>> reads{
      {"zelv.server.ip", "10.9.9.9"},  // the last of two
      {"zelv.hospital.reg.no", "R-2"},
      {"zelv.hospital.name.en", "City Hospital"},
      {"zelv.hospital.line2.en", std::nullopt},  // a placeholder never filled
      {"hospital.logo.url", std::nullopt},
      {"hospital.short.code", "KL H01"},
      {"zelv.hospital.code", "H9"},
      {"missing.key", std::nullopt},
  };
  for (const auto& [key, value] : reads) EXPECT_EQ(read_env_value(env, key), value) << key;
  EXPECT_EQ(read_env_value(dir / "absent.env", "zelv.server.ip"), std::nullopt);
  // A file compose refuses gives nothing.
  test::write_text(env, "zelv.server.ip=10.0.0.1\nzelv.hospital.name.en=\"unterminated\n");
  // The line asked for is well formed; the open quote on the line after it is enough to make the
  // whole file unreadable.
  EXPECT_EQ(read_env_value(env, "zelv.server.ip"), std::nullopt);
}

// A change plans to replace the line in force and drop the key's other lines; a change
// compose would not read back as given is refused before the operator is asked.
TEST(EnvFileLines, PlanReplacesTheLineInForce) {
  // current is the line expected to be replaced, nullopt when the key has none; earlier holds the
  // key's other lines, which are to be dropped.
  struct Plan {
    const char* what;
    std::string text, key, value;
    std::optional<std::string> current;
    std::vector<std::string> earlier;
    std::string new_line;
    std::string problem = {};  // part of it; empty: none
  };
  // In the quoting row, an unquoted "a #b $c" would end at the # that follows a space, and $c
  // would be taken as a variable. Single quotes keep both as plain text, giving n='a #b $c'. The
  // last three rows are refusals, each for its own reason.
  const std::vector<Plan> plans{
      {"one line", "zelv.server.ip=192.168.1.20\n", "zelv.server.ip", "10.0.0.7", "zelv.server.ip=192.168.1.20", {},
       "zelv.server.ip=10.0.0.7"},
      {"two lines: the last is in force", "zelv.hospital.reg.no=R-1\na=1\nzelv.hospital.reg.no=R-2\n",
       "zelv.hospital.reg.no", "R-9", "zelv.hospital.reg.no=R-2", {"zelv.hospital.reg.no=R-1"},
       "zelv.hospital.reg.no=R-9"},
      {"double quotes are kept", "n = \"City Hospital\"\n", "n", "New Name", "n = \"City Hospital\"", {},
       "n=\"New Name\""},
      {"a value compose would read otherwise is quoted", "n=old\n", "n", "a #b $c", "n=old", {}, "n='a #b $c'"},
      {"a new key", "a=1\n", "hospital.new", "x", std::nullopt, {}, "hospital.new=x"},
      {"an export line counts as the key's", "export k=1\nk=2\n", "k", "3", "k=2", {"export k=1"}, "k=3"},
      {"a value over several lines", "k=\"a\nb\"\n", "k", "3", std::nullopt, {}, "k=3", "several lines"},
      {"two statements on one line", "k='a' j=2\n", "k", "3", std::nullopt, {}, "k=3", "shares a line"},
      {"a file compose refuses", "k=1\nj=\"open\n", "k", "3", std::nullopt, {}, "k=3", "does not read as compose"},
  };
  for (const auto& p : plans) {
    SCOPED_TRACE(p.what);
    const auto plan = plan_env_text_change(p.text, p.key, p.value);
    // Checked ahead of the problem branch because the new line is expected even in a plan that is
    // refused.
    EXPECT_EQ(plan.new_line, p.new_line);
    // For a refused plan the lines to be replaced are not compared, so the current and earlier
    // columns of those rows carry no meaning.
    if (!p.problem.empty()) {
      ASSERT_TRUE(plan.problem);
      EXPECT_NE(plan.problem->find(p.problem), std::string::npos) << *plan.problem;
      continue;
    }
    EXPECT_EQ(plan.problem, std::nullopt);
    EXPECT_EQ(plan.current_line, p.current);
    EXPECT_EQ(plan.earlier_lines, p.earlier);
  }
  test::TempDir dir;
  // A file that is not there still gives a finished new line, with no current line to replace.
  const auto unreadable = plan_env_line_change(dir / "absent.env", "k", "v");
  EXPECT_EQ(unreadable.current_line, std::nullopt);
  EXPECT_EQ(unreadable.new_line, "k=v");
}

TEST(EnvFileLines, RewriteLeavesOneLineForTheKeyAndEndsLinesWithLineFeeds) {
  struct Case {
    std::string text, key, new_line, expected;
  };
  // In the second row b=2 is dropped and b=3 becomes b=9 in its place, so the new line stands
  // where the last one stood, between a=1 and c=4. A new key goes to the end. Text without a final
  // line feed stays without one, except that empty text gains one. A commented-out "# b=2" does
  // not count as the key's line.
  const std::vector<Case> cases{
      {"a=1\r\nb=2\r\nb=3\r\n", "b", "b=9", "a=1\nb=9\n"},
      {"b=2\na=1\nb=3\nc=4\n", "b", "b=9", "a=1\nb=9\nc=4\n"},
      {"a=1\nb=2", "b", "b=9", "a=1\nb=9"},
      {"a=1\n", "c", "c=3", "a=1\nc=3\n"},
      {"a=1", "c", "c=3", "a=1\nc=3"},
      {"", "c", "c=3", "c=3\n"},
      {"# b=2\nb = 2\n", "b", "b=9", "# b=2\nb=9\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_env_line(c.text, c.key, c.new_line), c.expected) << c.text;
}

// The change takes the value in force as the old one, and leaves the cloud's value the
// one compose reads.
TEST(EnvFileChange, TheValueInForceIsReplacedAndNoOtherLineIsLeft) {
  // change_env_value puts its backup under the base directory, so the test needs a temporary one
  // even though it looks at nothing in there.
  test::TempBaseDir base;
  test::TempDir site;
  const auto env = site / "general.env";
  // The key stands on both sides of another line. R-1 is removed and R-2 is replaced where it
  // stands, which is why the server address comes first in the result.
  test::write_text(env, "zelv.hospital.reg.no=R-1\nzelv.server.ip=10.0.0.2\nzelv.hospital.reg.no=R-2\n");
  ASSERT_EQ(read_env_value(env, "zelv.hospital.reg.no"), "R-2");
  const auto changed = change_env_value(env, "zelv.hospital.reg.no", "R-9");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->old_value, "R-2");
  EXPECT_EQ(test::read_text(env), "zelv.server.ip=10.0.0.2\nzelv.hospital.reg.no=R-9\n");
  EXPECT_EQ(read_env_value(env, "zelv.hospital.reg.no"), "R-9");

  // A file compose would refuse is left as it is.
  const std::string open_quote = "zelv.hospital.reg.no=R-1\nzelv.hospital.name.en=\"open\n";
  // The line to be changed is fine by itself; the quote left open on the name line must stop the
  // change before anything is written.
  test::write_text(env, open_quote);
  const auto refused = change_env_value(env, "zelv.hospital.reg.no", "R-9");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("does not read as compose reads it"), std::string::npos) << refused.error();
  EXPECT_EQ(test::read_text(env), open_quote);
}

TEST(EnvFileChange, BackupAndFileAreOwnerOnly) {
  test::TempBaseDir base;
  test::TempDir site;
  const auto env = site / "general.env";
  test::write_text(env, "zelv.server.ip=192.168.1.20\r\nzelv.db.password=s3cret\r\n");
  // Starting from a group-readable file shows that the change narrows the mode to 0600 and does
  // not carry the old one over.
  fs::permissions(env, fs::perms(0640));

  const auto changed = change_env_value(env, "zelv.server.ip", "10.0.0.7");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->old_value, "192.168.1.20");
  // Rewriting turns the CRLF of the untouched password line into a line feed as well. The backup
  // checked below keeps the original bytes, carriage returns included.
  EXPECT_EQ(test::read_text(env), "zelv.server.ip=10.0.0.7\nzelv.db.password=s3cret\n");
  EXPECT_EQ(test::mode_of(env), 0600u);
  EXPECT_EQ(changed->backup.parent_path(), base.path() / "audit");
  // Just the end of the name is compared, because the part before it depends on when the test
  // runs.
  EXPECT_TRUE(changed->backup.filename().string().ends_with("-general.env")) << changed->backup;
  EXPECT_EQ(test::read_text(changed->backup), "zelv.server.ip=192.168.1.20\r\nzelv.db.password=s3cret\r\n");
  EXPECT_EQ(test::mode_of(changed->backup), 0600u);
  EXPECT_EQ(test::mode_of(base.path() / "audit"), 0700u);

  // A cloud value with a line break or NUL would write lines of its own; an escape
  // sequence would act on the terminal of whoever reads the file.
  const auto before = test::read_text(env);
  // The value with a NUL is built with an explicit length of 3; without it the string would stop
  // at the NUL and hold just "a", which has nothing to refuse. Tab and DEL are refused along with
  // the line breaks.
  for (const auto& value : std::vector<std::string>{"10.0.0.8\nzelv.db.password=x", "a\rb", std::string("a\0b", 3),
                                                    "a\x1b]0;title\x07b", "tab\there", "del\x7f"}) {
    const auto refused = change_env_value(env, "zelv.server.ip", value);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the cloud value holds a line break or other control character");
  }
  EXPECT_EQ(test::read_text(env), before);
  // The one entry is the backup of the change that succeeded, so the refused values were turned
  // away before a backup was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(base.path() / "audit"), fs::directory_iterator()), 1);
}

TEST(EnvFileChange, BackupsWithinOneSecondGetNumbers) {
  test::TempDir dir;
  const std::string time = "2026-03-04T101500";
  // The test creates each file itself to make the name taken. The plain name is free at first,
  // then the numbering starts at 2, and with that taken too it moves on to 3. The number sits
  // between time and file name, so the ending stays the same.
  EXPECT_EQ(free_backup_path(dir.path(), time, "general.env"), dir / (time + "-general.env"));
  test::write_text(dir / (time + "-general.env"), "");
  EXPECT_EQ(free_backup_path(dir.path(), time, "general.env"), dir / (time + "-2-general.env"));
  test::write_text(dir / (time + "-2-general.env"), "");
  EXPECT_EQ(free_backup_path(dir.path(), time, "general.env"), dir / (time + "-3-general.env"));
}

TEST(CompareSyncProperties, ServerAndCloudSides) {
  test::TempDir dir;
  // The hospital name is a placeholder that was not filled in, so its server side is expected to
  // be empty.
  test::write_text(dir / "general.env", "zelv.server.ip=192.168.1.20\nzelv.hospital.name.en={{NAME}}\n");
  existing_site::ExistingSite with_env;
  with_env.general_env = dir / "general.env";
  with_env.data_folder = "/srv/zelv/data";
  firestore::FirestoreDocument document;
  // registrationNo is stored as an integerValue; its cloud side is expected to be empty because
  // the comparison takes string values.
  document.fields = {{"serverIp", {{"stringValue", "192.168.1.20"}}},
                     {"name", {{"stringValue", "City Hospital"}}},
                     {"registrationNo", {{"integerValue", "42"}}},
                     {"logoUrl", {{"stringValue", "https://logo"}}}};

  // Each entry is label, server value, cloud value. Rows are compared by index, so their order is
  // part of what is checked. The server side of Deployment is left empty here and filled in for
  // each mode in the loop.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected{
      {"Server IP", "192.168.1.20", "192.168.1.20"}, {"Data folder", "/srv/zelv/data", ""},
      {"Deployment", "", ""},                        {"Hospital name", "", "City Hospital"},
      {"Registration no.", "", ""},                  {"Logo URL", "", "https://logo"},
  };
  // The deployment row's server side is the configured mode, whatever the site holds.
  for (const auto& [mode, text] : {std::pair{config::DeploymentMode::Docker, "docker"},
                                   std::pair{config::DeploymentMode::Native, "native"}}) {
    const auto rows = compare_sync_properties(with_env, mode, document);
    // Stops the test on a wrong row count, since the loop below uses the same index for both
    // vectors.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // A copy, so that the mode text set for the first pass does not stay in expected for the
      // second.
      auto want = expected[i];
      if (rows[i].property.label == "Deployment") std::get<1>(want) = text;
      EXPECT_EQ(std::tuple(std::string(rows[i].property.label), rows[i].server_value, rows[i].cloud_value), want);
    }
  }
  // A default site has no general.env, so rows tied to an env key must show an empty server side.
  // Rows without such a key, Deployment among them, can still have a value and are passed over.
  for (const auto& row : compare_sync_properties(existing_site::ExistingSite{}, config::DeploymentMode::Native, document)) {
    if (!row.property.env_key.empty()) {
      EXPECT_EQ(row.server_value, "") << row.property.label;
    }
  }
}

// The real program's `sync` against a site in a temporary folder and the cloud fake.
class SyncRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The id given here is the one in the "hospital/H1" path under which the tests put their
    // record.
    ASSERT_TRUE(cloud.install_key("H1"));
    // Nothing else in the fixture names the data folder: the uploads mount is what makes the
    // server's value /srv/zelv/data.
    test::write_text(site / "docker-compose.yml",
                     "services:\n  orv:\n    image: zelv-orv\n    volumes:\n      - /srv/zelv/data/uploads:/data\n");
    fs::create_directories(site / "env");
    // There is no logo line, so a record with a logoUrl differs from this server, while one
    // without it matches.
    test::write_text(general_env(),
                     "zelv.server.ip=192.168.1.20\n"
                     "zelv.hospital.name.en=\"City Hospital\"\n"
                     "zelv.hospital.reg.no=REG-1\n");
    // The address is kept both here and in general.env, so the tests can see whether taking the
    // cloud's address reaches both places.
    test::change_config([&](config::ZentrixConfig& c) {
      c.docker_compose_path = (site / "docker-compose.yml").string();
      c.server_ip = "192.168.1.20";
    });
  }
  fs::path general_env() const { return site / "env" / "general.env"; }
  // A log that was not created reads as an empty string, so a test can state that nothing was
  // recorded by comparing with "".
  std::string audit_text() const {
    const auto path = base.path() / "audit.log";
    return fs::exists(path) ? test::read_text(path) : std::string();
  }
  static bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

  test::TempBaseDir base;
  test::TempDir site;
  test::CloudFake cloud;
  // Has to stay below cloud: members are initialized in the order they are declared, and this
  // initializer calls cloud.endpoints().
  std::unique_ptr<test::CloudFake::Endpoints> env = cloud.endpoints();
};

TEST_F(SyncRun, SettlesEachDifferenceAsChosen) {
  // Data folder and registration number match the server and raise no question. The record has no
  // deployment_mode, so that row differs as well, and four questions are left to answer.
  cloud.put_document("hospital/H1", {{"serverIp", {{"stringValue", "10.0.0.7"}}},
                                     {"dataLocation", {{"stringValue", "/srv/zelv/data"}}},
                                     {"name", {{"stringValue", "Evil\r\nzelv.db.password=x"}}},
                                     {"registrationNo", {{"stringValue", "REG-1"}}},
                                     {"logoUrl", {{"stringValue", "https://logo"}}}});
  test::PtySession session({test::program_path().string(), "sync"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
  // Server IP: take the cloud's address.
  ASSERT_TRUE(session.wait_for("Cloud value → write \"10.0.0.7\" to this server")) << session.screen();
  // The list opens on its first entry, the server's value; j moves down one to the cloud's value
  // and Enter takes it.
  session.send("j\r");
  ASSERT_TRUE(session.wait_for("Change this line in the env file?")) << session.screen();
  // The confirmation takes the single key, with no Enter after it.
  session.send("y");
  ASSERT_TRUE(session.wait_for("This server updated")) << session.screen();
  // Deployment: only the server's value can go anywhere.
  ASSERT_TRUE(session.wait_for("Server value → write \"docker\" to the cloud record")) << session.screen();
  // With no cloud value to offer, the server's value is the first entry, and Enter alone takes it.
  session.send("\r");
  ASSERT_TRUE(session.wait_for("Cloud record updated")) << session.screen();
  // Hospital name: the cloud's value would add a line to the env file.
  ASSERT_TRUE(session.wait_for("Server value → write \"City Hospital\" to the cloud record")) << session.screen();
  session.send("j\r");
  ASSERT_TRUE(session.wait_for("Couldn't change the env file: the cloud value holds a line break or other control "
                               "character"))
      << session.screen();
  // Logo URL: not in the file; skipped.
  ASSERT_TRUE(session.wait_for("Cloud value → write \"https://logo\" to this server")) << session.screen();
  // The server has no value here, so the cloud's value is the first entry and one step down lands
  // on Skip. The same keys picked the cloud's value in the rows above.
  session.send("j\r");
  // The hospital name was chosen and not written: the run failed.
  EXPECT_EQ(session.finish(), 1) << session.screen();

  const auto screen = test::strip_escapes(session.screen());
  EXPECT_TRUE(has(screen, "H1 — this server vs the cloud record")) << screen;
  EXPECT_TRUE(has(screen, "  Server IP         ≠ differs\n      server  192.168.1.20\n      cloud   10.0.0.7\n")) << screen;
  EXPECT_TRUE(has(screen, "  Registration no.  ✔ same\n")) << screen;
  EXPECT_TRUE(has(screen, "  Logo URL          ≠ differs\n      server  —\n")) << screen;
  EXPECT_TRUE(has(screen, "    - zelv.server.ip=192.168.1.20\n    + zelv.server.ip=10.0.0.7\n")) << screen;
  // The counts are Deployment for the cloud and Server IP for this server; the refused hospital
  // name is in neither.
  EXPECT_TRUE(has(screen, "✔ 1 written to the cloud, 1 written to this server")) << screen;
  EXPECT_TRUE(has(screen, "restart them when it suits the hospital (sudo zelv-zentrix restart <service>)")) << screen;
  EXPECT_TRUE(has(screen, "Audit log: " + (base.path() / "audit.log").string())) << screen;
  EXPECT_TRUE(has(screen, "✖ 1 of the chosen changes could not be made (said above).")) << screen;

  EXPECT_EQ(test::read_text(general_env()),
            "zelv.server.ip=10.0.0.7\nzelv.hospital.name.en=\"City Hospital\"\nzelv.hospital.reg.no=REG-1\n");
  // Taking the cloud's address also updates the stored configuration, which gets an audit line of
  // its own next to the one for general.env.
  EXPECT_EQ(config::load_config().value().server_ip, "10.0.0.7");
  const auto fields = cloud.document_fields("hospital/H1").value();
  EXPECT_EQ(fields["deployment_mode"]["stringValue"], "docker");
  EXPECT_EQ(fields["name"]["stringValue"], "Evil\r\nzelv.db.password=x") << "the server side was not taken";

  const auto audit = audit_text();
  EXPECT_TRUE(has(audit, "sync\t" + general_env().string() + "\tzelv.server.ip\t")) << audit;
  EXPECT_TRUE(has(audit, "sync\tzentrix.toml\tserver_ip\t")) << audit;
  EXPECT_TRUE(has(audit, "sync\tfirebase\tdeployment_mode\t")) << audit;
  // The refused change leaves no trace in the audit log, which records what was written.
  EXPECT_FALSE(has(audit, "zelv.hospital.name.en")) << audit;
}

// A key written twice: sync shows the value the services get, and the cloud's value
// replaces it with no other line of the key left behind; the audit line says what the
// services had.
TEST_F(SyncRun, AKeyWrittenTwiceIsShownAndChangedAsTheServicesReadIt) {
  // Replaces the fixture's file before the session starts, with the key's two lines kept apart by
  // others.
  test::write_text(general_env(),
                   "zelv.server.ip=192.168.1.20\nzelv.hospital.reg.no=R-1\n"
                   "zelv.hospital.name.en=\"City Hospital\"\nzelv.hospital.reg.no=R-2\n");
  // All fields but the registration number agree with the server, deployment_mode included, so the
  // run asks one question and can end with 0.
  cloud.put_document("hospital/H1", {{"serverIp", {{"stringValue", "192.168.1.20"}}},
                                     {"dataLocation", {{"stringValue", "/srv/zelv/data"}}},
                                     {"deployment_mode", {{"stringValue", "docker"}}},
                                     {"name", {{"stringValue", "City Hospital"}}},
                                     {"registrationNo", {{"stringValue", "R-9"}}}});
  test::PtySession session({test::program_path().string(), "sync"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(session.wait_for("Cloud value → write \"R-9\" to this server")) << session.screen();
  session.send("j\r");
  ASSERT_TRUE(session.wait_for("Change this line in the env file?")) << session.screen();
  session.send("y");
  ASSERT_TRUE(session.wait_for("This server updated")) << session.screen();
  EXPECT_EQ(session.finish(), 0) << session.screen();

  const auto screen = test::strip_escapes(session.screen());
  EXPECT_TRUE(has(screen, "  Registration no.  ≠ differs\n      server  R-2\n      cloud   R-9\n")) << screen;
  // The preview shows both old lines as removed, in file order, and a single added line, so the
  // operator sees that R-1 goes as well.
  EXPECT_TRUE(has(screen, "    - zelv.hospital.reg.no=R-1\n    - zelv.hospital.reg.no=R-2\n    + zelv.hospital.reg.no=R-9\n"))
      << screen;
  EXPECT_EQ(test::read_text(general_env()),
            "zelv.server.ip=192.168.1.20\nzelv.hospital.name.en=\"City Hospital\"\nzelv.hospital.reg.no=R-9\n");
  EXPECT_EQ(read_env_value(general_env(), "zelv.hospital.reg.no"), "R-9");
  const auto audit = audit_text();
  // The old value recorded is R-2, the one in force, and not R-1 from the first line.
  EXPECT_TRUE(has(audit, "\tzelv.hospital.reg.no\t\"R-2\" → \"R-9\"\t")) << audit;
}

TEST_F(SyncRun, CloudValuesThatCannotBeTaken) {
  // Neither row has a cloud value in these records, so the list holds the server's value and Skip,
  // and one step down reaches Skip. The lambda returns nothing because ASSERT_TRUE leaves the
  // enclosing function with a plain return.
  const auto skip_the_rest = [](test::PtySession& session) {
    for (const auto* row : {"Data folder", "Deployment"}) {
      ASSERT_TRUE(session.wait_for(std::string("? ") + row)) << session.screen();
      session.send("j\r");
    }
  };
  const auto before = test::read_text(general_env());
  {
    // An address that is not one never reaches the env file or zentrix.toml.
    cloud.put_document("hospital/H1", {{"serverIp", {{"stringValue", "10.0.0.7; reboot"}}},
                                       {"name", {{"stringValue", "City Hospital"}}},
                                       {"registrationNo", {{"stringValue", "REG-1"}}}});
    test::PtySession session({test::program_path().string(), "sync"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(session.wait_for("? Server IP")) << session.screen();
    session.send("j\r");
    // The text starts with a valid address, so the check must cover the whole value and not just
    // its beginning.
    ASSERT_TRUE(session.wait_for("✖ Couldn't change the env file: the cloud value is not an IP address")) << session.screen();
    skip_the_rest(session);
    EXPECT_EQ(session.finish(), 1) << session.screen();
    // A run in which nothing was written still exits with 1 here, because a change was chosen and
    // could not be made.
    EXPECT_TRUE(has(test::strip_escapes(session.screen()), "\n  Nothing changed.\n")) << session.screen();
  }
  EXPECT_EQ(test::read_text(general_env()), before);
  EXPECT_EQ(config::load_config().value().server_ip, "192.168.1.20");
  fs::remove(general_env());
  {
    // Without general.env the server side is empty and only the cloud's value is offered.
    cloud.put_document("hospital/H1", {{"serverIp", {{"stringValue", "10.0.0.7"}}}});
    test::PtySession session({test::program_path().string(), "sync"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(session.wait_for("? Server IP")) << session.screen();
    // With the file gone the cloud's value is the first entry, so Enter alone chooses it; the
    // attempt then fails for want of a file to change.
    session.send("\r");
    ASSERT_TRUE(session.wait_for("✖ No general.env on this server to change.")) << session.screen();
    skip_the_rest(session);
    EXPECT_EQ(session.finish(), 1) << session.screen();
    const auto screen = test::strip_escapes(session.screen());
    EXPECT_TRUE(has(screen, "  Server IP         ≠ differs\n      server  —\n      cloud   10.0.0.7\n")) << screen;
    EXPECT_TRUE(has(screen, "❯ Cloud value → write \"10.0.0.7\" to this server\n  Skip\n")) << screen;
  }
  EXPECT_EQ(config::load_config().value().server_ip, "192.168.1.20");
  // Covers both runs above: the refused changes and the skipped rows left no audit line.
  EXPECT_EQ(audit_text(), "");
}

TEST_F(SyncRun, EarlyEndsAndNothingToDo) {
  // Matches the server in each field the fixture sets. The logo is missing on both sides, which
  // counts as the same.
  cloud.put_document("hospital/H1", {{"serverIp", {{"stringValue", "192.168.1.20"}}},
                                     {"dataLocation", {{"stringValue", "/srv/zelv/data"}}},
                                     {"deployment_mode", {{"stringValue", "docker"}}},
                                     {"name", {{"stringValue", "City Hospital"}}},
                                     {"registrationNo", {{"stringValue", "REG-1"}}}});
  {
    test::PtySession session({test::program_path().string(), "sync"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
    // No key is sent, so a question would keep the run from ending; exit code 0 means that having
    // nothing to do is a success.
    EXPECT_EQ(session.finish(), 0) << session.screen();
    const auto screen = test::strip_escapes(session.screen());
    EXPECT_TRUE(has(screen, "\n  Nothing changed.\n")) << screen;
    EXPECT_FALSE(has(screen, "restart them")) << screen;
  }
  {
    // Not a terminal: the banner, the message, exit 1.
    os::Command piped;
    piped.argv = {test::program_path().string(), "sync"};
    // value() takes the result of starting the program; the program's own failure is in exit_code,
    // checked next.
    const auto out = os::run_command(piped).value();
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_TRUE(has(out.stdout_text, "Hospital server")) << out.stdout_text;
    EXPECT_TRUE(has(out.stdout_text, "  ! Sync is interactive; run it from a terminal.\n\n")) << out.stdout_text;
  }
  // The record cannot be read, so the run has to fail before it prints the comparison heading.
  cloud.inject(test::CloudFault::fail("GET", "hospital/H1", 404));
  {
    test::PtySession session({test::program_path().string(), "sync"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(session.finish(), 1) << session.screen();
    EXPECT_FALSE(has(test::strip_escapes(session.screen()), "this server vs the cloud record"));
  }
  // Clearing the compose path is what makes the server count as not connected. It is done last
  // because the runs above need the path.
  test::change_config([](config::ZentrixConfig& c) { c.docker_compose_path.clear(); });
  {
    test::PtySession session({test::program_path().string(), "sync"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(session.finish(), 1) << session.screen();
    EXPECT_TRUE(has(test::strip_escapes(session.screen()),
                    "\n  ✖ This server isn't connected yet. Run sudo zelv-zentrix setup --connect-only first.\n\n"))
        << session.screen();
  }
  EXPECT_EQ(audit_text(), "");
}

}  // namespace
}  // namespace zentrix::onboard
