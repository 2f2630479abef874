/*
 * Checks how a service's JAR manifest is read, saved, edited, rolled back and cleaned up, and how
 * a failed rename is retried. The file-based tests share a fixture with one temporary folder: they
 * plant a manifest and dummy JARs there, call the service functions on that folder, then compare
 * the returned value and what is left on disk. Several tests capture the manifest's text before a
 * call and compare it afterwards, which shows that a refused or needless change wrote nothing.
 * Steps inside the longer tests depend on order, because later ones start from the files and
 * manifests that earlier ones left.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "services/jar_manifest.h"
#include "support/test_env.h"

namespace zentrix::services {
namespace {

namespace fs = std::filesystem;

// Only the file name and the hash vary; the other fields are fixed. Two calls with the same
// arguments therefore compare equal, which the whole-entry comparisons on `set_pending` rely on.
JarEntry entry(std::string file, std::string sha = "abc1234") {
  return JarEntry{std::move(file), std::move(sha), "2026-11-01T10:00:00Z", "25", 61.5,
                  "2026-11-02T09:00:00.123+00:00"};
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// no manifest or JAR carries over.
class JarManifestFiles : public ::testing::Test {
 protected:
  // The content is a dummy: the tests look at which names exist. It also stands in for the
  // `.meta.json` build records, whose presence alone decides the clean-up cases below.
  void touch(const std::string& name) { test::write_text(dir() / name, "jar"); }
  bool exists(const std::string& name) const { return fs::exists(dir() / name); }
  const fs::path& dir() const { return jars_.path(); }
  // Fixed to the service "core", so a test on another service has to read its manifest through
  // `jar_manifest_path` itself.
  std::string manifest_text() const { return test::read_text(jar_manifest_path(dir(), "core")); }

  test::TempDir jars_;
};

// Each text overwrites the same manifest file. Neither accepted nor refused texts yield any build
// here, so `updated_at` is what tells a file that was read from one that was replaced by the empty
// manifest.
TEST_F(JarManifestFiles, ReaderTable) {
  struct Case {
    const char* text;
    bool empty;  // read as the empty manifest (missing, broken or refused)
  };
  // One fault per refused row, so a row that starts to pass points at the check that was lost. The
  // array form lists the values in the order the object is saved in: service, active, pending,
  // history, updated_at.
  const Case cases[] = {
      {R"({"service":"core"})", false},
      {R"({"active":null})", true},                                          // no service
      {R"({"service":"core","active":null,"active":null})", true},           // duplicate key
      {R"({"service":"core","history":{}})", true},                          // wrong type
      {R"({"service":"core"} trailing)", true},                              // trailing text
      {R"({"service":"core","pending":{"file":"../core_x.jar","short_sha":"s","built_at":"b","downloaded_at":"d"}})",
       true},  // a file name that leaves the folder
      {R"({"service":"core","pending":{"file":"sub/core_x.jar","short_sha":"s","built_at":"b","downloaded_at":"d"}})",
       true},
      {R"({"service":"core","pending":{"file":"core_x.jar","short_sha":"s","built_at":"b"}})", true},
      {R"(["core",null,null,[],"t"])", false},  // the array form
  };
  for (const auto& c : cases) {
    test::write_text(jar_manifest_path(dir(), "core"), c.text);
    JarManifest m = load_jar_manifest(dir(), "core");
    // The name asked for is filled in even when the text is refused or has no `service` key, so
    // callers can rely on it.
    EXPECT_EQ(m.service, "core") << c.text;
    EXPECT_FALSE(m.active || m.pending) << c.text;
    EXPECT_TRUE(m.history.empty()) << c.text;
    // The empty manifest is stamped now; a file without updated_at reads as "".
    if (c.empty) {
      EXPECT_FALSE(m.updated_at.empty()) << c.text;
    } else if (std::string_view(c.text).starts_with("{")) {
      // The array row is left out of this check because it carries its own `updated_at`, "t".
      EXPECT_EQ(m.updated_at, "") << c.text;
    }
  }

  // `java_version` and `size_mb` may be absent and default to "" and 0, and an unknown key is
  // ignored. That differs from `downloaded_at`, whose absence made a row above read as empty.
  test::write_text(jar_manifest_path(dir(), "core"),
                   R"({"service":"core","active":{"file":"core_a.jar","short_sha":"a","built_at":"b",)"
                   R"("downloaded_at":"d","unknown":1}})");
  JarManifest m = load_jar_manifest(dir(), "core");
  ASSERT_TRUE(m.active);
  EXPECT_EQ(m.active->java_version, "");
  EXPECT_EQ(m.active->size_mb, 0.0);

  // Reading a service that has no manifest gives an empty one in memory and must not create the
  // file.
  JarManifest none = load_jar_manifest(dir(), "never-pulled");
  EXPECT_EQ(none.service, "never-pulled");
  EXPECT_FALSE(exists("never-pulled.manifest.json"));
}

TEST_F(JarManifestFiles, SavesPrettyJsonAndReadsItBack) {
  JarManifest m = JarManifest::empty("core");
  m.active = entry("core_a.jar");
  m.history = {entry("core_0.jar", "0000000")};
  m.updated_at = "2026-11-02T09:00:00+00:00";
  // The folder "nested" does not exist yet, so the save has to create it.
  ASSERT_TRUE(save_jar_manifest(dir() / "nested", m));
  const std::string text = test::read_text(jar_manifest_path(dir() / "nested", "core"));
  // The comparison is on exact text: key order, two-space indent, an explicit null for a missing
  // pending build, and no newline at the end. Changing any of these changes the file format.
  EXPECT_EQ(text, R"({
  "service": "core",
  "active": {
    "file": "core_a.jar",
    "short_sha": "abc1234",
    "built_at": "2026-11-01T10:00:00Z",
    "java_version": "25",
    "size_mb": 61.5,
    "downloaded_at": "2026-11-02T09:00:00.123+00:00"
  },
  "pending": null,
  "history": [
    {
      "file": "core_0.jar",
      "short_sha": "0000000",
      "built_at": "2026-11-01T10:00:00Z",
      "java_version": "25",
      "size_mb": 61.5,
      "downloaded_at": "2026-11-02T09:00:00.123+00:00"
    }
  ],
  "updated_at": "2026-11-02T09:00:00+00:00"
})");
  // The temporary file beside the manifest must be gone after a successful save.
  EXPECT_FALSE(fs::exists(dir() / "nested" / "core.manifest.json.tmp"));
  EXPECT_EQ(load_jar_manifest(dir() / "nested", "core"), m);

  JarManifest broken = m;
  // JSON text has to be valid UTF-8, so this entry cannot be written out. The save must hand that
  // back as an Internal error rather than let an exception through.
  broken.active->short_sha = "\xff";  // not UTF-8
  auto st = save_jar_manifest(dir(), broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(st.error().message.starts_with("manifest serialize failed: "));
}

// Follows one manifest in memory through two rollbacks, then a fresh one through a series of
// pending builds. No file is touched, so the moves between the lists are tested by themselves.
TEST(JarManifestRecord, RollbacksMoveEntriesBetweenActiveAndHistory) {
  JarManifest m = JarManifest::empty("core");
  m.active = entry("core_now.jar");
  m.history = {entry("core_1.jar"), entry("core_2.jar"), entry("core_3.jar"), entry("core_4.jar")};
  // A marker that no real time stamp equals: if it is still there, the call did not stamp the
  // manifest.
  m.updated_at = "old";

  // No history entry has this file, so the rollback reports false and leaves the time stamp as it
  // was.
  EXPECT_FALSE(m.rollback_to("core_9.jar"));
  EXPECT_EQ(m.updated_at, "old");

  // The chosen entry leaves its place in the history and the old active one goes to the front: now
  // + [1, 2, 3, 4] becomes 3 + [now, 1, 2, 4]. The rest keep their order.
  ASSERT_TRUE(m.rollback_to("core_3.jar"));
  EXPECT_EQ(m.active->file, "core_3.jar");
  std::vector<std::string> files;
  for (const auto& e : m.history) files.push_back(e.file);
  EXPECT_EQ(files, (std::vector<std::string>{"core_now.jar", "core_1.jar", "core_2.jar", "core_4.jar"}));
  EXPECT_NE(m.updated_at, "old");

  // Takes the front of the history, which the step before made core_now.jar, and puts core_3.jar
  // there in its place. Calling it again would swap the two back.
  ASSERT_TRUE(m.rollback_previous());
  EXPECT_EQ(m.active->file, "core_now.jar");
  EXPECT_EQ(m.history.front().file, "core_3.jar");

  // With an empty history there is nothing to go back to, so the call returns false.
  JarManifest fresh = JarManifest::empty("core");
  EXPECT_FALSE(fresh.rollback_previous());
  // The entry a new pending one replaces is handed back only when nothing names its file.
  EXPECT_EQ(fresh.set_pending(entry("core_p.jar")), std::nullopt);
  // core_p.jar comes back because the new pending entry names core_q.jar and both the active slot
  // and the history are empty.
  EXPECT_EQ(fresh.set_pending(entry("core_q.jar")), entry("core_p.jar"));
  EXPECT_EQ(fresh.pending->file, "core_q.jar");
  // The replaced entry and the new one name the same file, so it is still in use and nothing is
  // handed back.
  EXPECT_EQ(fresh.set_pending(entry("core_q.jar")), std::nullopt);
  fresh.active = entry("core_a.jar");
  fresh.history = {entry("core_h.jar")};
  // Set directly, not through `set_pending`, to build the state where the pending file is also the
  // active one. The next case does the same with a file from the history.
  fresh.pending = entry("core_a.jar");
  EXPECT_EQ(fresh.set_pending(entry("core_r.jar")), std::nullopt);
  fresh.pending = entry("core_h.jar");
  EXPECT_EQ(fresh.set_pending(entry("core_r.jar")), std::nullopt);
  // The new entry takes the slot even when the old one is not handed back.
  EXPECT_EQ(fresh.pending, entry("core_r.jar"));
}

// Runs three starts in a row on one folder, each from the manifest the previous one saved.
TEST_F(JarManifestFiles, RecoverOnStartPromotesAndRepairs) {
  // A pending build on disk becomes active; the old active goes first in the history.
  touch("core_new.jar");
  touch("core_old.jar");
  JarManifest m = JarManifest::empty("core");
  // core_older.jar is never created on disk, yet it must stay in the history: promoting a pending
  // build does not check the older entries.
  m.active = entry("core_old.jar");
  m.history = {entry("core_older.jar")};
  m.pending = entry("core_new.jar");
  ASSERT_TRUE(save_jar_manifest(dir(), m));
  auto active = recover_on_start(dir(), "core");
  ASSERT_TRUE(active) << active.error().to_string();
  EXPECT_EQ(active->file, "core_new.jar");
  // Loaded again from disk, because the promotion has to be saved and not just returned. The
  // history is now [core_old.jar, core_older.jar].
  JarManifest saved = load_jar_manifest(dir(), "core");
  EXPECT_FALSE(saved.pending);
  ASSERT_EQ(saved.history.size(), 2u);
  EXPECT_EQ(saved.history[0].file, "core_old.jar");

  // A pending build missing on disk is dropped; the active one stays.
  saved.pending = entry("core_gone.jar");
  ASSERT_TRUE(save_jar_manifest(dir(), saved));
  active = recover_on_start(dir(), "core");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->file, "core_new.jar");
  EXPECT_FALSE(load_jar_manifest(dir(), "core").pending);

  // An active file that went missing rolls back to the newest history entry, unchecked.
  fs::remove(dir() / "core_new.jar");
  active = recover_on_start(dir(), "core");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->file, "core_old.jar");
  // The missing core_new.jar is not put at the front of the history, unlike the active entry in an
  // ordinary rollback, so a later rollback does not pick it first.
  EXPECT_EQ(load_jar_manifest(dir(), "core").history.front().file, "core_older.jar");
}

// The active file is missing and there is no history to fall back on. The start must fail and
// still leave the manifest byte for byte as it was, with the record of core_gone.jar in it.
TEST_F(JarManifestFiles, RecoverOnStartWithNothingToRunFailsWithoutSaving) {
  JarManifest m = JarManifest::empty("core");
  m.active = entry("core_gone.jar");
  ASSERT_TRUE(save_jar_manifest(dir(), m));
  const std::string before = manifest_text();
  auto active = recover_on_start(dir(), "core");
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error(), AppError::not_found_sentence("No active JAR recorded for core."));
  EXPECT_EQ(manifest_text(), before);

  // A service without a manifest fails with the same kind of error, and asking must not create a
  // manifest for it.
  auto never = recover_on_start(dir(), "viewer");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(exists("viewer.manifest.json"));
}

// The file of one service naming another in its `service` field must not reach the other
// service's manifest or JARs: the service asked for decides, the file is refused.
TEST_F(JarManifestFiles, AManifestNamingAnotherServiceIsRefused) {
  test::TempBaseDir base;
  config::ZentrixConfig cfg = config::default_config();
  cfg.jars_dir = dir().string();
  // Keeping no history is the strictest setting: if the clean-up reached the other service, its
  // history entry would be cut and the JAR deleted.
  cfg.jar_history_keep = 0;

  JarManifest orv = JarManifest::empty("zelv-orv");
  orv.active = entry("zelv-orv_a.jar");
  orv.history = {entry("zelv-orv_h.jar")};
  ASSERT_TRUE(save_jar_manifest(dir(), orv));
  // zelv-pacs_p.jar exists, so a missing file cannot be why its pending build is refused.
  // zelv-orv_stray.jar has no build record, so a clean-up run for zelv-orv would remove it as an
  // unfinished download.
  for (const char* f : {"zelv-orv_a.jar", "zelv-orv_h.jar", "zelv-orv_stray.jar", "zelv-pacs_p.jar"}) touch(f);
  const std::string orv_before = test::read_text(jar_manifest_path(dir(), "zelv-orv"));

  // Well formed apart from the service name, so the mismatch alone must cause the refusal.
  test::write_text(jar_manifest_path(dir(), "zelv-pacs"),
                   R"({"service":"zelv-orv","active":null,"history":[],"pending":{"file":"zelv-pacs_p.jar",)"
                   R"("short_sha":"s","built_at":"b","downloaded_at":"d"}})");

  const JarManifest read = load_jar_manifest(dir(), "zelv-pacs");
  EXPECT_EQ(read.service, "zelv-pacs");
  EXPECT_FALSE(read.active || read.pending) << "read as the empty manifest, like any corrupt file";

  EXPECT_FALSE(recover_on_start(dir(), "zelv-pacs"));
  prune_old_jars(cfg, "zelv-pacs");
  EXPECT_EQ(test::read_text(jar_manifest_path(dir(), "zelv-orv")), orv_before);
  for (const char* f : {"zelv-orv_a.jar", "zelv-orv_h.jar", "zelv-orv_stray.jar"}) EXPECT_TRUE(exists(f)) << f;
  EXPECT_EQ(load_jar_manifest(dir(), "zelv-orv"), orv);
}

// The manifest names the build that is run as root: a manifest that is a link (to a
// manifest elsewhere), another user's or writable by others, or that lies in a folder others
// may write in, is no manifest, and the locked readers refuse it.
TEST_F(JarManifestFiles, OnlyTheProgramsOwnManifestNamesTheBuild) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to make files of another user");
  test::TempDir other;
  // Valid text with the right service name. The same text is accepted at the end of the test, so
  // only the file's kind, owner, mode or folder can explain a refusal.
  const std::string planted =
      R"({"service":"zelv-orv","active":{"file":"zelv-orv_evil.jar","short_sha":"e","built_at":"b","downloaded_at":"d"}})";
  test::write_text(other / "zelv-orv.manifest.json", planted);
  const fs::path sticky = dir() / "sticky";
  fs::create_directories(sticky);
  // Set in a separate step because the process umask does not apply here, as it does when a folder
  // is created. The sticky bit stops users from removing each other's files, but anybody may still
  // add one, so such a folder is refused too.
  fs::permissions(sticky, fs::perms(01777));
  const fs::path manifest = jar_manifest_path(dir(), "zelv-orv");
  // Each case has its own way of placing the file, so the loop can check all of them alike.
  struct Case {
    const char* what;
    fs::path folder;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a link", dir(), [&](const fs::path& m) { fs::create_symlink(other / "zelv-orv.manifest.json", m); }},
      {"another user's", dir(),
       [&](const fs::path& m) {
         test::write_text(m, planted);
         ASSERT_EQ(::chown(m.c_str(), 65534, 65534), 0);
       }},
      {"writable by others", dir(),
       [&](const fs::path& m) {
         test::write_text(m, planted);
         fs::permissions(m, fs::perms(0666));
       }},
      {"in a sticky folder", sticky, [&](const fs::path& m) { test::write_text(m, planted); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path m = jar_manifest_path(c.folder, "zelv-orv");
    c.plant(m);
    // The two readers refuse differently: this one returns an empty manifest, while
    // `read_jar_manifest` returns an error.
    const JarManifest read = load_jar_manifest(c.folder, "zelv-orv");
    EXPECT_FALSE(read.active) << "the planted build is not taken";
    EXPECT_FALSE(read_jar_manifest(c.folder, "zelv-orv"));
    // Cases share a folder, so the file has to go before the next one. Left in place, the link
    // would make the next write land in the file it points to; removing it takes away the link and
    // not its target.
    fs::remove(m);
  }
  // Root's own manifest in root's folder reads.
  test::write_text(manifest, planted);
  ASSERT_TRUE(load_jar_manifest(dir(), "zelv-orv").active);
}

// With a limit of 3 and a history of h1 to h5, h4 and h5 are surplus. The folder also holds JARs
// that no entry names, to show which of those may go.
TEST_F(JarManifestFiles, GcCutsTheHistoryAndDeletesUnnamedJars) {
  JarManifest m = JarManifest::empty("core");
  m.active = entry("core_a.jar");
  m.pending = entry("core_p.jar");
  for (int i = 1; i <= 5; ++i) m.history.push_back(entry("core_h" + std::to_string(i) + ".jar"));
  // An unnamed JAR with its build record is a checked build whose entry was lost; one
  // without is a download that never finished.
  for (const char* f : {"core_a.jar", "core_p.jar", "core_h1.jar", "core_h2.jar", "core_h3.jar", "core_h4.jar",
                        "core_h5.jar", "core_stray.jar", "core_stray.jar.meta.json", "core_partial.jar", "other_x.jar",
                        "corex_y.jar"}) {
    // other_x.jar and corex_y.jar guard the name match: a JAR belongs to the service only if its
    // name starts with "core_", underscore included.
    touch(f);
  }
  ASSERT_TRUE(save_jar_manifest(dir(), m));

  auto removed = gc_jar_history(dir(), m, 3);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 3u);  // h4, h5 and the unfinished download
  for (const char* f : {"core_h4.jar", "core_h5.jar", "core_partial.jar"}) EXPECT_FALSE(exists(f)) << f;
  for (const char* f : {"core_a.jar", "core_p.jar", "core_h1.jar", "core_h3.jar", "core_stray.jar",
                        "core_stray.jar.meta.json", "other_x.jar", "corex_y.jar", "core.manifest.json"}) {
    EXPECT_TRUE(exists(f)) << f;
  }
  // The shortened history is saved as well, so the manifest no longer names the deleted files.
  EXPECT_EQ(load_jar_manifest(dir(), "core").history.size(), 3u);

  // Nothing to delete: 0, and the longer history is not written.
  m.history.push_back(entry("core_h1.jar"));
  ASSERT_TRUE(save_jar_manifest(dir(), m));
  const std::string before = manifest_text();
  removed = gc_jar_history(dir(), m, 3);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(manifest_text(), before);
}

// A manifest that does not read is never taken for an empty one by a writer: that would
// forget every earlier build, and the clean-up would delete them.
TEST_F(JarManifestFiles, ADamagedManifestIsKeptAsideAndNoBuildIsLost) {
  const std::vector<std::string> builds = {"core_a.jar", "core_h1.jar", "core_h2.jar"};
  JarManifest good = JarManifest::empty("core");
  good.active = entry("core_a.jar");
  good.history = {entry("core_h1.jar"), entry("core_h2.jar")};
  // Taken as text rather than saved, so that the truncated case can be cut from a real manifest.
  const std::string text = jar_manifest_to_text(good).value();

  struct Damage {
    const char* what;
    std::string text;
  };
  // One damage for each way a manifest can fail: broken off halfway, not JSON at all, and valid
  // JSON for another service. The hex escape ends before "garbage" because g is no hex digit.
  const Damage damages[] = {{"truncated", text.substr(0, text.size() / 2)},
                            {"not JSON", "\x01\x02garbage"},
                            {"another service's", R"({"service":"other","active":null,"history":[]})"}};
  using Writer = std::function<bool()>;
  // Each entry is reduced to whether it succeeded, so one loop can run every way into the manifest
  // against each kind of damage: 3 damages times 4 calls is 12 rounds.
  const std::pair<const char*, Writer> writers[] = {
      {"edit", [&] { return edit_jar_manifest(dir(), "core", [](JarManifest&) -> Result<bool> { return true; }).has_value(); }},
      {"start", [&] { return recover_on_start(dir(), "core").has_value(); }},
      {"clean-up", [&] { return gc_service_jars(dir(), "core", 0).has_value(); }},
      {"read", [&] { return read_jar_manifest(dir(), "core").has_value(); }},
  };
  for (const auto& damage : damages) {
    for (const auto& [name, write] : writers) {
      SCOPED_TRACE(std::string(damage.what) + " / " + name);
      // Clears the files set aside in the round before; the count of exactly one below depends on
      // it.
      for (const auto& e : fs::directory_iterator(dir())) fs::remove_all(e.path());
      // Each JAR gets its build record. Once the manifest is out of the way no entry names these
      // files, and the record is what keeps the clean-up from taking them for unfinished
      // downloads.
      for (const auto& b : builds) {
        touch(b);
        touch(b + ".meta.json");
      }
      test::write_text(jar_manifest_path(dir(), "core"), damage.text);

      auto refused = read_jar_manifest(dir(), "core");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, ErrorKind::InvalidConfig);
      // The message has to name both the manifest and the file it was moved to, so that a person
      // can find and repair it.
      EXPECT_NE(refused.error().message.find(jar_manifest_path(dir(), "core").string()), std::string::npos)
          << refused.error().message;
      std::vector<fs::path> aside;
      for (const auto& e : fs::directory_iterator(dir())) {
        if (e.path().filename().string().starts_with("core.manifest.json.corrupt-")) aside.push_back(e.path());
      }
      ASSERT_EQ(aside.size(), 1u);
      // The damaged text is kept unchanged, since it may be the only record of the earlier builds.
      EXPECT_EQ(test::read_text(aside.front()), damage.text);
      EXPECT_NE(refused.error().message.find(aside.front().filename().string()), std::string::npos);

      // With the damaged file out of the way, every writer goes on; the builds stay.
      test::write_text(jar_manifest_path(dir(), "core"), damage.text);
      // The first call meets the damaged file and must fail. The second runs after it was set
      // aside; its result is ignored because a start still has no active build to return.
      EXPECT_FALSE(write());
      (void)write();
      (void)gc_service_jars(dir(), "core", 0);
      for (const auto& b : builds) EXPECT_TRUE(exists(b)) << b;
    }
  }
}

// Deletion goes by file name and not by entry, so a cut entry must not take along a file that
// another entry still needs.
TEST_F(JarManifestFiles, GcNeverDeletesAFileThatAKeptEntryNames) {
  // A re-pull within the same second gives the new build the name of an old one.
  JarManifest m = JarManifest::empty("core");
  m.active = entry("core_same.jar");
  m.pending = entry("core_next.jar");
  // With a limit of 1 only the first entry stays. Of the three cut ones, core_same.jar is still
  // active, core_next.jar is pending, and core_h1.jar is named by the kept entry, so nothing is
  // removed.
  m.history = {entry("core_h1.jar"), entry("core_same.jar"), entry("core_next.jar"), entry("core_h1.jar")};
  for (const char* f : {"core_same.jar", "core_next.jar", "core_h1.jar"}) touch(f);
  auto removed = gc_jar_history(dir(), m, 1);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  for (const char* f : {"core_same.jar", "core_next.jar", "core_h1.jar"}) EXPECT_TRUE(exists(f)) << f;

  test::TempDir empty;
  fs::remove_all(empty.path());
  // A folder that cannot be listed is an error, not a clean-up that found nothing to delete.
  auto missing_dir = gc_jar_history(empty.path(), m, 1);
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind, ErrorKind::Io);
}

TEST_F(JarManifestFiles, PruneRemovesOrphanedMetaFilesAndStagedUpdateReadsPending) {
  test::TempBaseDir base;
  config::ZentrixConfig cfg = config::default_config();
  cfg.jars_dir = dir().string();
  cfg.jar_history_keep = 1;
  ASSERT_TRUE(config::write_config(cfg));

  // No manifest exists yet, so there is no staged update.
  EXPECT_FALSE(find_staged_update(config::load_config().value(), "core"));
  JarManifest m = JarManifest::empty("core");
  m.active = entry("core_a.jar");
  m.history = {entry("core_h1.jar"), entry("core_h2.jar")};
  for (const char* f : {"core_a.jar", "core_h1.jar", "core_h2.jar", "core_a.jar.meta.json", "core_h2.jar.meta.json",
                        "core_gone.jar.meta.json", "other_gone.jar.meta.json"}) {
    touch(f);
  }
  // core_p.jar itself is never created, and the staged update is still found below: the lookup
  // goes by the manifest's pending entry, with the path built from the JAR folder and the file
  // name.
  m.set_pending(entry("core_p.jar", "ppppppp"));
  ASSERT_TRUE(save_jar_manifest(dir(), m));

  auto staged = find_staged_update(config::load_config().value(), "core");
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, (StagedUpdate{"core", "ppppppp", "2026-11-01T10:00:00Z", 61.5, (dir() / "core_p.jar").string()}));
  EXPECT_EQ(staged_update_to_json(*staged).dump(),
            R"({"service":"core","short_sha":"ppppppp","built_at":"2026-11-01T10:00:00Z","size_mb":61.5,)"
            R"("staged_path":")" + (dir() / "core_p.jar").string() + R"("})");

  // With a limit of 1, core_h2.jar goes and takes its build record along. The record of
  // core_gone.jar has no JAR and goes too, while the one of another service stays although its JAR
  // is missing as well.
  prune_old_jars(cfg, "core");
  EXPECT_FALSE(exists("core_h2.jar"));
  EXPECT_FALSE(exists("core_h2.jar.meta.json"));
  EXPECT_FALSE(exists("core_gone.jar.meta.json"));
  EXPECT_TRUE(exists("core_a.jar.meta.json"));
  EXPECT_TRUE(exists("other_gone.jar.meta.json"));
  EXPECT_EQ(load_jar_manifest(dir(), "core").history.size(), 1u);
}

// Edits from many writers at once (each its own lock descriptor, as separate processes
// have) lose nothing: each one reads what the one before it saved.
TEST_F(JarManifestFiles, ConcurrentEditsLoseNoEntry) {
  // 6 writers with 15 edits each must leave 90 entries. There is no manifest at first, so one of
  // the edits also has to create it.
  constexpr int kWriters = 6, kEdits = 15;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is copied because the loop goes on changing it while the threads start; a reference
    // could give two writers the same number.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEdits; ++i) {
        auto edited = edit_jar_manifest(dir(), "core", [&](JarManifest& m) -> Result<bool> {
          m.history.push_back(entry(fmt::format("core_{}-{}.jar", w, i)));
          return true;
        });
        EXPECT_TRUE(edited) << edited.error().to_string();
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(load_jar_manifest(dir(), "core").history.size(), static_cast<std::size_t>(kWriters * kEdits));

  // A change that declines, or fails, writes nothing.
  const std::string before = manifest_text();
  // Returning false means "do not save" and still counts as success, whereas an error is passed on
  // to the caller. In both cases the cleared history is only a working copy and is thrown away.
  EXPECT_TRUE(edit_jar_manifest(dir(), "core", [](JarManifest& m) -> Result<bool> {
    m.history.clear();
    return false;
  }));
  EXPECT_FALSE(edit_jar_manifest(dir(), "core", [](JarManifest& m) -> Result<bool> {
    m.history.clear();
    return fail(AppError::validation("no"));
  }));
  EXPECT_EQ(manifest_text(), before);
}

// Replaces the real rename with a function that fails a set number of times, so neither path has
// to exist and the number of attempts can be counted.
TEST(RenameRetry, RetriesOnlyTheSharingErrors) {
  test::TempDir dir;
  struct Case {
    std::errc error;
    int failures;  // how many attempts fail before the rename goes through
    int expected_calls;
    bool ok;
  };
  // The limit of 20 includes the first attempt: 19 failures still succeed on call 20, while 1000
  // failures stop there. A missing file is not a sharing error, so it is reported after one call.
  const Case cases[] = {
      {std::errc::device_or_resource_busy, 3, 4, true},
      {std::errc::permission_denied, 19, 20, true},
      {std::errc::permission_denied, 1000, 20, false},  // held for longer than the retries last
      {std::errc::no_such_file_or_directory, 1000, 1, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    RenameOp op = [&](const fs::path&, const fs::path&) -> std::error_code {
      // The counter goes up before the comparison: with 3 failures, calls 1 to 3 fail and call 4
      // succeeds.
      return ++calls <= c.failures ? std::make_error_code(c.error) : std::error_code{};
    };
    auto st = rename_with_retry(dir / "a", dir / "b", RenameRetry{20, std::chrono::milliseconds(1)}, op);
    EXPECT_EQ(st.has_value(), c.ok) << c.failures;
    EXPECT_EQ(calls, c.expected_calls) << c.failures;
    if (!st) {
      EXPECT_EQ(st.error().kind, ErrorKind::Io);
      // The error of the rename itself is reported, not a general one about running out of
      // retries.
      EXPECT_EQ(st.error(), AppError::io(std::make_error_code(c.error)));
    }
  }
}

}  // namespace
}  // namespace zentrix::services
