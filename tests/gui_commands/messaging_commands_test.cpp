// The inbox's commands through the dispatcher against the loopback cloud: listing,
// counting and marking messages, fetching attachments, and the two file actions.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/storage_client.h"
#include "config/store.h"
#include "messaging/base_dir_file.h"
#include "messaging/file_action.h"
#include "os/subprocess.h"
#include "support/cloud_fake.h"
#include "support/command_call.h"
#include "support/test_env.h"

namespace zentrix::gui_commands {
namespace {

namespace fs = std::filesystem;
using test::command_answer;
using test::error_of;
using test::run_command;
using Json = nlohmann::ordered_json;

// Checks the inbox commands against a cloud fake on the loopback and the two file actions against
// temporary folders. Documents and objects are first put into the fake, a command is then run
// through the dispatcher, and the test looks at three sides: the answer, the requests the fake
// recorded, and the files left on disk. Two kinds of failure are kept apart throughout: an error
// answer, and an "ok" answer whose result says success false with a text for the page. Tests that
// change settings or faults do it for their own run, since each starts with a new fixture.
Json string_field(const std::string& s) { return Json{{"stringValue", s}}; }

// Members are destroyed in reverse order: the endpoints go before the fake they came from, and the
// base directory goes last.
class GuiInboxCloud : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no command is sent without the key.
  // The tests put their documents under hospital/H1 to match the code given here.
  void SetUp() override {
    ASSERT_TRUE(cloud_.install_key("H1"));
    endpoints_ = cloud_.endpoints();
  }
  std::vector<test::HttpExchange> patches() const { return cloud_.requests_with_method("PATCH"); }

  test::TempBaseDir base_;
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
};

using GuiInbox = GuiInboxCloud;

// The list is cut to the 100 newest messages, and the unread count covers only those.
TEST_F(GuiInbox, TheHundredNewestAndTheUnreadAmongThem) {
  // Message i was written i seconds after the first; every third is unread.
  int unread_in_newest = 0;
  for (int i = 0; i < 150; ++i) {
    Json fields = {{"subject", string_field(fmt::format("m{}", i))},
                   {"created_at", Json{{"timestampValue", fmt::format("2026-03-01T10:{:02}:{:02}Z", i / 60, i % 60)}}}};
    // A read message carries the field and an unread one has no such field at all, so a missing
    // field must count as unread.
    if (i % 3 != 0) fields["read"] = Json{{"booleanValue", true}};
    // The newest 100 are the messages 50 to 149. The multiples of 3 among them run from 51 to 147,
    // which makes 33, while all 150 hold 50 unread ones, so a count over the whole inbox would be
    // noticed.
    if (i % 3 == 0 && i >= 50) ++unread_in_newest;
    cloud_.put_document(fmt::format("hospital/H1/inbox/m{:03}", i), fields);
  }
  const auto answer = run_command("get_messages").answer;
  ASSERT_TRUE(answer.ok) << answer.json.substr(0, 300);
  const Json list = Json::parse(answer.json);
  // The size is asserted because front and back of an empty list would be undefined.
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front()["id"], "m149");
  EXPECT_EQ(list.back()["id"], "m050");
  EXPECT_EQ(command_answer("get_unread_count"), fmt::format("ok {}", unread_in_newest));
}

TEST_F(GuiInbox, MarkingReadPatchesTheOneField) {
  cloud_.put_document("hospital/H1/inbox/m1", {{"subject", string_field("New key")},
                                               {"message_type", string_field("sa_key")},
                                               {"created_at", Json{{"timestampValue", "2026-03-01T10:00:00Z"}}}});
  // The document has no "read" field, which the command answers as false.
  EXPECT_EQ(Json::parse(run_command("get_messages").answer.json)[0]["read"], false);
  EXPECT_EQ(command_answer("get_unread_count"), "ok 1");
  EXPECT_EQ(command_answer("mark_message_read", R"({"messageId":"m1"})"), "ok null");
  const auto sent = patches();
  ASSERT_EQ(sent.size(), 1u);
  // The mask names the one field to be written. In Firestore a PATCH without a mask replaces the
  // whole document, and the subject and type checked below would be lost.
  EXPECT_EQ(sent[0].query_all("updateMask.fieldPaths"), std::vector<std::string>{"read"});
  const Json message = Json::parse(run_command("get_messages").answer.json)[0];
  EXPECT_EQ(message["read"], true);
  EXPECT_EQ(message["subject"], "New key");
  EXPECT_EQ(message["message_type"], "sa_key");
  EXPECT_EQ(command_answer("get_unread_count"), "ok 0");

  // Emptying the record first lets the check below speak about this one refused call.
  cloud_.clear_requests();
  // The id becomes part of the document's path, so one with dots and slashes is refused before a
  // request goes out.
  EXPECT_EQ(command_answer("mark_message_read", R"({"messageId":"../m1"})"),
            error_of("Validation failed: invalid id `../m1`: only letters, digits, '_' and '-' are allowed"));
  EXPECT_TRUE(cloud_.requests().empty());

  // The code is part of each inbox path. Without it both commands refuse with the same text
  // instead of asking for a path with a gap.
  test::change_config([](config::ZentrixConfig& c) { c.hospital_code.clear(); });
  EXPECT_EQ(command_answer("mark_message_read", R"({"messageId":"m1"})"),
            error_of("Validation failed: Hospital code not configured."));
  EXPECT_EQ(command_answer("get_messages"), error_of("Validation failed: Hospital code not configured."));
}

class GuiAttachment : public GuiInboxCloud {
 protected:
  // Where the attachments of one message are expected: downloads, then the message id, below the
  // base directory.
  fs::path folder(const std::string& id) const { return base_.path() / "downloads" / id; }
  std::string download(const std::string& id, std::uint32_t index, const std::string& url) const {
    return command_answer("download_attachment",
                          Json{{"messageId", id}, {"attachmentIndex", index}, {"fileUrl", url}}.dump());
  }
  // The full answer to a successful download. The error key is present with null, and the
  // comparison covers the order of the keys.
  static std::string written(const fs::path& path) {
    return "ok " + Json{{"success", true}, {"file_path", path.string()}, {"error", nullptr}}.dump();
  }
  // Sorted, because a directory is listed in no fixed order. The iterator throws when the folder
  // is missing, so an empty result also proves that the folder exists.
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(GuiAttachment, TheObjectLandsUnderTheMessagesFolder) {
  cloud_.put_object("hospital-files", "a/b/report.pdf", "%PDF first");
  // Only the last part of the object's name is used for the file; the a/b in front does not become
  // folders.
  EXPECT_EQ(download("m1", 0, "gs://hospital-files/a/b/report.pdf"), written(folder("m1") / "report.pdf"));
  EXPECT_EQ(test::read_text(folder("m1") / "report.pdf"), "%PDF first");
  const auto asked = cloud_.requests_to("alt=media");
  ASSERT_EQ(asked.size(), 1u);
  // The object's name is a single segment of the request path, so its slashes must be sent as %2F.
  // Left as they are, they would split the name into several segments.
  EXPECT_EQ(asked[0].target, "/storage/v1/b/hospital-files/o/a%2Fb%2Freport.pdf?alt=media");
  // A download asks for no more than the right to read.
  EXPECT_EQ(cloud_.token_scopes().back(), cloud::kStorageReadOnlyScope);

  // Again: the second download replaces the first.
  cloud_.put_object("hospital-files", "a/b/report.pdf", "%PDF second");
  EXPECT_EQ(download("m1", 0, "gs://hospital-files/a/b/report.pdf"), written(folder("m1") / "report.pdf"));
  EXPECT_EQ(test::read_text(folder("m1") / "report.pdf"), "%PDF second");
  // One entry after two downloads: the second took the first one's name and left no partial file
  // beside it.
  EXPECT_EQ(entries(folder("m1")), std::vector<std::string>{"report.pdf"});
}

// The last part of these names is empty, "..", or contains a backslash. None of them is used as a
// file name; the file is called attachment_ and the index given by the page.
TEST_F(GuiAttachment, ANameThatIsNoFileNameTakesTheIndex) {
  cloud_.put_object("hospital-files", "a/b/", "folder object");
  cloud_.put_object("hospital-files", "a/..", "dots");
  cloud_.put_object("hospital-files", "a/x\\y", "backslash");
  EXPECT_EQ(download("m1", 2, "gs://hospital-files/a/b/"), written(folder("m1") / "attachment_2"));
  EXPECT_EQ(download("m1", 3, "gs://hospital-files/a/.."), written(folder("m1") / "attachment_3"));
  EXPECT_EQ(download("m1", 4, "gs://hospital-files/a/x\\y"), written(folder("m1") / "attachment_4"));
  EXPECT_EQ(test::read_text(folder("m1") / "attachment_3"), "dots");
  // Had ".." been taken as a name, the content would have been aimed at the downloads folder
  // itself. The folder holds nothing but m1.
  EXPECT_EQ(entries(base_.path() / "downloads"), std::vector<std::string>{"m1"});
}

TEST_F(GuiAttachment, ARefusalIsAResultWithoutAFile) {
  const auto answer = run_command("download_attachment",
                                  R"({"messageId":"m1","attachmentIndex":0,"fileUrl":"gs://hospital-files/gone.pdf"})")
                          .answer;
  // The service's refusal is a result for the page, so the command answers "ok" with success false
  // and a null file_path.
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json result = Json::parse(answer.json);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["file_path"], nullptr);
  // Only the start is compared, since the text after the status comes from the service; the next
  // check looks for the part that matters in it.
  EXPECT_TRUE(result["error"].get<std::string>().starts_with("GCS download failed (404 Not Found): "))
      << result["error"];
  EXPECT_NE(result["error"].get<std::string>().find("No such object"), std::string::npos);
  // The message's folder remains after the failed download, but with nothing in it.
  EXPECT_TRUE(fs::is_directory(folder("m1")));
  EXPECT_TRUE(entries(folder("m1")).empty());
}

TEST_F(GuiAttachment, ATransferBrokenOffLeavesNoFile) {
  cloud_.put_object("hospital-files", "big.bin", std::string(1 << 20, 'x'));
  // The connection ends after 4,096 of 1,048,576 bytes. Unlike a refusal by the service, this is
  // an error answer, and the part already received must not be left in the folder.
  cloud_.inject(test::CloudFault::cut("GET", "alt=media", 4096));
  EXPECT_EQ(download("m1", 0, "gs://hospital-files/big.bin"),
            error_of("Cannot connect to cloud storage. Check credentials."));
  EXPECT_TRUE(entries(folder("m1")).empty());
}

// A download is kept only when it matches the checksums the service sent for the object,
// and only within the size limit and with room left on the disk; otherwise the page is
// told why and no file is left.
TEST_F(GuiAttachment, ADownloadThatIsDamagedTooLargeOrWithoutRoomIsNotKept) {
  const std::string body(4096, 'x');
  cloud_.put_object("hospital-files", "scan.bin", body);
  // One reason for not keeping a download: a fault on the way or a changed setting, and how the
  // error text must begin. The rest of the text holds values that vary, such as the free space.
  struct Case {
    const char* name;
    std::optional<test::CloudFault> fault;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error_start;
  };
  // The body has 4,096 bytes, so a limit of 4,095 is exceeded by a single byte. The reserve of
  // 10^18 bytes is far more than a test machine's disk can leave free.
  const Case cases[] = {
      {"damaged on the way", test::CloudFault::damage("GET", "alt=media", 100), {},
       "the download does not match the stored object (crc32c mismatch (expected "},
      {"over the size limit", std::nullopt, {{"ZENTRIX_ATTACHMENT_MAX_BYTES", "4095"}},
       "the attachment is larger than the 1 MB limit"},
      {"no room left", std::nullopt, {{"ZENTRIX_ATTACHMENT_FREE_RESERVE_BYTES", "1000000000000000000"}},
       "not enough free space in " + folder("m1").string() + ": "},
  };
  for (const auto& c : cases) {
    // A fault left over from the case before would hide the reason that this case is about.
    cloud_.clear_faults();
    if (c.fault) cloud_.inject(*c.fault);
    // The settings last for one turn of the loop and are gone before the next case. They are held
    // through pointers, so the vector can grow without moving a guard.
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    const auto answer = download("m1", 0, "gs://hospital-files/scan.bin");
    // Checked before the parse, which would throw on the text of an error answer.
    ASSERT_TRUE(answer.starts_with("ok {")) << c.name << ": " << answer;
    const Json result = Json::parse(answer.substr(3));
    EXPECT_EQ(result["success"], false) << c.name;
    EXPECT_EQ(result["file_path"], nullptr) << c.name;
    EXPECT_TRUE(result["error"].get<std::string>().starts_with(c.error_start)) << c.name << ": " << result["error"];
    EXPECT_TRUE(entries(folder("m1")).empty()) << c.name;
  }
  // Whole, within the limits: kept.
  cloud_.clear_faults();
  // A limit equal to the size is still allowed, so together with the case of 4,095 this fixes the
  // bound to the byte.
  test::ScopedEnv exact("ZENTRIX_ATTACHMENT_MAX_BYTES", "4096");
  EXPECT_EQ(download("m1", 0, "gs://hospital-files/scan.bin"), written(folder("m1") / "scan.bin"));
  EXPECT_EQ(test::read_text(folder("m1") / "scan.bin"), body);
}

TEST_F(GuiAttachment, BadUrlsAndIdsAreRefusedBeforeAnythingHappens) {
  struct Case {
    std::string id;
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"m1", "GS://hospital-files/x", "Invalid GCS URL (must start with gs://): GS://hospital-files/x"},
      {"m1", "https://hospital-files/x", "Invalid GCS URL (must start with gs://): https://hospital-files/x"},
      {"m1", "gs://hospital-files", "Invalid GCS URL (no object path): gs://hospital-files"},
      {"m1", "gs:///x", "Invalid GCS URL (empty bucket or path): gs:///x"},
      {"m1", "gs://hospital-files/", "Invalid GCS URL (empty bucket or path): gs://hospital-files/"},
      {"m1", "gs://Hospital/x", "Invalid GCS URL (bad bucket name): gs://Hospital/x"},
      {"m1", "gs://b?alt=json#/x", "Invalid GCS URL (bad bucket name): gs://b?alt=json#/x"},
      {"../x", "gs://hospital-files/x", "invalid id `../x`: only letters, digits, '_' and '-' are allowed"},
      {"a/b", "gs://hospital-files/x", "invalid id `a/b`: only letters, digits, '_' and '-' are allowed"},
      {"", "gs://hospital-files/x", "invalid id ``: only letters, digits, '_' and '-' are allowed"},
  };
  // Requests from the set-up must not count in the check that none was sent.
  cloud_.clear_requests();
  for (const auto& c : cases) {
    EXPECT_EQ(download(c.id, 0, c.url), error_of("Validation failed: " + c.error)) << c.id << " " << c.url;
  }
  // All refusals came before the first request and before the downloads folder was made, so a bad
  // argument leaves no trace.
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(fs::exists(base_.path() / "downloads"));
  EXPECT_FALSE(fs::exists(base_.path().parent_path() / "x"));
}

TEST_F(GuiAttachment, WithoutCredentialsTheAnswerIsTheAuthenticationText) {
  // Without a credentials path the download cannot sign in. The page then gets one general text as
  // an error answer, not a result with success false.
  test::change_config([](config::ZentrixConfig& c) { c.gcs_credentials_path.reset(); });
  EXPECT_EQ(download("m1", 0, "gs://hospital-files/x"),
            error_of("Cloud authentication failed. Check credentials in Settings."));
}

// The files the user picks lie in dir_, apart from the base directory the commands copy into, so a
// file found below base_ was put there by a command or by the test itself.
class GuiFileActions : public ::testing::Test {
 protected:
  // Writes a file as if the user had picked it and returns its path. The same name written again
  // gets the new content.
  fs::path file(const std::string& name, const std::string& content) const {
    const fs::path path = dir_ / name;
    test::write_text(path, content);
    return path;
  }
  static std::string action(std::string_view command, const fs::path& path) {
    return command_answer(command, Json{{"filePath", path.string()}}.dump());
  }
  // The answer of both file actions when they come to a decision, also a negative one; error_of is
  // expected where the file could not be read or copied or its name is reserved.
  static std::string result(bool success, const std::string& message) {
    return "ok " + Json{{"success", success}, {"message", message}}.dump();
  }

  test::TempBaseDir base_;
  test::TempDir dir_;
};

TEST_F(GuiFileActions, ConfigFilesByTheirExactExtension) {
  EXPECT_EQ(action("apply_config_file", dir_ / "missing.json"),
            result(false, "File not found: " + (dir_ / "missing.json").string()));
  // The extension is compared with its case, so .JSON is not .json.
  EXPECT_EQ(action("apply_config_file", file("x.JSON", "{}")),
            result(false, "Unsupported file extension: .JSON. Expected .json or .sql"));
  // The extension is empty here. The text puts a dot before it and ends the sentence with another,
  // which gives the two dots.
  EXPECT_EQ(action("apply_config_file", file("noext", "{}")),
            result(false, "Unsupported file extension: .. Expected .json or .sql"));
  // A name that only begins with a dot has no extension for std::filesystem: all of ".json" is the
  // stem, so it is treated like "noext".
  EXPECT_EQ(action("apply_config_file", file(".json", "{}")),
            result(false, "Unsupported file extension: .. Expected .json or .sql"));

  // A .json file must parse before it is copied. Broken content is an error answer, and the base
  // directory stays without the file.
  const auto bad = run_command("apply_config_file", Json{{"filePath", file("bad.json", "{\"a\":").string()}}.dump()).answer;
  ASSERT_FALSE(bad.ok);
  EXPECT_TRUE(Json::parse(bad.json).get<std::string>().starts_with("JSON error: ")) << bad.json;
  EXPECT_FALSE(fs::exists(base_.path() / "bad.json"));

  EXPECT_EQ(action("apply_config_file", file("x.json", R"({"a":1})")),
            result(true, "File copied to " + (base_.path() / "x.json").string()));
  EXPECT_EQ(test::read_text(base_.path() / "x.json"), R"({"a":1})");
  EXPECT_EQ(action("apply_config_file", file("seed.sql", "SELECT 1;")),
            result(true, "File copied to " + (base_.path() / "seed.sql").string()));
}

TEST_F(GuiFileActions, TheProgramsOwnFilesStayAsTheyAre) {
  for (const std::string name : {"gcs-credentials.json", "boot-task.json", "binlog-lan-state.json"}) {
    // The file is there beforehand, so the check at the end can tell an untouched file from a
    // replaced one. The offered file has valid JSON and the right extension, which leaves its name
    // as the only reason to refuse.
    test::write_text(base_.path() / name, "own");
    const auto answer = action("apply_config_file", file(name, R"({"planted":true})"));
    EXPECT_EQ(answer, error_of(fmt::format("Validation failed: File name '{}' belongs to the program and cannot be replaced",
                                           name)));
    EXPECT_EQ(test::read_text(base_.path() / name), "own") << name;
  }
}

// A certificate and its key as openssl writes them.
struct IssuedPair {
  std::string cert;
  std::string key;
};

// Makes a new self-signed pair for each run, so no key has to be kept with the tests. The key is
// written without a passphrase (-nodes), and both files are named without an extension so that
// they are not mistaken for the test's own cases.
IssuedPair issue_pair(const fs::path& dir) {
  os::Command c;
  c.description = "test";
  c.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", (dir / "issued-key").string(), "-out", (dir / "issued-cert").string(), "-subj", "/CN=site",
            "-days", "1"};
  c.timeout = std::chrono::seconds(60);
  auto out = os::run_command(c);
  // Both parts are needed: the first fails when the command could not be run, the second when
  // openssl reported a failure.
  EXPECT_TRUE(out && out->success());
  return {test::read_text(dir / "issued-cert"), test::read_text(dir / "issued-key")};
}

TEST_F(GuiFileActions, CertificatesGoToTheirFolder) {
  const IssuedPair pair = issue_pair(dir_.path());
  EXPECT_EQ(action("install_certificate", file("site.CRT", pair.cert)),
            result(false, "Unsupported certificate extension: .CRT. Expected .pem, .crt, .cer, or .key"));
  // The refused extension must not even leave the certs folder behind.
  EXPECT_FALSE(fs::exists(base_.path() / "certs"));
  EXPECT_EQ(action("install_certificate", file("site.crt", pair.cert)),
            result(true, "Certificate installed to " + (base_.path() / "certs" / "site.crt").string()));
  EXPECT_EQ(test::read_text(base_.path() / "certs" / "site.crt"), pair.cert);
  EXPECT_EQ(action("install_certificate", file("site.key", pair.key)),
            result(true, "Certificate installed to " + (base_.path() / "certs" / "site.key").string()));
  // The private key may be read and written by its owner alone.
  EXPECT_EQ(test::mode_of(base_.path() / "certs" / "site.key"), 0600u);
  // Only what parses as what its name says: no other file goes in under a certificate's name.
  EXPECT_EQ(action("install_certificate", file("notes.pem", "cert")), result(false, "notes.pem does not hold a certificate"));
  // The content decides as well as the extension: a valid key under .pem is refused, and so is a
  // valid certificate under .key.
  EXPECT_EQ(action("install_certificate", file("key.pem", pair.key)), result(false, "key.pem does not hold a certificate"));
  EXPECT_EQ(action("install_certificate", file("cert.key", pair.cert)), result(false, "cert.key does not hold a private key"));
  // A certificate with its key in the same file would publish the key.
  EXPECT_EQ(action("install_certificate", file("both.pem", pair.cert + pair.key)),
            result(false, "both.pem does not hold a certificate"));
  // The same pair with the key in front: the order of the two blocks must make no difference.
  EXPECT_EQ(action("install_certificate", file("both-key-last.crt", pair.key + pair.cert)),
            result(false, "both-key-last.crt does not hold a certificate"));
  // A link at the name is not followed to the root-only file it points at.
  test::write_text(dir_ / "root-only" / "ca-key", pair.key);
  fs::permissions(dir_ / "root-only" / "ca-key", fs::perms(0600));
  // The link has a fitting name and leads to a valid key, so nothing but the link itself can be
  // the reason for the refusal. It is an error answer, unlike a wrong extension or content.
  fs::create_symlink(dir_ / "root-only" / "ca-key", dir_ / "ca.key");
  EXPECT_EQ(action("install_certificate", dir_ / "ca.key"),
            error_of("File operation failed: not a regular file: " + (dir_ / "ca.key").string()));
  // None of the refused names may turn up in the certs folder, whichever kind of answer they got.
  for (const char* name : {"notes.pem", "key.pem", "cert.key", "ca.key", "both.pem", "both-key-last.crt"}) {
    EXPECT_FALSE(fs::exists(base_.path() / "certs" / name)) << name;
  }
  EXPECT_EQ(action("install_certificate", dir_ / "gone.pem"),
            result(false, "File not found: " + (dir_ / "gone.pem").string()));
}

// Only a regular file up to a bound is read: a FIFO would hold a worker forever and a
// link to /dev/zero would read until the memory runs out. Nothing is copied then.
TEST_F(GuiFileActions, OnlyBoundedRegularFilesAreRead) {
  // Sets the size without writing data, so files just over the bound cost hardly any time. Their
  // content is zeros.
  const auto sized = [&](const std::string& name, std::uintmax_t size) {
    const fs::path path = file(name, "");
    fs::resize_file(path, size);
    return path;
  };
  // No one opens the other end for writing, so a plain open for reading would wait without end.
  const auto fifo = [&](const std::string& name) {
    const fs::path path = dir_ / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  };
  // The device gives zeros for as long as it is read, and a size check made beforehand would not
  // stop that.
  const auto zero_link = [&](const std::string& name) {
    const fs::path path = dir_ / name;
    fs::create_symlink("/dev/zero", path);
    return path;
  };
  struct Case {
    const char* command;
    fs::path path;
    std::string error;
  };
  const auto too_large = [](const fs::path& path, std::size_t bound) {
    return "File operation failed: " + path.string() + " is larger than " + std::to_string(bound) + " bytes";
  };
  const auto not_regular = [](const fs::path& path) { return "File operation failed: not a regular file: " + path.string(); };
  // One byte over the bound, so that the bound itself is what is tested.
  const fs::path big_sql = sized("big.sql", messaging::kMaxCopiedFileSize + 1);
  const fs::path big_json = sized("big.json", messaging::kMaxCopiedFileSize + 1);
  const fs::path big_cert = sized("big.pem", messaging::kMaxCertificateFileSize + 1);
  const fs::path fifo_sql = fifo("stuck.sql");
  const fs::path fifo_json = fifo("stuck.json");
  const fs::path fifo_cert = fifo("stuck.crt");
  // The large .json file is all zeros and no valid JSON, yet the size is reported, so the bound is
  // checked before the content is parsed. The two links are created while this table is being
  // filled, before the loop begins.
  const Case cases[] = {
      {"apply_config_file", big_sql, too_large(big_sql, messaging::kMaxCopiedFileSize)},
      {"apply_config_file", big_json, too_large(big_json, messaging::kMaxCopiedFileSize)},
      {"install_certificate", big_cert, too_large(big_cert, messaging::kMaxCertificateFileSize)},
      {"apply_config_file", fifo_sql, not_regular(fifo_sql)},
      {"apply_config_file", fifo_json, not_regular(fifo_json)},
      {"install_certificate", fifo_cert, not_regular(fifo_cert)},
      {"apply_config_file", zero_link("zero.sql"), not_regular(dir_ / "zero.sql")},
      {"install_certificate", zero_link("zero.key"), not_regular(dir_ / "zero.key")},
  };
  for (const auto& c : cases) {
    // Runs in a thread of its own so that a read that blocks cannot hang the whole test run. The
    // reference to c stays valid because get() is called in the same turn of the loop.
    auto answer = std::async(std::launch::async, [&] { return action(c.command, c.path); });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // A read blocked on the FIFO: a writer that closes at once ends it, and the test fails.
      std::ofstream(c.path).close();
    }
    // The first wrong answer ends the test, so a command that blocks on one FIFO does not cost 30
    // seconds for each case after it.
    ASSERT_EQ(answer.get(), error_of(c.error)) << c.command << " " << c.path;
    // Both places are checked, the base directory for configuration files and certs for
    // certificates, so a file copied to the wrong one would be found too.
    EXPECT_FALSE(fs::exists(base_.path() / c.path.filename())) << c.path;
    EXPECT_FALSE(fs::exists(base_.path() / "certs" / c.path.filename())) << c.path;
  }
}

}  // namespace
}  // namespace zentrix::gui_commands
