// Whole-file writes, by path and into an opened folder: what a write killed half way
// left beside the file is removed by the next write of that file, and nothing else is.
// Whole-file reads take regular files only.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "os/file.h"
#include "support/test_env.h"

namespace zentrix::os {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, AWriteRemovesTheTempFilesOfKilledWritesOfThatFileOnly) {
  struct Way {
    const char* name;
    std::function<Status(const fs::path& dir)> write;
  };
  const Way ways[] = {
      {"by path", [](const fs::path& dir) { return write_file_atomic(dir / "hosts", "new\n"); }},
      {"in an opened folder",
       [](const fs::path& dir) -> Status {
         auto folder = OpenFolder::open_trusted(dir, false);
         if (!folder) return fail(folder.error());
         return folder->write_file("hosts", "new\n", 0644);
       }},
  };
  for (const auto& way : ways) {
    test::TempDir dir;
    test::write_text(dir / "hosts", "old\n");
    // Left by writes killed half way: no one holds them.
    test::write_text(dir / "hosts.tmp-0123456789ab", "half of a hosts file");
    test::write_text(dir / "hosts.tmp-ffffffffffff", "");
    // A write in progress holds its file's lock.
    test::write_text(dir / "hosts.tmp-aaaaaaaaaaaa", "in progress");
    const int busy = ::open((dir / "hosts.tmp-aaaaaaaaaaaa").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);
    // Not temp files of this file's writes.
    test::write_text(dir / "other.tmp-0123456789ab", "another file's");
    test::write_text(dir / "hosts.tmp-notours", "someone's");
    test::write_text(dir / "hosts.tmp-0123456789abc", "someone's");
    test::write_text(dir / "elsewhere", "a link's target");
    fs::create_symlink(dir / "elsewhere", dir / "hosts.tmp-bbbbbbbbbbbb");

    ASSERT_TRUE(way.write(dir.path())) << way.name;
    ::close(busy);
    EXPECT_EQ(test::read_text(dir / "hosts"), "new\n") << way.name;
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"hosts", "hosts.tmp-aaaaaaaaaaaa", "other.tmp-0123456789ab",
                                           "hosts.tmp-notours", "hosts.tmp-0123456789abc", "elsewhere",
                                           "hosts.tmp-bbbbbbbbbbbb"}))
        << way.name;
    EXPECT_EQ(test::read_text(dir / "elsewhere"), "a link's target") << way.name;
  }
}

// A FIFO or a device where a record was expected (one made there, or a link to it) is
// an error at once, never a read that waits for a writer or never ends.
TEST(WholeFileRead, OnlyARegularFileIsRead) {
  test::TempDir dir;
  test::write_text(dir / "record.json", "{}");
  fs::create_symlink(dir / "record.json", dir / "linked.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_directory(dir / "folder.json");
  struct Case {
    const char* name;
    bool reads;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"record.json", true}, {"linked.json", true}, {"fifo.json", false}, {"zero.json", false}, {"folder.json", false}}) {
    SCOPED_TRACE(c.name);
    const auto read = read_file(dir / c.name);
    ASSERT_EQ(read.has_value(), c.reads);
    if (c.reads) EXPECT_EQ(*read, "{}");
    else EXPECT_EQ(read.error().kind, ErrorKind::Io);
  }
}

}  // namespace
}  // namespace zentrix::os
