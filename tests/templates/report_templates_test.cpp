/*
 * Drives the three template operations against a fake cloud bucket: finalise uploads the local
 * folder and records a snapshot manifest, check compares the bucket's listing with that manifest,
 * and apply downloads the objects and renews the manifest. The fixture gives a test its own data
 * folder and bucket, so what a test sees depends on the files, objects and faults it sets up
 * itself. Much of the code covers refusals: names that climb out of the folder, symbolic links,
 * bad configuration and folders another user controls. The last tests call the path, manifest and
 * report helpers directly, with no bucket.
 */
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "templates/report_templates.h"

namespace zentrix::templates {
namespace {

namespace fs = std::filesystem;
constexpr const char* kProjectBucket = "zelv-project-test";
// Begins with the hospital code that SetUp installs; the two must agree, or objects stored by
// put() would lie outside the prefix the operations list.
constexpr const char* kPrefix = "H1/setup-files/template/";

class ReportTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.install_key("H1"));
    test::change_config([&](config::ZentrixConfig& c) { c.zelv_data_path = (work_.path() / "data").string(); });
  }
  // Where the operations look for templates under the configured zelv_data_path. The path is only
  // computed here; tests create the folder when they need it.
  fs::path dir() const { return work_.path() / "data" / "config-data" / "templates"; }
  // The name is passed on unchecked, so tests can store hostile ones such as "../../x".
  void put(const std::string& relative, std::string data) {
    cloud_.put_object(kProjectBucket, kPrefix + relative, std::move(data));
  }
  std::vector<std::string> bucket_names() const { return cloud_.object_names(kProjectBucket); }

  test::TempBaseDir base_;
  test::TempDir work_;
  test::CloudFake cloud_;
  // Must stay below cloud_: members are initialised in declaration order and this one is made from
  // cloud_. It is also destroyed first, while cloud_ still exists.
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_ = cloud_.endpoints();
  test::ScopedEnv bucket_{"ZENTRIX_PROJECT_BUCKET", kProjectBucket};
};

TEST_F(ReportTemplates, FinaliseUploadsRegularFilesAndApplyWritesThemBack) {
  // A folder holding only the manifest has nothing to finalise.
  test::write_text(template_manifest_path(dir()), R"({"entries":{}})");
  auto empty = finalise_templates();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(user_message(empty.error()),
            "No templates found at " + dir().string() + " — seed the templates first.");
  EXPECT_TRUE(bucket_names().empty());

  test::write_text(dir() / "sub" / "report.jrxml", "<jasperReport/>");
  test::write_text(dir() / "top.jrxml", "<top/>");
  test::write_text(dir() / "sub" / kManifestFileName, "kept: only the top one is the manifest");
  // Links could carry any file of the server into the bucket.
  test::write_text(work_.path() / "secret.txt", "root password");
  // One link to a file and one to a folder: the walk has to skip the first and not descend into
  // the second.
  fs::create_symlink(work_.path() / "secret.txt", dir() / "linked.jrxml");
  fs::create_directory_symlink(work_.path(), dir() / "linked-dir");

  test::LogCapture logs("templates");
  auto report = finalise_templates();
  ASSERT_TRUE(report) << report.error().to_string();
  // The two files under sub and top.jrxml. The manifest at the top and both links are left out,
  // and skipping them is no error.
  EXPECT_EQ(report->uploaded, 3u);
  EXPECT_EQ(report->prefix, kPrefix);
  EXPECT_TRUE(report->errors.empty());
  auto names = bucket_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kPrefix) + "sub/.template-manifest.json",
                                             std::string(kPrefix) + "sub/report.jrxml",
                                             std::string(kPrefix) + "top.jrxml"}));
  EXPECT_EQ(cloud_.object_data(kProjectBucket, std::string(kPrefix) + "sub/report.jrxml"), "<jasperReport/>");
  EXPECT_EQ(cloud_.object_content_type(kProjectBucket, std::string(kPrefix) + "top.jrxml"),
            "application/octet-stream");
  EXPECT_EQ(logs.count_starting("Finalised 3 templates to H1/setup-files/template/ (0 errors)"), 1u);

  // The snapshot is the listing as the bucket reports it.
  const auto manifest = nlohmann::json::parse(test::read_text(template_manifest_path(dir())));
  const auto& entry = manifest.at("entries").at("sub/report.jrxml");
  // "<jasperReport/>" is 15 bytes long.
  EXPECT_EQ(entry.at("size"), 15);
  EXPECT_EQ(entry.at("md5_hash"), test::CloudFake::md5_base64("<jasperReport/>"));
  EXPECT_TRUE(entry.at("generation").is_number_integer());
  // Finalise has just recorded the bucket's state, so a check straight after it finds no
  // difference.
  auto none = check_template_updates();
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());

  fs::remove_all(dir() / "sub");
  auto applied = apply_template_updates();
  ASSERT_TRUE(applied) << applied.error().to_string();
  // Apply fetches the whole listing, not just what differs: all three objects are written although
  // the check above was empty and top.jrxml was still in place.
  EXPECT_EQ(applied->applied, 3u);
  EXPECT_TRUE(applied->errors.empty());
  EXPECT_EQ(test::read_text(dir() / "sub" / "report.jrxml"), "<jasperReport/>");
  EXPECT_TRUE(check_template_updates()->empty());
}

TEST_F(ReportTemplates, CheckReportsNewAndChangedSinceTheSnapshot) {
  put("a.jrxml", "aaaa");
  put("b/b.jrxml", "bb");
  // Its name equals the prefix, so nothing is left as a relative path; it must show up neither as
  // an update nor as an error.
  cloud_.put_object(kProjectBucket, kPrefix, "");  // a folder placeholder
  // With no manifest everything is new.
  auto fresh = check_template_updates();
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  // The fields are path, status, old size and new size; a new object has 0 as its old size.
  EXPECT_EQ(*fresh, (std::vector<TemplateUpdate>{{"a.jrxml", "new", 0, 4}, {"b/b.jrxml", "new", 0, 2}}));
  EXPECT_EQ(template_updates_to_json(*fresh).dump(),
            R"([{"path":"a.jrxml","status":"new","old_size":0,"new_size":4},)"
            R"({"path":"b/b.jrxml","status":"new","old_size":0,"new_size":2}])");

  // Apply records a snapshot too, which is why the next check is empty and the later ones report
  // "changed" with the old sizes.
  ASSERT_TRUE(apply_template_updates());
  EXPECT_TRUE(check_template_updates()->empty());

  // Comparing sizes alone would miss this one; it is expected below as changed from 4 to 4.
  put("a.jrxml", "AAAA");  // same size, other bytes
  put("b/b.jrxml", "bbbbb");
  put("c.jrxml", "c");
  put("../../x", "outside");  // never a path, so never an update
  EXPECT_EQ(*check_template_updates(), (std::vector<TemplateUpdate>{{"a.jrxml", "changed", 4, 4},
                                                                     {"b/b.jrxml", "changed", 2, 5},
                                                                     {"c.jrxml", "new", 0, 1}}));

  // A manifest that does not read counts as none.
  test::write_text(template_manifest_path(dir()), R"({"entries":{"a.jrxml":{"size":4,"md5_hash":"x"}}})");
  // The entry lacks its generation, so the whole manifest is dropped and a.jrxml, b/b.jrxml and
  // c.jrxml are all new again.
  EXPECT_EQ(check_template_updates()->size(), 3u);
  EXPECT_EQ(check_template_updates()->front().status, "new");
}

TEST_F(ReportTemplates, ApplyRefusesObjectsThatWouldLeaveTheFolder) {
  put("../../x", "outside");
  put("a/../../y", "outside too");
  put("a\\..\\z", "backslash");
  put("ok/r.jrxml", "fine");
  auto report = apply_template_updates();
  // Refused names become entries in the report, not a failure of the call, so ok/r.jrxml is still
  // written.
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->applied, 1u);
  std::vector<std::string> errors = report->errors;
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"../../x: unsafe template path", "a/../../y: unsafe template path",
                                              "a\\..\\z: unsafe template path"}));
  EXPECT_EQ(test::read_text(dir() / "ok" / "r.jrxml"), "fine");
  // Where the names would have landed: two levels up from templates is data, and a/../.. ends in
  // config-data.
  EXPECT_FALSE(fs::exists(work_.path() / "data" / "x"));
  EXPECT_FALSE(fs::exists(work_.path() / "data" / "config-data" / "y"));
  std::size_t files = 0;
  // Counting under the whole work folder also catches a stray file in a place the two checks above
  // do not name.
  for (const auto& e : fs::recursive_directory_iterator(work_.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);  // ok/r.jrxml and the manifest
}

TEST_F(ReportTemplates, OneFailedTransferIsOneErrorAndTheRestGoOn) {
  test::write_text(dir() / "a.jrxml", "a");
  test::write_text(dir() / "b.jrxml", "b");
  test::write_text(dir() / "c.jrxml", "c");
  // One of the three uploads is refused with 403. The error is matched by its ending because the
  // test does not fix which file is hit.
  cloud_.inject(test::CloudFault{"POST", "uploadType", 403, {}, {}, 1, 1});
  auto report = finalise_templates();
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->uploaded, 2u);
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_TRUE(report->errors[0].ends_with(".jrxml: Cannot connect to cloud storage. Check credentials."))
      << report->errors[0];
  EXPECT_EQ(bucket_names().size(), 2u);

  // A listing that fails after the uploads leaves the old snapshot.
  const std::string before = test::read_text(template_manifest_path(dir()));
  // Uploads are POST requests, so this fault leaves them alone and hits the listing that follows.
  // The call still succeeds, with three uploads and one error.
  cloud_.inject(test::CloudFault::fail("GET", "/o?", 403));
  auto again = finalise_templates();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uploaded, 3u);
  EXPECT_EQ(again->errors,
            (std::vector<std::string>{"snapshot after upload: Cannot connect to cloud storage. Check credentials."}));
  // The manifest still describes the first finalise; a failed listing must not replace it with an
  // empty or partial one.
  EXPECT_EQ(test::read_text(template_manifest_path(dir())), before);

  // Matches the download of an object's content, not the listing: one of three downloads fails and
  // the other two are written.
  cloud_.inject(test::CloudFault{"GET", "alt=media", 403, {}, {}, 1, 1});
  auto applied = apply_template_updates();
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->applied, 2u);
  EXPECT_EQ(applied->errors.size(), 1u);
}

TEST_F(ReportTemplates, WhatStopsAnOperationBeforeAnyTransfer) {
  // An empty bucket folder is an error for apply, not a success with zero files.
  auto empty = apply_template_updates();
  ASSERT_FALSE(empty);
  EXPECT_EQ(user_message(empty.error()), std::string("Hospital template folder gs://") + kProjectBucket + "/" +
                                             kPrefix + " is empty — nothing to apply.");

  struct Case {
    std::string code;
    std::optional<std::string> data_path;
    std::string_view message_part;
  };
  // A code becomes part of the bucket prefix, so a slash or dots in it could point at another
  // hospital's folder. An unset data path and an empty one must give the same message.
  const Case cases[] = {
      {"", (work_.path() / "data").string(), "Hospital code is not configured"},
      {"../H2", (work_.path() / "data").string(), "may hold only letters, digits"},
      {"H1/x", (work_.path() / "data").string(), "may hold only letters, digits"},
      {"H1", std::nullopt, "zelv_data_path is not set in zentrix.toml"},
      {"H1", "", "zelv_data_path is not set in zentrix.toml"},
  };
  for (const auto& c : cases) {
    // By hand: codes and folders no writer of the program stores.
    test::hand_edit_config([&](config::ZentrixConfig& cfg) {
      cfg.hospital_code = c.code;
      cfg.zelv_data_path = c.data_path;
    });
    // Forgets earlier traffic, so the check at the end of the loop speaks for this case alone.
    cloud_.clear_requests();
    auto finalised = finalise_templates();
    auto checked = check_template_updates();
    auto applied = apply_template_updates();
    ASSERT_FALSE(finalised);
    ASSERT_FALSE(checked);
    ASSERT_FALSE(applied);
    // All three operations share the same preconditions and must refuse with the same kind and
    // message.
    for (const auto& error : {finalised.error(), checked.error(), applied.error()}) {
      EXPECT_EQ(error.kind, ErrorKind::Validation) << c.code;
      EXPECT_NE(error.message.find(c.message_part), std::string::npos) << error.message;
    }
    EXPECT_TRUE(cloud_.requests().empty()) << c.code;
  }
}

// The data tree is written by the hospital's services: a link planted there (for the
// templates folder, the folder above it, or swapped in between a finalise and an apply)
// carries nothing of the server's into the bucket and nothing of the bucket elsewhere.
TEST_F(ReportTemplates, LinksPlantedInTheDataTreeAreNeverFollowed) {
  const fs::path secrets = work_.path() / "root-only";
  test::write_text(secrets / "zentrix.toml", "api_key = \"secret\"\n");
  fs::permissions(secrets, fs::perms(0700));
  const fs::path data = work_.path() / "data";
  // Looks at both the number of files and the content, so it notices a file added to the folder as
  // well as one overwritten.
  const auto secrets_untouched = [&] {
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(secrets)) files += e.is_regular_file() ? 1 : 0;
    return files == 1 && test::read_text(secrets / "zentrix.toml") == "api_key = \"secret\"\n";
  };
  // Gives apply something to write. With an empty bucket it would fail for that reason, and the
  // link would not be tested.
  put("t.jrxml", "from the bucket");

  // The first link replaces the templates folder itself, the second its parent, so checking the
  // last path component alone would not be enough.
  for (const fs::path& link : {data / "config-data" / "templates", data / "config-data"}) {
    SCOPED_TRACE(link.string());
    // Removes a link left by the previous round without following it, so the secrets folder
    // survives.
    fs::remove_all(data);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(secrets, link);
    auto finalised = finalise_templates();
    EXPECT_FALSE(finalised);
    EXPECT_EQ(bucket_names(), std::vector<std::string>{std::string(kPrefix) + "t.jrxml"});
    auto applied = apply_template_updates();
    EXPECT_FALSE(applied);
    EXPECT_TRUE(secrets_untouched());
  }

  // Finalised from a real folder, then the folder is swapped for a link before the apply.
  fs::remove_all(data);
  test::write_text(dir() / "mine.jrxml", "mine");
  auto finalised = finalise_templates();
  ASSERT_TRUE(finalised) << finalised.error().to_string();
  EXPECT_EQ(finalised->uploaded, 1u);
  // The manifest moves away with the real folder; apply now finds a link where finalise saw a
  // directory.
  fs::rename(dir(), work_.path() / "old-templates");
  fs::create_directory_symlink(secrets, dir());
  EXPECT_FALSE(apply_template_updates());
  EXPECT_TRUE(secrets_untouched());
  // The same for a folder below the templates folder.
  fs::remove(dir());
  // fs::remove took away the link, not its target, so a real folder can be made in its place.
  fs::create_directories(dir());
  fs::create_directory_symlink(secrets, dir() / "sub");
  put("sub/r.jrxml", "into the link");
  auto applied = apply_template_updates();
  ASSERT_TRUE(applied) << applied.error().to_string();
  // A link in place of the root stops the whole apply, while one further down costs just the
  // object beneath it: sub/r.jrxml fails and the others are written.
  EXPECT_EQ(applied->errors.size(), 1u);
  EXPECT_TRUE(secrets_untouched());
}

// The data folder is held to the trust rule where it is used too: one that another user
// owns (stored by hand, or before this check) is refused before anything is read or sent.
TEST_F(ReportTemplates, ADataFolderAnotherUserControlsIsRefusedAtUse) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to make a folder of another user");
  const fs::path theirs = work_.path() / "home-u1";
  fs::create_directories(theirs / "data" / "config-data" / "templates");
  test::write_text(theirs / "data" / "config-data" / "templates" / "t.jrxml", "x");
  // chown is not recursive: the data folder below keeps its owner and only its parent belongs to
  // the other user. The refusal therefore shows that the folders above the data path are examined
  // too.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  test::hand_edit_config([&](config::ZentrixConfig& c) { c.zelv_data_path = (theirs / "data").string(); });
  cloud_.clear_requests();
  auto finalised = finalise_templates();
  ASSERT_FALSE(finalised);
  EXPECT_EQ(finalised.error().kind, ErrorKind::PermissionDenied);
  EXPECT_TRUE(finalised.error().message.starts_with("`zelv_data_path` lies where another user can change it"))
      << finalised.error().message;
  EXPECT_FALSE(apply_template_updates());
  EXPECT_FALSE(check_template_updates());
  // The refusal has to come before any contact with the bucket, listings included.
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST(TemplatePaths, TargetsStayInsideTheFolder) {
  const fs::path dir = "/t";
  struct Case {
    std::string_view relative;
    std::optional<fs::path> want;
  };
  // Doubled and trailing slashes collapse, and dots are refused only as a whole component, so
  // "..x" is an ordinary name. The NUL row passes its length because a view built from the literal
  // alone would end at "a", a valid name.
  const Case cases[] = {
      {"report.jrxml", "/t/report.jrxml"},
      {"sub/report.jrxml", "/t/sub/report.jrxml"},
      {"a//b/", "/t/a/b"},
      {"..x/y..", "/t/..x/y.."},
      {"..", std::nullopt},
      {"a/./b", std::nullopt},
      {"a/../../b", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = template_target_path(dir, c.relative);
    if (c.want) {
      ASSERT_TRUE(got) << c.relative;
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got) << c.relative;
    }
  }
  EXPECT_EQ(template_relative_name(kPrefix, "H1/setup-files/template/x/y"), "x/y");
  // A name without the prefix comes back unchanged, so the result still has to go through the path
  // check.
  EXPECT_EQ(template_relative_name(kPrefix, "other/x"), "other/x");
}

TEST(TemplateManifestText, EveryFieldIsRequired) {
  // An unknown key beside "entries" is tolerated and a negative generation is valid, unlike the
  // negative size refused further down.
  const std::string good =
      R"({"entries":{"a/b.jrxml":{"size":3,"md5_hash":"q83vEjRWeJCrze8SNFZ4kA==","generation":-1}},"extra":1})";
  auto read = template_manifest_from_text(good);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (TemplateEntries{{"a/b.jrxml", {3, "q83vEjRWeJCrze8SNFZ4kA==", -1}}}));
  auto text = template_manifest_to_text(*read);
  ASSERT_TRUE(text);
  // Written with an indent of two and no final newline; the unknown "extra" key is not carried
  // over.
  EXPECT_EQ(*text,
            "{\n  \"entries\": {\n    \"a/b.jrxml\": {\n      \"size\": 3,\n      \"md5_hash\": "
            "\"q83vEjRWeJCrze8SNFZ4kA==\",\n      \"generation\": -1\n    }\n  }\n}");

  // In order: no entries, a missing generation, a negative size, entries as an array, a duplicate
  // key, and text that is not JSON.
  for (std::string_view bad : {R"({})", R"({"entries":{"a":{"size":3,"md5_hash":"x"}}})",
                               R"({"entries":{"a":{"size":-3,"md5_hash":"x","generation":1}}})",
                               R"({"entries":[]})", R"({"entries":{},"entries":{}})", "not json"}) {
    EXPECT_FALSE(template_manifest_from_text(bad)) << bad;
  }
  // A path that is not UTF-8 cannot be written as JSON.
  auto unwritable = template_manifest_to_text({{"\xff.jrxml", {}}});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(unwritable.error().message.starts_with("manifest serialize: ")) << unwritable.error().message;
}

TEST(TemplateReports, JsonKeysInOrder) {
  EXPECT_EQ(finalise_report_to_json({2, kPrefix, {"a: x"}}).dump(),
            R"({"uploaded":2,"prefix":"H1/setup-files/template/","errors":["a: x"]})");
  // An empty error list is written as [], not left out or null.
  EXPECT_EQ(apply_report_to_json({0, {}}).dump(), R"({"applied":0,"errors":[]})");
}

}  // namespace
}  // namespace zentrix::templates
