// Which paths a process running as root trusts with what it runs and writes, and files
// written in a trusted folder relative to the open folder.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os/file.h"
#include "support/test_env.h"

namespace zentrix::os {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

void make_dir(const fs::path& dir, unsigned mode, uid_t owner = 0) {
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
}

void make_link(const fs::path& link, const fs::path& target, uid_t owner = 0) {
  fs::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
}

struct Stat {
  uid_t uid;
  unsigned mode;
  bool link;
};

Stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, static_cast<unsigned>(st.st_mode & 07777), S_ISLNK(st.st_mode)};
}

// Each way another user could control a path on the way, and the forms that stay root's.
TEST(TrustedPath, EveryFolderAndLinkOnTheWayIsRootsAndClosed) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to make folders of another user");
  test::TempDir tmp;  // root's, 0700, in the sticky /tmp
  const fs::path t = tmp.path();
  make_dir(t / "good" / "jres", 0755);
  make_dir(t / "theirs", 0755, kOtherUser);
  make_dir(t / "theirs" / "roots", 0755);
  make_dir(t / "open", 0777);
  make_dir(t / "group", 0775);
  make_dir(t / "sticky", 01777);
  make_dir(t / "sticky" / "mine", 0755);
  make_link(t / "sticky" / "their-link", t / "good", kOtherUser);
  make_link(t / "good" / "to-theirs", t / "theirs");
  make_link(t / "good" / "to-good", t / "good" / "jres");
  make_link(t / "good" / "relative", "jres");
  make_link(t / "good" / "to-sticky", t / "sticky");
  test::write_text(t / "good" / "java", "#!/bin/sh\n");
  ASSERT_EQ(::chown((t / "good" / "java").c_str(), kOtherUser, kOtherUser), 0);

  struct Case {
    fs::path path;
    std::string refused;  // the reason's start; empty: trusted
  };
  const std::string theirs = "belongs to another user (uid 65534), not to root";
  for (const Case& c : std::initializer_list<Case>{
           {t / "good" / "jres", ""},
           {t / "good" / "jres" / "not-yet" / "made", ""},
           {t / "sticky" / "mine", ""},
           {t / "good" / "to-good", ""},
           {t / "good" / "relative" / "x", ""},
           {t / "theirs", (t / "theirs").string() + " " + theirs},
           // A folder of root's below one of theirs: they may rename it away and put their own.
           {t / "theirs" / "roots", (t / "theirs").string() + " " + theirs},
           {t / "theirs" / "not-yet", (t / "theirs").string() + " " + theirs},
           {t / "open" / "x", (t / "open").string() + " is writable by group or others (mode 777)"},
           {t / "group", (t / "group").string() + " is writable by group or others (mode 775)"},
           // Sticky keeps others from replacing what is root's in it, not what is theirs.
           {t / "sticky" / "their-link" / "jres", (t / "sticky" / "their-link").string() + " " + theirs},
           // A root's link into a folder of theirs: the target is checked as well.
           {t / "good" / "to-theirs" / "roots", (t / "theirs").string() + " " + theirs},
           {t / "good" / "java", (t / "good" / "java").string() + " " + theirs},
           // A part still to come in a folder others may write in: they may make it first
           // (a folder of theirs, or links at the names a later write will use).
           {t / "sticky" / "not-yet" / "jars", (t / "sticky" / "not-yet").string() +
                " does not exist yet, and " + (t / "sticky").string() +
                " is writable by group or others (mode 1777), who may make it"},
           {t / "sticky" / "mine" / "not-yet", ""},
           // A sticky folder stands above a trusted one, never is one: anyone may put their
           // own files (a manifest, a lock, a web page) in it.
           {t / "sticky", (t / "sticky").string() +
                " is a folder others may write in (mode 1777); only a folder inside it can be trusted"},
           {"/tmp", "/tmp is a folder others may write in (mode 1777); only a folder inside it can be trusted"},
           {t / "good" / "to-sticky", (t / "sticky").string() +
                " is a folder others may write in (mode 1777); only a folder inside it can be trusted"},
       }) {
    SCOPED_TRACE(c.path.string());
    auto checked = check_trusted_path(c.path);
    if (c.refused.empty()) {
      EXPECT_TRUE(checked) << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, ErrorKind::PermissionDenied);
    EXPECT_EQ(checked.error().message, c.refused);
    auto opened = OpenFolder::open_trusted(c.path, true);
    EXPECT_FALSE(opened);
  }
  // Nothing was made below a folder that is refused.
  EXPECT_FALSE(fs::exists(t / "theirs" / "not-yet"));
  EXPECT_FALSE(fs::exists(t / "open" / "x"));
  EXPECT_FALSE(fs::exists(t / "sticky" / "not-yet"));
}

// Files are written through the folder opened at the check: a link planted at the file's
// name is replaced, and a folder swapped for a link afterwards is not followed.
TEST(TrustedPath, WritesGoIntoTheOpenedFolderAndNeverThroughALink) {
  test::TempDir tmp;
  const fs::path t = tmp.path();
  const fs::path elsewhere = t / "elsewhere";
  fs::create_directories(elsewhere);
  test::write_text(elsewhere / "target", "untouched");

  auto folder = OpenFolder::open_trusted(t / "compose", true);
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(stat_of(t / "compose").mode, 0755u);

  fs::create_symlink(elsewhere / "target", t / "compose" / "docker-compose.yml");
  ASSERT_TRUE(folder->write_file("docker-compose.yml", "services: {}\n", kOwnerOnly));
  EXPECT_EQ(test::read_text(elsewhere / "target"), "untouched");
  const Stat written = stat_of(t / "compose" / "docker-compose.yml");
  EXPECT_FALSE(written.link);
  EXPECT_EQ(written.mode, 0600u);
  EXPECT_EQ(*folder->read_file("docker-compose.yml"), "services: {}\n");

  fs::create_symlink(elsewhere / "target", t / "compose" / "zelv-orv.log");
  EXPECT_FALSE(folder->append_file("zelv-orv.log", "line\n", kLogMode));
  EXPECT_FALSE(folder->read_file("zelv-orv.log"));
  EXPECT_EQ(test::read_text(elsewhere / "target"), "untouched");
  ASSERT_TRUE(folder->append_file("service.log", "a\n", kLogMode));
  ASSERT_TRUE(folder->append_file("service.log", "b\n", kLogMode));
  EXPECT_EQ(test::read_text(t / "compose" / "service.log"), "a\nb\n");
  EXPECT_EQ(stat_of(t / "compose" / "service.log").mode, kLogMode);

  for (const char* bad : {"", ".", "..", "env/x.env"}) {
    EXPECT_FALSE(folder->write_file(bad, "x", kOwnerOnly)) << bad;
  }

  // The folder is swapped for a link after it was opened: what is written still lands in
  // the folder that was checked.
  fs::rename(t / "compose", t / "compose.old");
  fs::create_symlink(elsewhere, t / "compose");
  ASSERT_TRUE(folder->write_file("docker-compose.yml", "services: {a: {}}\n", kOwnerOnly));
  EXPECT_EQ(test::read_text(t / "compose.old" / "docker-compose.yml"), "services: {a: {}}\n");
  EXPECT_FALSE(fs::exists(elsewhere / "docker-compose.yml"));
}

// A record the program reads from its folders (a JAR manifest naming the build that runs,
// the cloud key) and a lock file it takes: only a regular file of root's that nobody else
// may write, never through a link, in a trusted folder.
TEST(TrustedPath, RecordsAndLocksAreOnlyThePrograms) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to make files of another user");
  test::TempDir tmp;
  const fs::path t = tmp.path();
  make_dir(t / "good", 0755);
  make_dir(t / "theirs", 0755, kOtherUser);
  make_dir(t / "sticky", 01777);
  test::write_text(t / "good" / "own.json", "own");
  test::write_text(t / "secret", "root only");
  ASSERT_EQ(::chmod((t / "secret").c_str(), 0600), 0);
  make_link(t / "good" / "linked.json", t / "secret");
  test::write_text(t / "good" / "planted.json", "theirs");
  ASSERT_EQ(::chown((t / "good" / "planted.json").c_str(), kOtherUser, kOtherUser), 0);
  test::write_text(t / "good" / "open.json", "open");
  ASSERT_EQ(::chmod((t / "good" / "open.json").c_str(), 0666), 0);
  test::write_text(t / "theirs" / "x.json", "x");
  test::write_text(t / "sticky" / "x.json", "x");
  ASSERT_EQ(::mkfifo((t / "good" / "fifo.json").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    ErrorKind kind;  // Internal: read
    std::string message;
  };
  const std::string theirs = "belongs to another user (uid 65534), not to root";
  for (const Case& c : std::initializer_list<Case>{
           {t / "good" / "own.json", ErrorKind::Internal, "own"},
           {t / "good" / "linked.json", ErrorKind::PermissionDenied, (t / "good" / "linked.json").string() + " is a link"},
           {t / "good" / "planted.json", ErrorKind::PermissionDenied, (t / "good" / "planted.json").string() + " " + theirs},
           {t / "good" / "open.json", ErrorKind::PermissionDenied,
            (t / "good" / "open.json").string() + " is writable by group or others (mode 666)"},
           {t / "good" / "fifo.json", ErrorKind::Io, "not a regular file: " + (t / "good" / "fifo.json").string()},
           {t / "good" / "gone.json", ErrorKind::NotFound, (t / "good" / "gone.json").string()},
           {t / "not-yet" / "gone.json", ErrorKind::NotFound, (t / "not-yet" / "gone.json").string()},
           {t / "theirs" / "x.json", ErrorKind::PermissionDenied, (t / "theirs").string() + " " + theirs},
           {t / "sticky" / "x.json", ErrorKind::PermissionDenied,
            (t / "sticky").string() + " is a folder others may write in (mode 1777); only a folder inside it can be "
                                      "trusted"},
       }) {
    SCOPED_TRACE(c.path.string());
    auto read = read_trusted_file(c.path);
    if (c.kind == ErrorKind::Internal) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(*read, c.message);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind) << read.error().to_string();
    EXPECT_EQ(read.error().message, c.message);
  }

  // A lock file someone else planted (or may write) would let them hold the lock for ever.
  test::write_text(t / "good" / "zelv-orv.lock", "");
  ASSERT_EQ(::chown((t / "good" / "zelv-orv.lock").c_str(), kOtherUser, kOtherUser), 0);
  test::write_text(t / "good" / "manifest.json.lock", "");
  ASSERT_EQ(::chmod((t / "good" / "manifest.json.lock").c_str(), 0666), 0);
  auto planted = InterProcessLock::try_acquire_path(t / "good" / "zelv-orv.lock");
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().kind, ErrorKind::PermissionDenied);
  auto open = InterProcessLock::acquire(t / "good" / "manifest.json");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().kind, ErrorKind::PermissionDenied);
  auto own = InterProcessLock::try_acquire_path(t / "good" / "own.lock");
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_TRUE(own->has_value());
}

// A tree other programs write in (the data folder's): reached below an opened folder
// without following a link on the way, whoever owns its folders; listed without following
// links either.
TEST(TrustedPath, ATreeOthersWriteInIsWalkedWithoutFollowingLinks) {
  test::TempDir tmp;
  const fs::path t = tmp.path();
  fs::create_directories(t / "data" / "config-data" / "templates" / "sub");
  fs::create_directories(t / "root-only");
  test::write_text(t / "data" / "config-data" / "templates" / "a.jrxml", "a");
  fs::create_symlink(t / "root-only", t / "data" / "config-data" / "templates" / "linked-dir");
  fs::create_symlink(t / "root-only" / "x", t / "data" / "config-data" / "templates" / "linked-file");
  fs::create_symlink(t / "root-only", t / "data" / "uploads");

  auto data = OpenFolder::open_trusted(t / "data", false);
  ASSERT_TRUE(data) << data.error().to_string();
  auto templates = data->inside(fs::path("config-data") / "templates", false);
  ASSERT_TRUE(templates) << templates.error().to_string();
  auto entries = templates->entries();
  ASSERT_TRUE(entries);
  using Kind = OpenFolder::EntryKind;
  std::vector<std::pair<std::string, Kind>> seen;
  for (const auto& e : *entries) seen.emplace_back(e.name, e.kind);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Kind>>{
                      {"a.jrxml", Kind::File}, {"linked-dir", Kind::Other}, {"linked-file", Kind::Other},
                      {"sub", Kind::Folder}}));

  for (const fs::path& below : {fs::path("uploads"), fs::path("uploads") / "new", fs::path("config-data") / "templates" / "linked-dir"}) {
    auto followed = data->inside(below, true);
    ASSERT_FALSE(followed) << below;
    EXPECT_EQ(followed.error().kind, ErrorKind::PermissionDenied) << below;
  }
  EXPECT_FALSE(fs::exists(t / "root-only" / "new"));
  EXPECT_FALSE(data->inside("..", false));
  auto made = data->inside(fs::path("config-data") / "templates" / "new" / "deeper", true);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(fs::is_directory(t / "data" / "config-data" / "templates" / "new" / "deeper"));
}

// A file read from a tree others write in (the templates the program uploads and writes
// back) is one of the folder's own: another name of a file elsewhere (a hard link, which a
// host with fs.protected_hardlinks=0 lets anyone make to root's files) or a file of another
// user is refused, not read.
TEST(TrustedPath, AFileReadInAnOpenedFolderHasNoOtherNameAndTheFoldersOwner) {
  test::TempDir tmp;
  const fs::path t = tmp.path();
  fs::create_directories(t / "templates");
  test::write_text(t / "secret", "root's");
  test::write_text(t / "templates" / "own.jrxml", "own");
  fs::create_hard_link(t / "secret", t / "templates" / "linked.jrxml");
  test::write_text(t / "templates" / "theirs.jrxml", "theirs");
  ASSERT_EQ(::chown((t / "templates" / "theirs.jrxml").c_str(), kOtherUser, kOtherUser), 0);
  auto folder = OpenFolder::open_below(t, "templates", false);
  ASSERT_TRUE(folder) << folder.error().to_string();
  struct Case {
    const char* name;
    std::optional<std::string> refusal;  // none: read
  };
  for (const Case& c : std::vector<Case>{
           {"own.jrxml", std::nullopt},
           {"linked.jrxml", "has another name elsewhere (2 links)"},
           {"theirs.jrxml", "belongs to user 65534, not to the owner of its folder"},
       }) {
    auto read = folder->read_file(c.name);
    if (!c.refusal) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
      EXPECT_EQ(*read, "own");
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, ErrorKind::PermissionDenied) << c.name;
    EXPECT_NE(read.error().message.find(*c.refusal), std::string::npos) << read.error().message;
  }
}

// A replaced file keeps its owner, unless it holds a secret: an owner-only file stays the
// writer's. A link at the name is replaced, its target's owner has no say.
TEST(WriteFileAtomic, NeverHandsASecretToAnotherUser) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to give files to another user");
  test::TempDir tmp;
  const fs::path t = tmp.path();
  const fs::path secret = t / "database.env";
  const fs::path shared = t / "hosts";
  const fs::path their_file = t / "theirs";
  for (const fs::path& p : {secret, shared, their_file}) {
    test::write_text(p, "old");
    ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
  }
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  fs::create_symlink(their_file, t / "link.env");

  ASSERT_TRUE(write_file_atomic(secret, "MYSQL_PASSWORD=s3cret\n", kOwnerOnly));
  EXPECT_EQ(stat_of(secret).uid, 0u);
  EXPECT_EQ(stat_of(secret).mode, 0600u);

  ASSERT_TRUE(write_file_atomic(t / "link.env", "MYSQL_PASSWORD=s3cret\n"));
  EXPECT_FALSE(stat_of(t / "link.env").link);
  EXPECT_EQ(stat_of(t / "link.env").uid, 0u);
  EXPECT_EQ(test::read_text(their_file), "old");

  ASSERT_TRUE(write_file_atomic(shared, "127.0.0.1 localhost\n"));
  EXPECT_EQ(stat_of(shared).uid, kOtherUser);
  EXPECT_EQ(stat_of(shared).mode, 0644u);
}

}  // namespace
}  // namespace zentrix::os
