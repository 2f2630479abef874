// Pulls from the cloud fake's release bucket: JARs staged as pending, web bundles
// swapped in, and every download checked before it is kept.

#include "updates/jar_pull.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "releases/archive_fixture.h"
#include "releases/download_check.h"
#include "services/jar_manifest.h"
#include "support/cloud_fake.h"
#include "support/private_netns.h"
#include "support/process_fixtures.h"
#include "support/raw_http.h"
#include "support/test_env.h"
#include "webserver/nginx.h"
#include "release_bucket.h"

namespace zentrix::updates {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;


// Runs real pulls against an in-process fake of the cloud storage. A test publishes a build record
// and a JAR or bundle under the service's "latest" path, calls pull_latest_build and then inspects
// the disk: JARs land under a versioned name with the manifest's pending slot pointing at them,
// while bundles replace a served folder and move the old one to ".bak". Failure tests alter the
// download, block the manifest save or hand a folder to another user, and check that the earlier
// state survives. The fixture's setup must come first, since it starts the fake and installs the
// key; tests of names and progress need neither.
class Pull : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake's server thread starts here, after a test's move into its own namespace.
    cloud_.emplace();
    // Kept in a member so that the endpoints last for the whole test and not just for this
    // function.
    endpoints_ = cloud_->endpoints();
    ASSERT_TRUE(cloud_->install_key());
  }

  // The build record the bucket offers; `sha256` is written when given.
  std::string publish_meta(const std::string& service, const std::string& short_sha,
                           std::optional<std::string> sha256 = std::nullopt) {
    // The ordered JSON type keeps the keys as written here. The text is returned so that a test
    // can compare the stored record byte for byte.
    nlohmann::ordered_json meta = {{"service", service},     {"short_sha", short_sha}, {"commit_sha", short_sha + "ff"},
                                   {"build_id", "b-17"},     {"built_at", "2026-03-14T08:00:00Z"},
                                   {"java_version", "25"}};
    if (sha256) meta["sha256"] = *sha256;
    const std::string text = meta.dump();
    cloud_->put_object(kBucket, "jars/" + service + "/latest/meta.json", text);
    return text;
  }
  std::string publish_jar(const std::string& service, const std::string& bytes) {
    cloud_->put_object(kBucket, "jars/" + service + "/latest/" + service + ".jar", bytes);
    return bytes;
  }
  // A bundle tarball holding one index.html.
  std::string publish_bundle(const std::string& name, const std::string& page) {
    // Packed in the work folder and not in the folder TMPDIR names, because tests later require
    // that one to be empty.
    const fs::path local = work_ / (name + ".tar.gz");
    test::write_archive(local, test::ArchiveKind::TarGz, {test::file("index.html", page)});
    const std::string bytes = read_text(local);
    cloud_->put_object(kBucket, "jars/" + name + "/latest/" + name + ".tar.gz", bytes);
    return bytes;
  }
  // Changes only the content download. The object's listing still describes the honest bytes, so
  // the digest check has something true to compare with and must fail. The fault stays for later
  // pulls until clear_faults() is called.
  void tamper_media(const std::string& object_end) {
    test::CloudFault fault;
    fault.method = "GET";
    fault.target_contains = object_end + "?alt=media";
    fault.status = 200;
    fault.body = "bytes that are not the build";
    fault.times = -1;
    cloud_->inject(fault);
  }
  // Loads the configuration anew on each call, so it follows a test that edits the settings.
  fs::path jars() const { return config::resolve_jars_dir(config::load_config().value()); }
  // A missing folder gives an empty list, because the error code overload does not throw. The
  // extension of "x.jar.meta.json" is ".json", so build records are not counted. The result is
  // sorted since a directory is listed in no fixed order.
  std::vector<std::string> jar_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(jars(), ec)) {
      if (e.path().extension() == ".jar") out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempBaseDir base_;
  test::TempDir tmp_;
  test::TempDir work_;
  // Gives the test a temp folder of its own, so anything a pull leaves behind can be seen. It must
  // be declared after tmp_, whose path it reads.
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  // Optional so that construction can wait for SetUp.
  std::optional<test::CloudFake> cloud_;
  // Declared after the fake it came from, and therefore destroyed before it.
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kBucket};
};

// For tests that need port 80, which in a private network namespace cannot collide with a server
// on the host.
class PullInNetns : public Pull {
 protected:
  void SetUp() override {
    // Has to come before the base setup. On Linux a thread inherits the namespace of the thread
    // that starts it and does not follow a later move, so a fake started earlier would be out of
    // reach.
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    Pull::SetUp();
  }
};

// The name is service, time and up to seven letters or digits of the commit, and a number is added
// when that name is taken. The number matters because a service may be running from the existing
// file.
TEST(JarNames, VersionedNamesTakeSevenAlphanumericsAndNeverReuseAFile) {
  test::TempDir dir;
  EXPECT_EQ(unique_jar_name(dir.path(), "zelv-auth", "3f9a1c2", "20260314-081502"), "zelv-auth_20260314-081502-3f9a1c2.jar");
  // Characters that are not alphanumeric are dropped before the cut: "3f9a-1c2b7e" becomes
  // "3f9a1c2b7e" and then "3f9a1c2".
  EXPECT_EQ(unique_jar_name(dir.path(), "zelv-auth", "3f9a-1c2b7e", "20260314-081502"),
            "zelv-auth_20260314-081502-3f9a1c2.jar");
  EXPECT_EQ(unique_jar_name(dir.path(), "zelv-auth", "", "20260314-081502"), "zelv-auth_20260314-081502.jar");
  // Nothing usable is left of this commit, so the dash in front of it goes as well, as for an
  // empty one.
  EXPECT_EQ(unique_jar_name(dir.path(), "zelv-auth", "-/.", "20260314-081502"), "zelv-auth_20260314-081502.jar");
  EXPECT_EQ(unique_jar_name(dir.path(), "zelv-auth", "ab", "20260314-081502"), "zelv-auth_20260314-081502-ab.jar");

  // A pull within the same second with the same build: the running file is never reused.
  write_text(dir / "zelv-auth_20260314-081502-3f9a1c2.jar", "running");
  EXPECT_EQ(unique_jar_name(dir.path(), "zelv-auth", "3f9a1c2", "20260314-081502"),
            "zelv-auth_20260314-081502-3f9a1c2-2.jar");
  // With the plain name and "-2" both taken, the search has to go on to "-3".
  write_text(dir / "zelv-auth_20260314-081502-3f9a1c2-2.jar", "pending");
  EXPECT_EQ(unique_jar_name(dir.path(), "zelv-auth", "3f9a1c2", "20260314-081502"),
            "zelv-auth_20260314-081502-3f9a1c2-3.jar");

  // This function reads the clock itself, so only the shape of the name can be checked.
  EXPECT_TRUE(std::regex_match(versioned_jar_name("zelv-pacs", "abc1234"),
                               std::regex(R"(zelv-pacs_\d{8}-\d{6}-abc1234\.jar)")));
}

// A pull may only fill the pending slot. The active entry and its file must come through
// unchanged, so that the service keeps running from them until someone switches over.
TEST_F(Pull, StagesTheBuildAsPendingAndKeepsTheActiveOne) {
  const std::string meta = publish_meta("zelv-pacs", "abc1234");
  // Big enough to give the progress callback real numbers: 300000 bytes are about 0.29 MB when
  // divided by 1048576.
  const std::string jar = publish_jar("zelv-pacs", std::string(300000, 'j'));
  auto manifest = services::JarManifest::empty("zelv-pacs");
  manifest.active = services::JarEntry{.file = "zelv-pacs_old.jar", .short_sha = "0ld0000", .built_at = "",
                                       .java_version = "25", .size_mb = 1, .downloaded_at = ""};
  write_text(jars() / "zelv-pacs_old.jar", "old");
  ASSERT_TRUE(services::save_jar_manifest(jars(), manifest));

  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto first = pull_latest_build("zelv-pacs", [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); });
  ASSERT_TRUE(first) << first.error().to_string();
  const fs::path path = first->local_path;
  EXPECT_EQ(path.parent_path(), jars());
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(zelv-pacs_\d{8}-\d{6}-abc1234(-2)?\.jar)")));
  EXPECT_EQ(read_text(path), jar);
  EXPECT_EQ(read_text(path.string() + ".meta.json"), meta) << "the build record is kept byte for byte";
  EXPECT_EQ(first->short_sha, "abc1234");
  EXPECT_DOUBLE_EQ(first->size_mb, 300000.0 / 1048576.0);
  EXPECT_EQ(first->message, "zelv-pacs build abc1234 downloaded");
  // Checked before front() and back() are read. The first report must be 0 of the total and the
  // last the full total; how many come between is left open.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 300000}));
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{300000, 300000}));

  auto after = services::load_jar_manifest(jars(), "zelv-pacs");
  EXPECT_EQ(after.active, manifest.active);
  ASSERT_TRUE(after.pending);
  EXPECT_EQ(after.pending->file, path.filename().string());
  EXPECT_EQ(after.pending->short_sha, "abc1234");
  EXPECT_EQ(after.pending->built_at, "2026-03-14T08:00:00Z");
  EXPECT_EQ(after.pending->java_version, "25");

  // The same build again at once: a second file, the pending slot moves on, and the build
  // it replaced goes with its record (the clean-up keeps every JAR that has one).
  auto second = pull_latest_build("zelv-pacs", {});
  ASSERT_TRUE(second) << second.error().to_string();
  // A pull in the same second gets a numbered name and a later one a new time, so the paths differ
  // either way.
  EXPECT_NE(second->local_path, first->local_path);
  EXPECT_EQ(read_text(second->local_path), jar);
  EXPECT_EQ(services::load_jar_manifest(jars(), "zelv-pacs").pending->file, fs::path(second->local_path).filename());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.string() + ".meta.json"));
  // The active file and the new pending one are left.
  EXPECT_EQ(jar_files().size(), 2u);
  EXPECT_TRUE(services::gc_service_jars(jars(), "zelv-pacs", 3));
  EXPECT_EQ(jar_files().size(), 2u);
}

// The digest in the build record decides when there is one, otherwise the MD5 from the bucket's
// listing does. The honest cases show that each way accepts a good file, so the refusals in the
// tampered cases are not just a check that always fails.
TEST_F(Pull, AJarThatIsNotTheBucketsOwnIsDeletedAndNothingElseChanges) {
  const std::string good = std::string(5000, 'g');
  struct Case {
    const char* what;
    bool record_sha256;  // the build record gives the digest, else the listed MD5 decides
    bool tampered;
  };
  for (const Case c : {Case{"listed md5, honest", false, false}, Case{"record sha256, honest", true, false},
                       Case{"listed md5, tampered", false, true}, Case{"record sha256, tampered", true, true}}) {
    SCOPED_TRACE(c.what);
    // Each case must start with an honest bucket.
    cloud_->clear_faults();
    const std::string service = "zelv-orv";
    publish_jar(service, good);
    std::optional<std::string> digest;
    if (c.record_sha256) {
      write_text(work_ / "good.jar", good);
      // Hashes a local copy of the honest bytes, so the record stays right even while the download
      // is altered.
      digest = releases::file_sha256_hex(work_ / "good.jar").value();
    }
    publish_meta(service, "fff0001", digest);
    if (c.tampered) tamper_media("zelv-orv.jar");
    // By the time of the tampered cases an honest pull has already left a pending build. The
    // snapshot therefore also proves that a bad download does not push out a good build that is
    // waiting.
    const auto before = services::load_jar_manifest(jars(), service);
    const auto files_before = jar_files();

    auto pulled = pull_latest_build(service, {});
    if (!c.tampered) {
      ASSERT_TRUE(pulled) << pulled.error().to_string();
      EXPECT_EQ(read_text(pulled->local_path), good);
      continue;
    }
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().kind, ErrorKind::Validation);
    // The start of the message tells which of the two digests was used.
    EXPECT_TRUE(pulled.error().message.starts_with(c.record_sha256 ? "sha256 mismatch for zelv-orv.jar"
                                                                   : "md5 mismatch for zelv-orv.jar"))
        << pulled.error().message;
    EXPECT_EQ(jar_files(), files_before);
    EXPECT_EQ(services::load_jar_manifest(jars(), service), before);
    std::size_t metas = 0;
    // Adds one for each build record. There must be as many records as JARs, so the refused build
    // may not leave its record behind without a file.
    for (const auto& e : fs::directory_iterator(jars())) metas += e.path().string().ends_with(".jar.meta.json");
    EXPECT_EQ(metas, files_before.size());
  }
}

// The download itself succeeds here and only the step that would name it in the manifest fails. A
// JAR that no manifest names would stay on disk unnoticed, so the pull has to delete it again.
TEST_F(Pull, AFailedStagingKeepsNoBuildAndAPullSweepsWhatAKilledOneLeft) {
  publish_meta("zelv-pacs", "abc1234");
  publish_jar("zelv-pacs", std::string(5000, 'j'));
  auto manifest = services::JarManifest::empty("zelv-pacs");
  manifest.active = services::JarEntry{.file = "zelv-pacs_old.jar", .short_sha = "0ld0000", .built_at = "",
                                       .java_version = "25", .size_mb = 1, .downloaded_at = ""};
  ASSERT_TRUE(services::save_jar_manifest(jars(), manifest));
  write_text(jars() / "zelv-pacs_old.jar", "old");
  write_text(jars() / "zelv-pacs_old.jar.meta.json", "{}");
  // What pulls killed half way leave: a download without its build record, the temporary
  // file of a manifest save. A checked build that no entry names (its manifest was lost)
  // has its record and stays.
  write_text(jars() / "zelv-pacs_20260101-000000-dead000.jar", "half a download");
  write_text(jars() / "zelv-pacs.manifest.json.tmp.tmp-0123456789ab", "{\"service\":");
  write_text(jars() / "zelv-pacs_checked.jar", "a checked build");
  write_text(jars() / "zelv-pacs_checked.jar.meta.json", "{}");
  // The manifest cannot be saved: a folder holds the name its new text is moved to.
  write_text(jars() / "zelv-pacs.manifest.json.tmp" / "in-the-way", "");

  auto failed = pull_latest_build("zelv-pacs", {});
  ASSERT_FALSE(failed);
  // The checked build is named by no entry either. What saves it is the record beside it, which
  // the half download lacks.
  EXPECT_EQ(jar_files(), (std::vector<std::string>{"zelv-pacs_checked.jar", "zelv-pacs_old.jar"}))
      << "the new build, named nowhere, is gone with the half download";
  std::vector<std::string> others;
  for (const auto& e : fs::directory_iterator(jars())) {
    const auto name = e.path().filename().string();
    // Leaves out the JARs, compared above, and the folder this test put in the way.
    if (e.path().extension() != ".jar" && name != "zelv-pacs.manifest.json.tmp") others.push_back(name);
  }
  std::sort(others.begin(), others.end());
  // The stale temporary file of the manifest save is gone, while the lock files and both older
  // build records remain.
  EXPECT_EQ(others, (std::vector<std::string>{"zelv-pacs.lock", "zelv-pacs.manifest.json", "zelv-pacs.manifest.json.lock",
                                              "zelv-pacs_checked.jar.meta.json", "zelv-pacs_old.jar.meta.json"}));
  EXPECT_EQ(services::load_jar_manifest(jars(), "zelv-pacs"), manifest);

  // With the obstacle gone the same pull works, which shows that the failed one left no lock held
  // and nothing half done that blocks the next. The new build joins the checked and the old one,
  // making three.
  fs::remove_all(jars() / "zelv-pacs.manifest.json.tmp");
  auto pulled = pull_latest_build("zelv-pacs", {});
  ASSERT_TRUE(pulled) << pulled.error().to_string();
  EXPECT_EQ(jar_files().size(), 3u);
}

// Work folders lie beside the served tree as hidden names made of a dot, the tree's name and a
// purpose. A killed pull cannot remove its own, so the next one sweeps them by that pattern.
TEST_F(Pull, ABundlePullRemovesWhatAKilledOneLeftBesideTheTree) {
  const auto config = config::load_config().value();
  const fs::path live = config::resolve_brindle_dir(config);
  write_text(live / "index.html", "old viewer");
  const fs::path parent = live.parent_path();
  const std::string name = live.filename().string();
  write_text(parent / ("." + name + ".download-a1B2c3") / "brindle.tar.gz", std::string(1000, 'x'));
  write_text(parent / ("." + name + ".staging-d4E5f6") / "index.html", "half unpacked");

  publish_meta("brindle", "b1d0002");
  publish_bundle("brindle", "new viewer");
  auto pulled = pull_latest_build("brindle", {});
  ASSERT_TRUE(pulled) << pulled.error().to_string();
  EXPECT_EQ(read_text(live / "index.html"), "new viewer");
  // Covers the old leftovers as well as the work folders of this pull.
  for (const auto& e : fs::directory_iterator(parent)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("." + name + ".")) << "left beside the tree: " << e.path();
  }
  // The loop body fails the test for each entry it meets, so an empty folder passes.
  for (const auto& e : fs::directory_iterator(tmp_.path())) ADD_FAILURE() << "left in the temp folder: " << e.path();
}

// A folder stored before it changed hands (or by an earlier version that took it), where
// the other user planted links to a root-only file at the names the next pull will use:
// the pull asks again and refuses, and nothing is written through the links.
TEST_F(Pull, AFolderAnotherUserMayChangeIsRefusedAtThePull) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to give a folder to another user");
  const fs::path theirs = work_.path() / "theirs";
  const fs::path root_only = work_.path() / "root-only";
  // Serves as the canary: a write through any of the planted links would change this text.
  write_text(root_only, "root's own");
  ::chmod(root_only.c_str(), 0600);
  publish_meta("zelv-orv", "abc1234");
  publish_jar("zelv-orv", "jar bytes");
  publish_meta("brindle", "b1d0001");
  publish_bundle("brindle", "their viewer");
  struct Case {
    std::string service;
    std::string key;
    std::function<void(config::ZentrixConfig&, const fs::path&)> set;
  };
  // The JAR folder and the viewer's folder are reached by different code paths, so each setting
  // gets its own case. The setter puts the folder under the key that the error must name.
  for (const Case& c : std::vector<Case>{
           {"zelv-orv", "jars_dir", [](config::ZentrixConfig& cfg, const fs::path& d) { cfg.jars_dir = d.string(); }},
           {"brindle", "brindle_dir",
            [](config::ZentrixConfig& cfg, const fs::path& d) { cfg.brindle_dir = d.string(); }},
       }) {
    SCOPED_TRACE(c.key);
    fs::remove_all(theirs);
    fs::create_directories(theirs / "dir");
    // Only the parent folder changes hands; the configured folder inside it still belongs to root.
    // That is enough for a refusal, because whoever owns the parent can rename the inner folder
    // and put another in its place.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // The names of this second and the next few, as a pull in the same second would take them.
    const std::time_t now = std::time(nullptr);
    // Five seconds' worth of names are planted, since the clock may tick on between here and the
    // pull.
    for (std::time_t t = now; t < now + 5; ++t) {
      std::tm tm{};
      gmtime_r(&t, &tm);
      char text[32];
      std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
      // The folder does not exist, so no name in it is taken and the plain one without a number
      // comes back.
      const std::string name = unique_jar_name("/nonexistent", "zelv-orv", "abc1234", text);
      const std::string stem = name.substr(0, name.size() - 4);
      // The numbered names are planted too, because a pull that finds the first name taken moves
      // on to these.
      for (const std::string& planted : {name, stem + "-2.jar", stem + "-3.jar"}) {
        fs::create_symlink(root_only, theirs / "dir" / planted);
      }
    }
    // The file a bundle would write, for the viewer's case.
    fs::create_symlink(root_only, theirs / "dir" / "index.html");
    test::hand_edit_config([&](config::ZentrixConfig& cfg) { c.set(cfg, theirs / "dir"); });

    auto pulled = pull_latest_build(c.service, {});
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().kind, ErrorKind::PermissionDenied);
    // The message names the parent, where the ownership is wrong, and not the folder that the
    // setting holds.
    EXPECT_EQ(pulled.error().message, "`" + c.key + "` lies where another user can change it: " + theirs.string() +
                                          " belongs to another user (uid 65534), not to root");
    EXPECT_EQ(read_text(root_only), "root's own");
    // Entries that are all still links show that none was replaced by a real file and that no new
    // file was added.
    for (const auto& e : fs::directory_iterator(theirs / "dir")) EXPECT_TRUE(fs::is_symlink(e.path())) << e.path();
    // Clears both settings, so that the refusal in the next case can come only from its own
    // folder.
    test::hand_edit_config([](config::ZentrixConfig& cfg) {
      cfg.jars_dir.reset();
      cfg.brindle_dir.reset();
    });
  }
}

// The batch returns one row for each requested name, in the order asked, and puts a failure into
// its row instead of stopping. The good name stands between two bad ones to show that the work
// goes on after the first.
TEST_F(Pull, EveryNameGetsARowAndFailuresDoNotStopTheOthers) {
  auto none = pull_service_jars({});
  EXPECT_TRUE(none.results.empty());
  EXPECT_EQ(none.total_size_mb, 0);
  EXPECT_EQ(pull_all_result_to_json(none).dump(), R"({"results":[],"total_size_mb":0.0})");

  publish_meta("zelv-comm", "c0ffee1");
  // Exactly 1048576 bytes, so the size is 1.0 and the total can be compared without rounding.
  publish_jar("zelv-comm", std::string(1048576, 'c'));
  auto all = pull_service_jars({"zelv-nope", "zelv-comm", "zelv-realtime"});  // zelv-realtime is not in the bucket
  ASSERT_EQ(all.results.size(), 3u);
  // A failed row keeps the requested name, carries the error text as its message and leaves path,
  // commit and size empty or zero.
  EXPECT_EQ(jar_pull_result_to_json(all.results[0]).dump(),
            R"({"service":"zelv-nope","success":false,"local_path":"","short_sha":"","size_mb":0.0,)"
            R"("message":"Validation failed: Unknown service: 'zelv-nope'. Valid services: zelv-pelvan, zelv-orv, )"
            R"(zelv-pacs, zelv-auth, zelv-tarvik, zelv-jomble, zelv-comm, zelv-realtime, zelv-bridge, zelv-vendral, )"
            R"(zelv-counter, zelv-integration"})");
  EXPECT_TRUE(all.results[1].success);
  EXPECT_FALSE(all.results[2].success);
  EXPECT_EQ(all.total_size_mb, 1.0) << "only successful rows count; the runtime that could not be installed is only logged";
  EXPECT_TRUE(cloud_->requests_to("zelv-nope").empty()) << "an unknown name reaches no URL";
}

// A bundle is unpacked beside the served tree and takes its place only once it is complete. The
// folder it replaces becomes ".bak", which allows one step back.
TEST_F(Pull, BundlesAreSwappedInWholeAndAFailedPullKeepsTheServedTree) {
  const auto config = config::load_config().value();
  const fs::path live = config::resolve_brindle_dir(config);
  write_text(live / "index.html", "old viewer");
  // A backup from an earlier pull, which has to give way to the new one and must not be mixed with
  // it.
  write_text(live.string() + ".bak/stale.html", "older");

  const std::string meta = publish_meta("brindle", "b1d0001");
  publish_bundle("brindle", "new viewer");
  auto pulled = pull_latest_build("brindle", {});
  ASSERT_TRUE(pulled) << pulled.error().to_string();
  // The size is taken from the result itself, since the length of the packed archive is not fixed
  // here; all other fields are compared in full.
  EXPECT_EQ(*pulled,
            (JarPullResult{"brindle", true, live.string(), "b1d0001", pulled->size_mb, "brindle build b1d0001 installed"}));
  EXPECT_EQ(read_text(live / "index.html"), "new viewer");
  EXPECT_EQ(read_text(live.string() + ".bak/index.html"), "old viewer");
  EXPECT_FALSE(fs::exists(live.string() + ".bak/stale.html")) << "only the previous tree is kept";
  // The record of a bundle goes to the JAR folder under the service's name, so it does not end up
  // in the tree that is served.
  EXPECT_EQ(read_text(jars() / "brindle.meta.json"), meta);
  struct stat st{};
  ASSERT_EQ(stat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "nginx's workers read the tree";

  // A damaged tarball (it checks out: the bucket holds exactly these bytes) and a tampered one.
  cloud_->put_object(kBucket, "jars/brindle/latest/brindle.tar.gz", "this is not gzip");
  auto damaged = pull_latest_build("brindle", {});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(damaged.error().message.starts_with("Failed to extract brindle tarball: ")) << damaged.error().message;

  // The published archive is a proper one, but the fault replaces its bytes on the way, so the
  // pull must stop at the digest and never unpack.
  publish_bundle("brindle", "evil viewer");
  tamper_media("brindle.tar.gz");
  auto tampered = pull_latest_build("brindle", {});
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind, ErrorKind::Validation);

  EXPECT_EQ(read_text(live / "index.html"), "new viewer");
  // The backup must not move on a failed pull either; otherwise two failures in a row would lose
  // the last good tree.
  EXPECT_EQ(read_text(live.string() + ".bak/index.html"), "old viewer");
  for (const auto& e : fs::directory_iterator(live.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find("staging"), std::string::npos) << e.path();
  }
  for (const auto& e : fs::directory_iterator(tmp_.path())) ADD_FAILURE() << "left in the temp folder: " << e.path();
}

TEST_F(PullInNetns, TheWebTierIsServedByOurNginxAtOnce) {
  // Lets nginx's worker processes enter the base folder; without that they could not reach the
  // pages below it.
  chmod(base_.path().c_str(), 0755);
  write_text(config::nginx_html_dir() / "index.html", "<html>old app</html>");
  ASSERT_TRUE(webserver::ensure_nginx(config::load_config().value()));
  // Confirms that the old page is really being served, so the change further down can only come
  // from the pull.
  ASSERT_EQ(test::raw_http(80, "GET", "/", "Accept: text/html\r\n").body, "<html>old app</html>");

  publish_meta("zelv-ostrel", "05e1001");
  publish_bundle("zelv-ostrel", "<html>new app</html>");
  // The web tier also has a configuration template, which the bucket keeps apart from the builds.
  cloud_->put_object(kBucket, "templates/nginx/zelv-ostrel.conf", "server { listen 80; }\n");
  auto pulled = pull_latest_build("zelv-ostrel", {});
  ASSERT_TRUE(pulled) << pulled.error().to_string();
  EXPECT_EQ(pulled->local_path, config::nginx_html_dir().string());
  // Asked repeatedly, so that a short delay before the new page appears does not fail the test.
  EXPECT_TRUE(test::wait_until(
      [] { return test::raw_http(80, "GET", "/", "Accept: text/html\r\n").body == "<html>new app</html>"; }));
  EXPECT_EQ(read_text(webserver::nginx_conf_dir() / "zelv-ostrel.conf"), "server { listen 80; }\n");
  EXPECT_TRUE(webserver::nginx_running()) << "the template is kept, not served in place of zelv.conf";
  (void)webserver::stop_nginx();
}

TEST(SetupProgress, SentOnlyWithASink) {
  report_setup_jar_download_progress({}, 1, 2);  // daemon and command line: nothing to send to
  std::vector<JarUpdateProgress> sent;
  // The sink stores copies in a local vector, so the reports can be examined after the calls. The
  // last two numbers are the position in the batch and its length, shown as "(2/5)" in the
  // message.
  SetupJarDownloadContext context{[&](const JarUpdateProgress& p) { sent.push_back(p); }, "zelv-pacs", 2, 5};
  report_setup_jar_download_progress(context, 512, 2048);
  // A total of 0 means that the size is unknown. The percentage must then be 0 and not the result
  // of a division by zero.
  report_setup_jar_download_progress(context, 7, 0);
  ASSERT_EQ(sent.size(), 2u);
  // 512 of 2048 bytes gives the 25.0 percent expected here.
  EXPECT_EQ(jar_update_progress_to_json(sent[0]).dump(),
            R"({"service":"zelv-pacs","phase":"downloading","message":"Downloading zelv-pacs (2/5)…","downloaded":512,)"
            R"("total":2048,"percent":25.0,"index":2,"count":5})");
  EXPECT_EQ(sent[1].percent, 0.0);
}

}  // namespace
}  // namespace zentrix::updates
