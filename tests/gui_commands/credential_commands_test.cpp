// The key, clock, database and page-error commands through the dispatcher: the key in a
// test base folder, time sources on loopback, the databases on a MariaDB of the test's own.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clients/mysql_client.h"
#include "config/store.h"
#include "secret/credentials.h"
#include "support/command_call.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/mariadb_server.h"
#include "support/ports.h"
#include "support/test_env.h"

namespace zentrix::gui_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::command_answer;
using test::error_of;
using Json = nlohmann::ordered_json;

// The two keys differ in project and private key, so a test can tell which one was stored. Both
// hold the text service_account, which the encryption check searches for in the stored file.
const std::string kKey = R"({"type":"service_account","project_id":"p1","private_key":"k1"})";
const std::string kOtherKey = R"({"type":"service_account","project_id":"p2","private_key":"k2"})";

std::string content_args(const std::string& content) { return Json{{"content", content}}.dump(); }
std::string source_args(const fs::path& path) { return Json{{"sourcePath", path.string()}}.dump(); }

// Gives nullopt both when the path is unset and when the configuration does not load. The EXPECT
// marks the second case as a failure, so a caller cannot mistake it for an unset path.
std::optional<std::string> configured_key_path() {
  auto config = config::load_config();
  EXPECT_TRUE(config);
  return config ? config->gcs_credentials_path : std::nullopt;
}

// Each test gets a new fixture and so new folders: base_ takes the configuration and the stored
// key, files_ the sources to import. Keeping them apart lets a test check that an import changes
// only the base folder.
class CredentialCommands : public ::testing::Test {
 protected:
  fs::path stored() const { return base_.path() / "gcs-credentials.json"; }
  // The whole expected answer of check_credentials_file. It is compared as text, so exists must
  // come before path; ordered_json keeps that order.
  std::string status(bool exists) const {
    return "ok " + Json{{"exists", exists}, {"path", stored().string()}}.dump();
  }

  test::TempBaseDir base_;
  test::TempDir files_;
};

TEST_F(CredentialCommands, WhatIsNoServiceAccountKeyWritesNothing) {
  // Writes a configuration first, so that there is a file text to compare with after the refused
  // calls.
  test::change_config([](config::ZentrixConfig& c) { c.hospital_code = "H1"; });
  const std::string config_before = test::read_text(base_.path() / "zentrix.toml");
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "Credentials must be a JSON object"},
      {R"({"type":"service_account"})",
       "This doesn't look like a GCP service account key. Expected fields: type, project_id"},
      {R"({"type":"user","project_id":"p"})",
       "Expected type \"service_account\", got \"user\". Make sure this is a GCP service account key."},
  };
  // Pasted and imported text must be refused with the same words, so each case goes through both
  // commands.
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(command_answer("save_credentials_content", content_args(text)), error_of(error));
    test::write_text(files_ / "key.json", text);
    EXPECT_EQ(command_answer("import_credentials_file", source_args(files_ / "key.json")), error_of(error));
  }
  // The text ends where a value should follow. What comes after the prefix is the parser's own
  // wording, so only the prefix is compared.
  const auto broken = test::run_command("save_credentials_content", content_args("{\"type\":")).answer;
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(Json::parse(broken.json).get<std::string>().starts_with("Invalid JSON: ")) << broken.json;

  // Seven calls were refused by now, three cases through two commands and the broken text once.
  // None of them may leave a key file or touch the configuration.
  EXPECT_FALSE(fs::exists(stored()));
  EXPECT_EQ(test::read_text(base_.path() / "zentrix.toml"), config_before);
  EXPECT_EQ(command_answer("check_credentials_file"), status(false));
}

TEST_F(CredentialCommands, SavedTwiceLeavesTheSecondKeyEncryptedAndNamed) {
  test::LogCapture log("commands");
  EXPECT_EQ(command_answer("check_credentials_file"), status(false));
  EXPECT_EQ(command_answer("save_credentials_content", content_args(kKey)), "ok null");
  test::write_text(files_ / "other.json", kOtherKey);
  EXPECT_EQ(command_answer("import_credentials_file", source_args(files_ / "other.json")), "ok null");

  // Decrypting must give the second key byte for byte: the import replaces the pasted key and does
  // not reformat the JSON.
  EXPECT_EQ(secret::read_encrypted_credentials(stored()), kOtherKey);
  // The raw file must not contain text that both plain keys have, which shows that what is on disk
  // is not the JSON itself.
  EXPECT_EQ(test::read_text(stored()).find("service_account"), std::string::npos);
  EXPECT_EQ(test::mode_of(stored()), 0600u);
  // An unset path compares unequal to the string, so this also fails if saving did not record the
  // path.
  EXPECT_EQ(configured_key_path(), stored().string());
  EXPECT_EQ(test::read_text(files_ / "other.json"), kOtherKey);  // the source stays as it was
  EXPECT_EQ(command_answer("check_credentials_file"), status(true));
  EXPECT_EQ(log.count_starting("Credentials saved (encrypted) from pasted content"), 1u);
  EXPECT_EQ(log.count_starting("Credentials file imported (encrypted) from " + (files_ / "other.json").string()), 1u);
}

// Only a small regular file of UTF-8 text is read: a FIFO would never end the read, a
// huge file would fill the memory.
TEST_F(CredentialCommands, ImportReadsOnlySmallRegularTextFiles) {
  // The parent folder is missing too, and the answer is still the plain not-found error with the
  // full path.
  const fs::path missing = files_ / "nowhere" / "key.json";
  EXPECT_EQ(command_answer("import_credentials_file", source_args(missing)), error_of("File not found: " + missing.string()));

  // The key is ASCII, so each char widens to one UTF-16 unit of two bytes. The leading byte order
  // mark becomes the bytes FF and FE, and neither can occur in UTF-8.
  std::u16string wide = u"\uFEFF" + std::u16string(kKey.begin(), kKey.end());
  test::write_text(files_ / "utf16.json", std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2));
  EXPECT_EQ(command_answer("import_credentials_file", source_args(files_ / "utf16.json")),
            error_of("Cannot read file: the file is not UTF-8 text"));

  const fs::path fifo = files_ / "key.fifo";
  // No writer opens this FIFO. An import that opened it for a blocking read would hang the test,
  // so the file type has to be checked without waiting for data.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(command_answer("import_credentials_file", source_args(fifo)),
            error_of("Cannot read file: not a regular file: " + fifo.string()));

  // A valid key padded with blanks past 1 MiB.
  test::write_text(files_ / "big.json", kKey + std::string(2 << 20, ' '));
  // JSON allows trailing blanks, so the size is the only reason to refuse this file: 2097152
  // blanks plus the key, against a limit of 1048576 bytes.
  EXPECT_EQ(command_answer("import_credentials_file", source_args(files_ / "big.json")),
            error_of("Cannot read file: " + (files_ / "big.json").string() + " is larger than 1048576 bytes"));

  // None of the four refused sources may have left a stored key behind.
  EXPECT_FALSE(fs::exists(stored()));
  EXPECT_EQ(command_answer("import_credentials_file", "{}"),
            test::invalid_args_answer("sourcePath", "import_credentials_file", "missing field `sourcePath`"));
}

// A time source whose Date header is ten minutes behind this machine's clock.
TEST_F(CredentialCommands, ClockOfflineAndSkewed) {
  // One loopback port stands for both URLs, so neither the time check nor the network probe
  // depends on the host's real connection.
  const std::string closed = fmt::format("http://127.0.0.1:{}/token", test::free_tcp_port());
  test::ScopedEnv token("ZENTRIX_CLOCK_TOKEN_URL", closed);
  test::ScopedEnv probe("ZENTRIX_NET_PROBE_URL", closed);
  auto offline = Json::parse(test::run_command("check_system_clock").answer.json);
  EXPECT_EQ(offline["checked"], false);
  // Being offline is not reported as a wrong clock: ok stays true and the skew is 0. A reader has
  // to look at checked to tell this from a clock that was compared.
  EXPECT_EQ(offline["ok"], true);
  EXPECT_EQ(offline["skew_seconds"], 0);
  EXPECT_EQ(offline["tolerance_seconds"], 90);
  EXPECT_TRUE(offline["server_time"].is_null());
  EXPECT_TRUE(offline["source"].is_null());
  EXPECT_EQ(offline["message"], "Could not reach a time source to verify the clock (offline?).");

  test::LoopbackHttpServer behind([](const test::HttpExchange&) {
    // An HTTP date has whole seconds, and a finer time point would make %S print a fraction.
    // Rounding down can only make the date older, so it is at least ten minutes behind.
    const auto then = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 10min);
    test::HttpReply reply{200, {}, {}};
    reply.headers.emplace_back("Date", fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", then));
    return reply;
  });
  test::ScopedEnv skewed("ZENTRIX_CLOCK_TOKEN_URL", behind.base_url() + "/token");
  auto status = Json::parse(test::run_command("check_system_clock").answer.json);
  EXPECT_EQ(status["checked"], true);
  EXPECT_EQ(status["ok"], false);
  // Ten minutes are 600 seconds, positive because this machine is ahead of the source. The margin
  // of 5 covers the rounding and the request's own time; the result is far above the tolerance of
  // 90.
  EXPECT_NEAR(status["skew_seconds"].get<std::int64_t>(), 600, 5);
  EXPECT_EQ(status["source"], behind.base_url() + "/token");
  // The comparison stops after the minutes, so a second or two of delay does not matter.
  EXPECT_TRUE(status["message"].get<std::string>().starts_with("System clock is 10m ")) << status.dump();
}

TEST_F(CredentialCommands, DatabasesAreCreatedOrTheStepSaysWhy) {
  // An empty password counts as not configured. This part needs no server, so it stands before the
  // peer requirement.
  test::change_config([](config::ZentrixConfig& c) { c.mysql_password = ""; });
  EXPECT_EQ(command_answer("setup_create_databases"), error_of("MySQL password not configured. Set it in Settings first."));

  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  auto server = test::MariaDbServer::start();
  ASSERT_TRUE(server);
  // The configuration has to point at the test's server before the command runs, since the command
  // is given no connection details.
  test::change_config([&](config::ZentrixConfig& c) { server->configure(c); });
  EXPECT_EQ(command_answer("setup_create_databases"), "ok null");
  // A connection of the test's own counts the databases on the server, so the check does not rest
  // on the command's answer alone.
  auto conn = clients::MySqlConnection::connect(server->options());
  ASSERT_TRUE(conn);
  // A bare underscore in LIKE matches any character. The doubled backslash reaches SQL as one and
  // makes the underscore literal.
  auto count = conn->query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'zelv\\_%'");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->rows.at(0).text(0), "10");
}

// The page's text reaches the log on one line; a call that does not read logs nothing.
TEST_F(CredentialCommands, FrontendErrorsAreLoggedEscaped) {
  test::LogCapture log("commands");
  EXPECT_EQ(command_answer("log_error", R"({"command":"get_x","message":"boom\nINFO forged\u001b[2J","timestamp":-5})"),
            "ok null");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             R"(Frontend error: boom\nINFO forged\x1b[2J command=get_x timestamp=-5)"}));

  EXPECT_EQ(command_answer("log_error", R"({"command":"c","message":"m","timestamp":1.5})"),
            test::invalid_args_answer("timestamp", "log_error",
                                      "invalid type: floating point `1.5`, expected i64"));
  const auto as_text = test::run_command("log_error", R"({"command":"c","message":"m","timestamp":"1"})").answer;
  EXPECT_FALSE(as_text.ok);
  // Still the one line of the first call: neither the fractional nor the quoted timestamp was
  // logged.
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace zentrix::gui_commands
