/*
 * Checks the stored set of services that were stopped by hand: marking, clearing and looking up
 * names, and the JSON file behind them. Each test first creates a temporary base folder, so the
 * file path resolves there and the set starts empty.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "services/control.h"
#include "support/test_env.h"

namespace zentrix::services {
namespace {

// The file is replaced on each write, so its inode shows a write even when the text stays the
// same. `struct stat` is spelled out because `stat` is also the name of the function.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ManualStopSet, MarkClearAndTheFile) {
  test::TempBaseDir base;
  const auto file = manual_stop_path();
  EXPECT_EQ(file, base.path() / "stopped-services.json");

  clear_manual_stop("backend");  // absent name: the file is not created
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(is_manually_stopped("backend"));

  mark_manually_stopped("backend");
  mark_manually_stopped("pacs");
  EXPECT_TRUE(is_manually_stopped("backend"));
  EXPECT_FALSE(is_manually_stopped("Backend"));  // names compare exactly
  auto stored = nlohmann::json::parse(test::read_text(file));
  EXPECT_EQ(stored, nlohmann::json::parse(R"(["backend","pacs"])"));
  EXPECT_EQ(test::read_text(file).find(' '), std::string::npos);  // compact

  // Marking a name that is there already writes nothing (the file is replaced on each write).
  const ino_t before = inode_of(file);
  mark_manually_stopped("pacs");
  EXPECT_EQ(inode_of(file), before);

  clear_manual_stop("backend");
  EXPECT_EQ(test::read_text(file), R"(["pacs"])");
}

// One wrong element spoils the whole list: "backend" next to a number does not count as stopped.
// The next mark then writes a fresh list instead of failing.
TEST(ManualStopSet, UnreadableFileCountsAsEmpty) {
  test::TempBaseDir base;
  for (const char* junk : {"{not json", R"({"backend":true})", R"(["backend", 3])", ""}) {
    test::write_text(manual_stop_path(), junk);
    EXPECT_FALSE(is_manually_stopped("backend")) << junk;
    mark_manually_stopped("orv");
    EXPECT_EQ(test::read_text(manual_stop_path()), R"(["orv"])") << junk;
  }
}

TEST(ManualStopSet, ConcurrentMarksAreAllKept) {
  test::TempBaseDir base;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // The numbers are unique, 0 to 79 (thread 3, round 7 gives svc37), so a count under 80 means
      // that one thread overwrote another's mark.
      for (int i = 0; i < 10; ++i) mark_manually_stopped("svc" + std::to_string(t * 10 + i));
    });
  }
  for (auto& th : threads) th.join();
  auto stored = nlohmann::json::parse(test::read_text(manual_stop_path()));
  EXPECT_EQ(stored.size(), 80u);
}

}  // namespace
}  // namespace zentrix::services
