/*
 * These tests follow log files from a background thread and check the batches of lines and the end
 * event that come out. The tail calls a sink, which stores each event under a mutex and wakes the
 * test, and the test waits for a condition on the stored events before it changes the file again.
 * That alternation of waiting and changing is needed, since otherwise the tail could see several
 * changes as one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "logs/tail.h"
#include "support/test_env.h"

namespace zentrix::logs {
namespace {

namespace fs = std::filesystem;

// Collects a tail's events and lets the test wait for what it expects.
class Recorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder has to outlive the
  // tail thread. The tests declare it before the thread or stream holder for that reason.
  TailSink sink() {
    return [this](const LogTailEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      cv_.notify_all();
    };
  }
  // The lines sent so far, and whether the stream ended (with its reason).
  bool wait_for(const std::function<bool(const std::vector<LogTailEvent>&)>& done) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done(events_); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> all;
    for (const auto& e : events_) all.insert(all.end(), e.lines.begin(), e.lines.end());
    return all;
  }
  std::vector<LogTailEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<LogTailEvent> events_;
};

// Sums over all events, because lines may be spread over several batches.
std::function<bool(const std::vector<LogTailEvent>&)> has_lines(std::size_t n) {
  return [n](const std::vector<LogTailEvent>& events) {
    std::size_t count = 0;
    for (const auto& e : events) count += e.lines.size();
    return count >= n;
  };
}

void append(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << text;
}

TEST(FileTail, FirstBatchAppendsPartialLinesTruncationAndRemoval) {
  test::TempDir dir;
  const fs::path file = dir / "app.log";
  std::string start;
  for (int i = 0; i < 250; ++i) start += "old " + std::to_string(i) + "\n";
  test::write_text(file, start);

  Recorder rec;
  std::jthread task([&](std::stop_token stop) { run_file_tail(rec.sink(), "s1", file, stop); });
  ASSERT_TRUE(rec.wait_for(has_lines(200)));
  auto first = rec.lines();
  // The first batch is limited to the last 200 lines, so of 250 it starts at "old 50".
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(first.front(), "old 50");
  EXPECT_EQ(first.back(), "old 249");

  // "part" has no newline yet and is held back, which makes the count 202; the next append
  // completes it as a single line.
  append(file, "new 1\r\nnew 2\npart");
  ASSERT_TRUE(rec.wait_for(has_lines(202)));
  append(file, "ial\n");
  ASSERT_TRUE(rec.wait_for(has_lines(203)));
  auto lines = rec.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 200, lines.end()),
            (std::vector<std::string>{"new 1\r", "new 2", "partial"}));

  // A shorter file is read again from its start; the pending piece is forgotten.
  append(file, "dangling");
  // Gives the tail time to read the unfinished piece before the file shrinks, so that "fresh"
  // would show it if it were still pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  test::write_text(file, "fresh\n");
  ASSERT_TRUE(rec.wait_for(has_lines(204)));
  EXPECT_EQ(rec.lines().back(), "fresh");

  fs::remove(file);
  ASSERT_TRUE(rec.wait_for([](const auto& events) { return !events.empty() && events.back().ended; }));
  const auto last = rec.events().back();
  EXPECT_EQ(last.ended, "file removed");
  EXPECT_TRUE(last.lines.empty());
  EXPECT_EQ(log_tail_event_to_json(last).dump(), R"({"stream_id":"s1","lines":[],"ended":"file removed"})");
  // While the stream runs its events carry no "ended" at all.
  const auto running = rec.events().front();
  ASSERT_FALSE(running.ended);
  EXPECT_EQ(log_tail_event_to_json(running).dump().find("ended"), std::string::npos) << log_tail_event_to_json(running).dump();
}

// The followed log is replaced by a link to a file that is not served: the tail reads
// nothing through it and ends.
TEST(FileTail, ALogTurnedIntoALinkIsNotFollowed) {
  test::TempDir dir;
  const fs::path file = dir / "app.log";
  test::write_text(file, "ok 1\n");
  // Longer than the followed log, so a tail that continued through the link from its old position
  // would find text to send.
  test::write_text(dir / "secret.txt", "SECRET 1\nSECRET 2\nSECRET 3\n");
  Recorder rec;
  std::jthread task([&](std::stop_token stop) { run_file_tail(rec.sink(), "s3", file, stop); });
  ASSERT_TRUE(rec.wait_for(has_lines(1)));
  fs::create_symlink(dir / "secret.txt", dir / "swap");
  // The rename replaces the log in one step, so its name never goes missing, yet the tail still
  // reports the file as removed.
  fs::rename(dir / "swap", file);
  ASSERT_TRUE(rec.wait_for([](const auto& events) { return !events.empty() && events.back().ended.has_value(); }));
  EXPECT_EQ(rec.lines(), std::vector<std::string>{"ok 1"});
  EXPECT_EQ(rec.events().back().ended, "file removed");
}

TEST(FileTail, MissingFileEndsAtOnceAndStopEndsQuietly) {
  test::TempDir dir;
  Recorder rec;
  // Runs on the test's own thread with an empty stop token that can never request a stop, so the
  // call has to return by itself.
  run_file_tail(rec.sink(), "s2", dir / "missing.log", {});
  auto events = rec.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ended, "open failed: No such file or directory");

  test::write_text(dir / "quiet.log", "");
  Recorder quiet;
  TailStreams streams;
  streams.insert("q", std::jthread([&](std::stop_token stop) { run_file_tail(quiet.sink(), "q", dir / "quiet.log", stop); }));
  EXPECT_TRUE(streams.contains("q"));
  // The first removal finds the stream and the second does not. Neither the empty file nor the
  // stop produces an event.
  EXPECT_TRUE(streams.remove("q"));
  EXPECT_FALSE(streams.remove("q"));
  EXPECT_TRUE(quiet.events().empty());
}

}  // namespace
}  // namespace zentrix::logs
