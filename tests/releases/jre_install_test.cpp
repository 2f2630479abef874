/*
 * Installs runtime archives built on the spot and checks what reaches the disk.
 * install_jre_archive unpacks into a work folder beside the runtimes, then moves the archive's
 * single top folder to `temurin-<version>` and returns the path of its `bin/java`. The tests cover
 * that path, the refusal of members and links that lead outside, the cleaning of modes, the size
 * limits and archives without a usable runtime. The last test reads the index that maps version
 * and platform to an archive.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "os/subprocess.h"
#include "releases/archive_fixture.h"
#include "releases/archive.h"
#include "releases/jre.h"
#include "support/test_env.h"

namespace zentrix::releases {
namespace {

namespace fs = std::filesystem;
using test::ArchiveKind;
using test::ArchiveMember;

// Everything lies under one temporary root: archives in `downloads`, runtimes in `jres`. A member
// that climbs out of the target therefore still lands where a test can look for it.
class JreInstall : public ::testing::Test {
 protected:
  fs::path jres() const { return root_ / "jres"; }
  fs::path archive(const std::string& name) const { return root_ / "downloads" / name; }
  // A successful install deletes its archive, so a test makes a new one for each install.
  fs::path make(const std::string& name, ArchiveKind kind, const std::vector<ArchiveMember>& members) {
    fs::create_directories(root_ / "downloads");
    test::write_archive(archive(name), kind, members);
    return archive(name);
  }

  test::TempDir root_;
};

TEST_F(JreInstall, UnpacksTarGzAndZipIntoTheVersionFolder) {
  for (auto [kind, name] : {std::pair{ArchiveKind::TarGz, "jre.tar.gz"}, std::pair{ArchiveKind::Zip, "jre.zip"}}) {
    SCOPED_TRACE(name);
    // Without this the zip round could pass on files left by the tar.gz round.
    fs::remove_all(jres());
    // The top folder has a name of its own, which must not appear in the result: the runtime ends
    // up in `temurin-25`.
    const fs::path file = make(name, kind, test::runtime_members("jdk-25.0.1+8-jre"));
    auto java = install_jre_archive(file, jres(), "25");
    ASSERT_TRUE(java) << java.error().to_string();
    EXPECT_EQ(*java, jres() / "temurin-25" / "bin" / "java");
    EXPECT_EQ(test::read_text(jres() / "temurin-25" / "release"), "JAVA_VERSION=\"25\"\n");
    os::Command run;
    run.argv = {java->string(), "-version"};
    run.description = "Run java";
    auto out = os::run_command(run);
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().to_string());
    EXPECT_EQ(out->stdout_text, "openjdk version 25-test\n");
    EXPECT_FALSE(fs::exists(file));                        // the download is gone
    EXPECT_FALSE(fs::exists(jres() / "jre-extract-25"));  // and so is the work folder
  }
}

// A runtime folder that changed hands after the save: root would unpack, move and remove
// runtimes there and run them. Asked again at the install, refused before anything is unpacked.
TEST_F(JreInstall, AFolderAnotherUserMayChangeIsRefusedBeforeAnythingIsUnpacked) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to give a folder to another user");
  fs::create_directories(jres());
  // The owner alone is changed from what root would create. The same uid has to come back in the
  // message below.
  ASSERT_EQ(::chown(jres().c_str(), 65534, 65534), 0);
  auto refused = install_jre_archive(make("a.tar.gz", ArchiveKind::TarGz, test::runtime_members()), jres(), "25");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(refused.error().message, "`jres_dir` lies where another user can change it: " + jres().string() +
                                         " belongs to another user (uid 65534), not to root");
  // Not even the work folder was made, so the owner is checked before unpacking starts.
  EXPECT_TRUE(fs::is_empty(jres()));
}

TEST_F(JreInstall, ReplacesABrokenRuntimeOnlyOnceTheNewOneIsThere) {
  // A version folder without `bin/java`. The stale file shows later whether the folder was
  // replaced or merely written over.
  test::write_text(jres() / "temurin-25" / "stale.txt", "old");
  auto java = install_jre_archive(make("a.tar.gz", ArchiveKind::TarGz, test::runtime_members()), jres(), "25");
  ASSERT_TRUE(java) << java.error().to_string();
  EXPECT_FALSE(fs::exists(jres() / "temurin-25" / "stale.txt"));
  // The one entry is `temurin-25`; neither the work folder nor a copy of the old runtime stays
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(jres()), fs::directory_iterator()), 1);

  // A failed extraction leaves the old runtime where it was.
  test::write_text(archive("broken.tar.gz"), "not an archive");
  auto broken = install_jre_archive(archive("broken.tar.gz"), jres(), "25");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Failed to extract JRE 25 archive: ")) << broken.error().message;
  // This is the launcher from the first install, so the old folder may be removed only after
  // unpacking has succeeded.
  EXPECT_TRUE(fs::exists(jres() / "temurin-25" / "bin" / "java"));
}

TEST_F(JreInstall, MembersThatLeaveTheTargetAreRefused) {
  // Has to exist, both as a real target for the links and because is_empty below throws on a
  // missing folder.
  fs::create_directories(root_ / "outside");
  struct Case {
    const char* what;
    std::vector<ArchiveMember> members;
    // A part of the message that tells the cases apart; the common beginning is checked
    // separately.
    const char* error;
  };
  const std::string outside = (root_ / "outside").string();
  // Links are judged by where they lead. From `jdk/lib`, `../../../outside` climbs to `jdk`, to
  // the target folder and then above it. The last case cannot be judged member by member: `jdk/b`
  // points to `up/../outside`, which reads as `jdk/outside` until the later member `jdk/up` turns
  // out to be a link to `..`. Then `up/..` is the folder above the target, so links must be
  // resolved against the finished tree.
  const Case cases[] = {
      {"parent", {test::dir("jdk/"), test::file("../evil", "x")}, "archive member `../evil` leaves"},
      {"nested parent", {test::file("jdk/../../evil", "x")}, "archive member `jdk/../../evil` leaves"},
      {"absolute", {test::file(outside + "/evil", "x")}, "leaves the target folder"},
      {"hard link", {test::file("jdk/bin/java", "x"), test::hardlink("jdk/evil", "../../outside/x")},
       "links to `../../outside/x` outside"},
      {"through a symbolic link",
       {test::dir("jdk/"), test::symlink("jdk/escape", outside), test::file("jdk/escape/evil", "x")},
       "archive member `jdk/escape` links to"},
      {"symbolic link climbing out", {test::dir("jdk/lib/"), test::symlink("jdk/lib/x", "../../../outside")},
       "archive member `jdk/lib/x` links to `../../../outside` outside"},
      {"symbolic link out through another link",
       {test::dir("jdk/"), test::symlink("jdk/b", "up/../outside"), test::symlink("jdk/up", "..")},
       "archive member `jdk/b` links outside the target folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whatever a refused archive left behind must not affect the next case.
    fs::remove_all(jres());
    auto r = install_jre_archive(make("bad.tar.gz", ArchiveKind::TarGz, c.members), jres(), "25");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Internal);
    EXPECT_TRUE(r.error().message.starts_with("Failed to extract JRE 25 archive: ")) << r.error().message;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_FALSE(fs::exists(root_ / "evil"));
    // Covers the absolute path and the write through a link, which both aim here.
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
    EXPECT_FALSE(fs::exists(jres() / "temurin-25"));
  }
}

TEST_F(JreInstall, NoDevicesSetIdBitsOrWriteBitsForOthers) {
  auto members = test::runtime_members("jdk");
  // 04777 is the set-user-ID bit plus full rights for everyone. Index 2 ties this line to the
  // order in which runtime_members lists its entries.
  members[2].mode = 04777;
  members.push_back(test::device("jdk/null"));
  members.push_back(test::dir("jdk/lib/"));
  members.back().mode = 0777;
  members.push_back(test::file("jdk/lib/modules", "m", 0666));
  auto java = install_jre_archive(make("a.tar.gz", ArchiveKind::TarGz, members), jres(), "25");
  ASSERT_TRUE(java) << java.error().to_string();
  // The mask drops the file type but keeps the set-ID and sticky bits, so a surviving one would
  // show. EXPECT is used because ASSERT returns without a value, which a lambda with a result does
  // not allow.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // 04777 loses the set-ID bit and the write bits of group and others, leaving 0755. In the same
  // way 0777 becomes 0755 and 0666 becomes 0644.
  EXPECT_EQ(mode(*java), 0755u);
  EXPECT_EQ(mode(jres() / "temurin-25" / "lib"), 0755u);
  EXPECT_EQ(mode(jres() / "temurin-25" / "lib" / "modules"), 0644u);
  // The device is skipped and the rest installed; it does not make the archive fail.
  EXPECT_FALSE(fs::exists(jres() / "temurin-25" / "null"));
}

TEST_F(JreInstall, LinksInsideTheRuntimeAreKept) {
  auto members = test::runtime_members("jdk");
  members.push_back(test::symlink("jdk/bin/java-alias", "java"));
  members.push_back(test::dir("jdk/lib/"));
  // Climbs from `jdk/lib` to `jdk` and no further, so a target with `..` is fine while it stays
  // inside.
  members.push_back(test::symlink("jdk/lib/launcher", "../bin/java"));
  auto java = install_jre_archive(make("a.tar.gz", ArchiveKind::TarGz, members), jres(), "25");
  ASSERT_TRUE(java) << java.error().to_string();
  // The target is kept as written. Being relative, it still works after `jdk` has been moved to
  // `temurin-25`.
  EXPECT_EQ(fs::read_symlink(jres() / "temurin-25" / "lib" / "launcher"), "../bin/java");
  EXPECT_EQ(fs::canonical(jres() / "temurin-25" / "bin" / "java-alias"), fs::canonical(*java));
}

TEST_F(JreInstall, OnlyAFolderIsMovedIntoPlace) {
  // A link beside the real folder is not taken for the runtime.
  auto members = test::runtime_members("jdk");
  // Put first, so that taking the first entry of the archive would pick the link.
  members.insert(members.begin(), test::symlink("a-link", "jdk"));
  auto java = install_jre_archive(make("a.tar.gz", ArchiveKind::TarGz, members), jres(), "25");
  ASSERT_TRUE(java) << java.error().to_string();
  EXPECT_FALSE(fs::is_symlink(jres() / "temurin-25"));
  // symlink_status does not follow a link at the end of the path, so a linked launcher would not
  // pass as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*java)));

  // A link alone is no runtime.
  fs::remove_all(jres());
  // A link to `.` stays inside the target and passes the link check. It is refused later, when
  // top-level folders are counted and links are not among them.
  auto link_only = install_jre_archive(make("b.tar.gz", ArchiveKind::TarGz, {test::symlink("jdk", ".")}), jres(), "25");
  ASSERT_FALSE(link_only);
  EXPECT_EQ(link_only.error(), AppError::internal("JRE archive holds 0 top-level folders, expected one"));
  // A dangling link counts as missing for a plain exists, which follows it; symlink_status would
  // still find it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(jres() / "temurin-25")));
}

TEST_F(JreInstall, UnpackedSizeIsCapped) {
  // Two MiB of zeros pack into a few KiB.
  const std::vector<ArchiveMember> bomb = {test::dir("jdk/"), test::file("jdk/zeros", std::string(2 << 20, '\0'))};
  for (auto [kind, name] : {std::pair{ArchiveKind::TarGz, "bomb.tar.gz"}, std::pair{ArchiveKind::Zip, "bomb.zip"}}) {
    SCOPED_TRACE(name);
    const fs::path file = make(name, kind, bomb);
    // The packed file is far below the limit, so only counting the unpacked bytes can catch it.
    ASSERT_LT(fs::file_size(file), 64u << 10);
    auto r = install_jre_archive(file, jres(), "25", UnpackLimits{.max_bytes = 1 << 20});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::internal("Failed to extract JRE 25 archive: archive member `jdk/zeros` unpacks "
                                            "beyond the limit of 1 MB (archive_max_unpacked_mb)"));
    EXPECT_FALSE(fs::exists(jres() / "temurin-25"));
  }
  // Within the limit it unpacks.
  auto fits = install_jre_archive(make("fits.tar.gz", ArchiveKind::TarGz, test::runtime_members()), jres(), "25",
                                  UnpackLimits{.max_bytes = 1 << 20});
  EXPECT_TRUE(fits) << fits.error().to_string();
}

TEST_F(JreInstall, AMemberLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
  fs::create_directories(root_ / "downloads");
  const fs::path file = archive("huge.tar");
  // 1 << 60 bytes is one EiB, a size the entry can only claim. The refusal has to rest on the
  // declared size, before data is written.
  test::write_tar_declaring(file, "jdk/huge", std::uint64_t{1} << 60);
  fs::create_directories(root_ / "target");
  // The cap is raised to the largest value so that free space is the limit that applies. Calling
  // extract_archive directly shows its own error, without the prefix that install_jre_archive
  // adds.
  auto r = extract_archive(file, root_ / "target", UnpackLimits{.max_bytes = UINT64_MAX});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Validation);
  EXPECT_TRUE(r.error().message.starts_with("archive member `jdk/huge` needs more than the ")) << r.error().message;
  EXPECT_NE(r.error().message.find(" MB free on "), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(root_ / "target" / "jdk" / "huge"));
}

TEST_F(JreInstall, ArchivesWithoutARuntime) {
  // An archive with no entries has its own message, unlike one whose entries include no folder.
  auto empty = install_jre_archive(make("empty.tar.gz", ArchiveKind::TarGz, {}), jres(), "25");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), AppError::internal("JRE tarball extracted empty"));

  // One top-level folder is enough to pass the folder count, so the missing launcher is what
  // fails. The message names the final path, not the work folder.
  auto no_java = install_jre_archive(make("nojava.zip", ArchiveKind::Zip, {test::file("jdk/release", "x")}), jres(), "25");
  ASSERT_FALSE(no_java);
  EXPECT_EQ(no_java.error(), AppError::internal("JRE 25 extracted but java binary not found at " +
                                                (jres() / "temurin-25" / "bin" / "java").string()));
}

TEST(JreManifest, LooksUpVersionAndPlatform) {
  const std::string manifest = R"({
    "21": {"windows-x64": "OpenJDK21U-jre_x64_windows.zip", "linux-x64": "OpenJDK21U-jre_x64_linux.tar.gz"},
    "25": {"windows-x64": "OpenJDK25U-jre_x64_windows.zip",
           "linux-x64": {"file": "OpenJDK25U-jre_x64_linux.tar.gz", "sha256": "AB01"}}
  })";
  // The result has two layers: an error when the index cannot be read, and an empty value when it
  // is sound but has no entry for the version or platform.
  auto found = find_jre_archive(manifest, "21", "linux-x64");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (JreArchive{"OpenJDK21U-jre_x64_linux.tar.gz", std::nullopt}));
  // The object form adds a digest, returned exactly as written; ignoring case is left to the later
  // comparison.
  found = find_jre_archive(manifest, "25", "linux-x64");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (JreArchive{"OpenJDK25U-jre_x64_linux.tar.gz", "AB01"}));
  found = find_jre_archive(manifest, "17", "linux-x64");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  found = find_jre_archive(R"({"25": {"windows-x64": "w.zip"}})", "25", "linux-x64");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);

  // The whole index is checked, not just the entry asked for: `8` with a number for Windows fails
  // although 25 on Linux was requested. An object without `file` and text after the document fail
  // too.
  for (const char* bad : {R"([])", R"({"25": "x"})", R"({"25": {"linux-x64": 5}})", R"({"8": {"windows-x64": 1}})",
                          R"({"25": {"linux-x64": {"sha256": "x"}}})", "{} x"}) {
    auto r = find_jre_archive(bad, "25", "linux-x64");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::Json) << bad;
  }
}

}  // namespace
}  // namespace zentrix::releases
