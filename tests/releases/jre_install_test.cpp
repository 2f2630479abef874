#include <gtest/gtest.h>

#include <sys/stat.h>

#include "os/subprocess.h"
#include "releases/archive_fixture.h"
#include "releases/jre.h"
#include "support/test_env.h"

namespace zentrix::releases {
namespace {

namespace fs = std::filesystem;
using test::ArchiveKind;
using test::ArchiveMember;

class JreInstall : public ::testing::Test {
 protected:
  fs::path jres() const { return root_ / "jres"; }
  fs::path archive(const std::string& name) const { return root_ / "downloads" / name; }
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
    fs::remove_all(jres());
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

TEST_F(JreInstall, ReplacesABrokenRuntimeOnlyOnceTheNewOneIsThere) {
  test::write_text(jres() / "temurin-25" / "stale.txt", "old");
  auto java = install_jre_archive(make("a.tar.gz", ArchiveKind::TarGz, test::runtime_members()), jres(), "25");
  ASSERT_TRUE(java) << java.error().to_string();
  EXPECT_FALSE(fs::exists(jres() / "temurin-25" / "stale.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(jres()), fs::directory_iterator()), 1);

  // A failed extraction leaves the old runtime where it was.
  test::write_text(archive("broken.tar.gz"), "not an archive");
  auto broken = install_jre_archive(archive("broken.tar.gz"), jres(), "25");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Failed to extract JRE 25 archive: ")) << broken.error().message;
  EXPECT_TRUE(fs::exists(jres() / "temurin-25" / "bin" / "java"));
}

TEST_F(JreInstall, MembersThatLeaveTheTargetAreRefused) {
  fs::create_directories(root_ / "outside");
  struct Case {
    const char* what;
    std::vector<ArchiveMember> members;
    const char* error;
  };
  const std::string outside = (root_ / "outside").string();
  const Case cases[] = {
      {"parent", {test::dir("jdk/"), test::file("../evil", "x")}, "archive member `../evil` leaves"},
      {"nested parent", {test::file("jdk/../../evil", "x")}, "archive member `jdk/../../evil` leaves"},
      {"absolute", {test::file(outside + "/evil", "x")}, "leaves the target folder"},
      {"hard link", {test::file("jdk/bin/java", "x"), test::hardlink("jdk/evil", "../../outside/x")},
       "links to `../../outside/x` outside"},
      {"through a symbolic link",
       {test::dir("jdk/"), test::symlink("jdk/escape", outside), test::file("jdk/escape/evil", "x")},
       "jdk/escape/evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(jres());
    auto r = install_jre_archive(make("bad.tar.gz", ArchiveKind::TarGz, c.members), jres(), "25");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Internal);
    EXPECT_TRUE(r.error().message.starts_with("Failed to extract JRE 25 archive: ")) << r.error().message;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_FALSE(fs::exists(root_ / "evil"));
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
    EXPECT_FALSE(fs::exists(jres() / "temurin-25"));
  }
}

TEST_F(JreInstall, NoDevicesAndNoSetIdBits) {
  auto members = test::runtime_members("jdk");
  members[2].mode = 04755;
  members.push_back(test::device("jdk/null"));
  auto java = install_jre_archive(make("a.tar.gz", ArchiveKind::TarGz, members), jres(), "25");
  ASSERT_TRUE(java) << java.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(java->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(jres() / "temurin-25" / "null"));
}

TEST_F(JreInstall, ArchivesWithoutARuntime) {
  auto empty = install_jre_archive(make("empty.tar.gz", ArchiveKind::TarGz, {}), jres(), "25");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), AppError::internal("JRE tarball extracted empty"));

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
  auto found = find_jre_archive(manifest, "21", "linux-x64");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (JreArchive{"OpenJDK21U-jre_x64_linux.tar.gz", std::nullopt}));
  found = find_jre_archive(manifest, "25", "linux-x64");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (JreArchive{"OpenJDK25U-jre_x64_linux.tar.gz", "AB01"}));
  found = find_jre_archive(manifest, "17", "linux-x64");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  found = find_jre_archive(R"({"25": {"windows-x64": "w.zip"}})", "25", "linux-x64");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);

  for (const char* bad : {R"([])", R"({"25": "x"})", R"({"25": {"linux-x64": 5}})", R"({"8": {"windows-x64": 1}})",
                          R"({"25": {"linux-x64": {"sha256": "x"}}})", "{} x"}) {
    auto r = find_jre_archive(bad, "25", "linux-x64");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::Json) << bad;
  }
}

}  // namespace
}  // namespace zentrix::releases
