/*
 * Runs ensure_jre from configuration to installed runtime against a fake cloud bucket. The fixture
 * points the temp folder and the bucket name at test values through the environment, and publish
 * puts an archive and the index naming it into the bucket. The tests then look at the returned
 * path, the requests the fake recorded and what is left on disk. The configuration is loaded again
 * for each call, so it has to follow the environment set up before it.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "releases/archive_fixture.h"
#include "os/subprocess.h"
#include "releases/download_check.h"
#include "releases/jre.h"
#include "support/cloud_fake.h"
#include "support/test_env.h"

namespace zentrix::releases {
namespace {

namespace fs = std::filesystem;
using test::ArchiveKind;

constexpr const char* kBucket = "zelv-releases-test";

// Members are built in the order they are declared, and some need earlier ones: tmpdir_ takes its
// value from tmp_, and endpoints_ comes from cloud_. Keep that order when adding members.
class EnsureJre : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members are already built when SetUp runs, so the environment is in place before the
    // configuration is read.
    auto cfg = config::load_config();
    ASSERT_TRUE(cfg);
    jres_ = config::resolve_jres_dir(*cfg);
  }

  // Puts a runtime archive into the bucket and an index that names it, with the
  // archive's SHA-256 (upper case: the comparison ignores case) or `sha256` when given.
  void publish(const std::string& file, ArchiveKind kind, const std::vector<test::ArchiveMember>& members,
               bool with_sha256, std::optional<std::string> sha256 = std::nullopt) {
    const fs::path local = work_.path() / file;
    test::write_archive(local, kind, members);
    cloud_.put_object(kBucket, "jres/" + file, test::read_text(local));
    // Starts as the plain form of an index entry, just a file name. With a digest it becomes an
    // object with `file` and `sha256`.
    nlohmann::json entry = file;
    if (with_sha256) {
      auto digest = file_sha256_hex(local);
      ASSERT_TRUE(digest);
      std::string upper = *digest;
      // toupper is undefined for negative values, hence the cast to unsigned char first.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      entry = {{"file", file}, {"sha256", sha256.value_or(upper)}};
    }
    // The Windows archive is named but not put in the bucket by this call, so choosing the wrong
    // platform would show up as a missing object.
    index({{"25", {{"windows-x64", "OpenJDK25U-jre_x64_windows.zip"}, {"linux-x64", entry}}}});
  }
  // Replaces the whole index. Called on its own, it can name an archive that was not uploaded.
  void index(const nlohmann::json& doc) { cloud_.put_object(kBucket, "jres/jre-manifest.json", doc.dump()); }
  fs::path java() const { return jres_ / "temurin-25" / "bin" / "java"; }

  test::TempBaseDir base_;
  test::TempDir tmp_;
  test::TempDir work_;
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_ = cloud_.endpoints();
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kBucket};
  fs::path jres_;
};

// No key is installed here, and the empty request list shows that the runtime on disk is found
// before the bucket is asked.
TEST_F(EnsureJre, APresentRuntimeNeedsNoCredentials) {
  test::write_text(java(), "#!/bin/sh\n");
  auto path = ensure_jre(config::load_config().value(), "25");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, java());
  EXPECT_TRUE(cloud_.requests().empty());

  auto none = ensure_jre(config::load_config().value(), "21");  // not there, and no key configured
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::GcsConnection);
}

TEST_F(EnsureJre, InstallsFromTheBucketCheckedAgainstTheIndexOrTheListing) {
  ASSERT_TRUE(cloud_.install_key());
  struct Case {
    const char* file;
    ArchiveKind kind;
    bool with_sha256;
  };
  for (const Case& c : {Case{"OpenJDK25U-jre_x64_linux.tar.gz", ArchiveKind::TarGz, false},
                        Case{"OpenJDK25U-jre_x64_linux.zip", ArchiveKind::Zip, true}}) {
    SCOPED_TRACE(c.file);
    // With the runtime of the first case still there, the second would return at once and download
    // nothing. Clearing the requests makes the listing count below belong to one case.
    fs::remove_all(jres_);
    cloud_.clear_requests();
    publish(c.file, c.kind, test::runtime_members("jdk-25+36-jre"), c.with_sha256);
    auto path = ensure_jre(config::load_config().value(), "25");
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(*path, java());
    // Running the result shows more than its path does: the unpacked launcher must also have kept
    // its execute permission.
    os::Command run;
    run.argv = {path->string()};
    run.description = "Run java";
    auto out = os::run_command(run);
    ASSERT_TRUE(out && out->success());
    EXPECT_TRUE(fs::is_empty(tmp_.path()));  // the download is gone
    EXPECT_FALSE(fs::exists(jres_ / "jre-extract-25"));
    // Without a digest in the index the bucket's MD5 is what the download is checked against.
    EXPECT_EQ(cloud_.requests_to("/o?prefix=jres%2F").size(), c.with_sha256 ? 0u : 1u);
  }
}

TEST_F(EnsureJre, ALinkPlantedInTheTempFolderIsNotFollowed) {
  ASSERT_TRUE(cloud_.install_key());
  const std::string file = "OpenJDK25U-jre_x64_linux.tar.gz";
  publish(file, ArchiveKind::TarGz, test::runtime_members(), true);
  // Another user of the shared temp folder guesses the download's name.
  const fs::path victim = work_.path() / "victim";
  test::write_text(victim, "precious");
  fs::create_symlink(victim, tmp_.path() / file);
  auto path = ensure_jre(config::load_config().value(), "25");
  ASSERT_TRUE(path) << path.error().to_string();
  // A download written through the link would have replaced this text. The link must also survive,
  // as it is not the installer's to remove, so the one entry left in the temp folder is the link
  // itself.
  EXPECT_EQ(test::read_text(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(tmp_.path() / file));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1) << "the download is gone";
}

TEST_F(EnsureJre, RefusesWhatItCannotTrust) {
  ASSERT_TRUE(cloud_.install_key());
  const std::string file = "OpenJDK25U-jre_x64_linux.tar.gz";
  struct Case {
    const char* what;
    // Run inside the loop, just before the call it prepares, because each case overwrites the same
    // index object.
    std::function<void()> setup;
    ErrorKind kind;
    std::string message;  // the start of the error's text
    std::string display = {};  // when given, the whole text shown for the error
  };
  const Case cases[] = {
      {"digest in the index differs",
       [&] { publish(file, ArchiveKind::TarGz, test::runtime_members(), true, std::string(64, 'a')); },
       ErrorKind::Validation, "sha256 mismatch for " + file + " (expected " + std::string(64, 'a') + ", got "},
      {"listed MD5 differs",
       [&] {
         publish(file, ArchiveKind::TarGz, test::runtime_members(), false);
         // The index gives no digest, so the bucket listing supplies the MD5. The injected reply
         // has status 200 and is well formed; only the hash does not belong to the archive.
         cloud_.inject(test::CloudFault::fail(
             "GET", "/o?prefix=jres%2F", 200,
             R"({"items":[{"name":"jres/)" + file + R"(","md5Hash":"AAAAAAAAAAAAAAAAAAAAAA==","size":"1"}]})"));
       },
       ErrorKind::Validation, "md5 mismatch for " + file + " (expected AAAAAAAAAAAAAAAAAAAAAA==, got "},
      {"listing gives no MD5",
       [&] {
         publish(file, ArchiveKind::TarGz, test::runtime_members(), false);
         // The same listing without `md5Hash`. With neither digest to compare, the install must
         // stop instead of going on unchecked.
         cloud_.inject(test::CloudFault::fail("GET", "/o?prefix=jres%2F", 200,
                                              R"({"items":[{"name":"jres/)" + file + R"(","size":"1"}]})"));
       },
       ErrorKind::NotFound, "MD5 hash of jres/" + file, "MD5 hash of jres/" + file + " in the bucket listing not found"},
      {"a member leaves the folder",
       [&] {
         auto members = test::runtime_members();
         // The archive's digest is right in this case, so the refusal comes from unpacking and not
         // from the download check.
         members.push_back(test::file("../../escaped", "x"));
         publish(file, ArchiveKind::TarGz, members, true);
       },
       ErrorKind::Internal, "Failed to extract JRE 25 archive: archive member `../../escaped` leaves the target folder"},
      {"only another version", [&] { index({{"21", {{"linux-x64", "a.tar.gz"}}}}); }, ErrorKind::NotFound,
       "No JRE found for Java 25 on platform linux-x64"},
      {"only another platform", [&] { index({{"25", {{"windows-x64", "a.zip"}}}}); }, ErrorKind::NotFound,
       "No JRE found for Java 25 on platform linux-x64"},
      {"not an index", [&] { index({{"25", {{"linux-x64", 25}}}}); }, ErrorKind::Json, "invalid type: integer `25`"},
      {"archive missing", [&] { index({{"25", {{"linux-x64", "gone.tar.gz"}}}}); }, ErrorKind::NotFound,
       "The file 'jres/gone.tar.gz' is not in cloud storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A listing injected by one case would otherwise still answer in the next.
    cloud_.clear_faults();
    // Emptied first, so that the check for a deleted download speaks of this case alone.
    for (const auto& e : fs::directory_iterator(tmp_.path())) fs::remove_all(e.path());
    c.setup();
    auto r = ensure_jre(config::load_config().value(), "25");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().to_string();
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().to_string(), c.display);
    }
    if (c.kind == ErrorKind::Validation) {
      EXPECT_TRUE(fs::is_empty(tmp_.path()));  // a failed check deletes the download
    }
    // This also keeps the cases apart: a runtime left here would make the next call succeed
    // without a download.
    EXPECT_FALSE(fs::exists(java()));
    EXPECT_FALSE(fs::exists(base_.path() / "escaped"));
  }

  // Overrides the fixture's bucket until the end of the test. The usual bucket still holds an
  // index, so the error shows that the new name was used.
  test::ScopedEnv empty_bucket("ZENTRIX_RELEASE_BUCKET", "empty-bucket");
  auto no_index = ensure_jre(config::load_config().value(), "25");
  ASSERT_FALSE(no_index);
  EXPECT_EQ(no_index.error().message, "The file 'jres/jre-manifest.json' is not in cloud storage (bucket 'empty-bucket').");

  // The version becomes part of a folder name such as `temurin-25`, so `../25` is refused for its
  // form. The bucket is still the empty one, yet the error is about the version, which puts this
  // check ahead of reading the index.
  auto bad = ensure_jre(config::load_config().value(), "../25");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), AppError::validation("invalid Java version `../25`"));
}

}  // namespace
}  // namespace zentrix::releases
