// The log commands through the real dispatcher: what the page's arguments become, which
// error text each failure answers, and the list of every source's files.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "logs/tail.h"
#include "support/command_call.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::command_answer;
using test::invalid_args_answer;
using test::error_of;
using test::write_text;

// Sends the log page's commands through the dispatcher and compares whole answers, "ok " or "error
// " followed by JSON, so a changed wording or a changed order of keys also fails. Each test first
// prepares a base directory, then writes the configuration or log files that the command is to
// find, then asks. Generated lines carry their own index, which lets the text of an answer show
// exactly which lines were picked. The registry of running tails is shared by the whole process,
// so a test that puts a stream there must also take it out.
std::string numbered(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

std::string lines_text(int first, int count) {
  std::string text = numbered(first, count);
  if (!text.empty()) text.pop_back();
  return text;
}

// EXPECT_TRUE does not end the test, so an error answer is recorded and then yields a null value
// instead of a parse exception. The 3 skips "ok ".
ordered_json ok_json(const std::string& answer) {
  EXPECT_TRUE(answer.starts_with("ok ")) << answer;
  return answer.starts_with("ok ") ? ordered_json::parse(answer.substr(3)) : ordered_json();
}

// Fixed file times make the sort order and the printed time predictable: at_minute(3) is listed as
// "2026-03-01 00:03:00". The file clock may count from another epoch than the system clock, hence
// the conversion.
fs::file_time_type at_minute(int minute) {
  // 2026-03-01 00:00:00 UTC
  return std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1772323200}} +
                                           std::chrono::minutes(minute));
}

std::vector<std::string> paths_of(const ordered_json& files) {
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file["path"].get<std::string>());
  return paths;
}

TEST(GuiLogFiles, EverySourcesFilesNewestFirstWithDuplicatesKept) {
  test::TempBaseDir base;
  // The compose folder lies inside the base directory: both sources find its log.
  const fs::path compose_dir = base.path() / "compose";
  write_text(compose_dir / "up.log", "u\n");
  write_text(base.path() / "a.log", "a\n");
  write_text(base.path() / "same-1.log", "s\n");
  write_text(base.path() / "same-2.log", "s\n");
  config::ZentrixConfig config;
  // Only the folder part matters here: docker-compose.yml itself is never created, and its folder
  // is still searched.
  config.docker_compose_path = (compose_dir / "docker-compose.yml").string();
  ASSERT_TRUE(config::write_config(config));
  // The times are set after all files are written, because a later write would move them to the
  // present.
  fs::last_write_time(base.path() / "a.log", at_minute(1));
  fs::last_write_time(compose_dir / "up.log", at_minute(3));
  fs::last_write_time(base.path() / "same-1.log", at_minute(2));
  fs::last_write_time(base.path() / "same-2.log", at_minute(2));

  const auto without = command_answer("list_log_files");
  // An explicit null counts as an argument left out, so both calls must give the same text.
  EXPECT_EQ(command_answer("list_log_files", R"({"path":null})"), without);
  const auto files = ok_json(without);
  const std::string root = fs::canonical(base.path()).string();
  // Equal times keep the order in which the sources' scans listed them.
  const auto same_first = paths_of(ok_json(command_answer("list_log_files", ordered_json{{"path", root}}.dump())));
  // Which of the two equally old files comes first depends on the directory scan, so the expected
  // order is read from a listing of the base folder alone instead of being assumed.
  std::vector<std::string> same;
  for (const auto& p : same_first) {
    if (p.find("same-") != std::string::npos) same.push_back(p);
  }
  ASSERT_EQ(same.size(), 2u);
  // Minutes 3, 3, 2, 2, 1. The file up.log stands twice because the base directory and the compose
  // folder each find it, and duplicates are not merged.
  EXPECT_EQ(paths_of(files), (std::vector<std::string>{root + "/compose/up.log", root + "/compose/up.log", same[0],
                                                       same[1], root + "/a.log"}));
  // Comparing dumps checks the order of the keys as well as the values. The size 2 is the letter
  // and its line feed.
  EXPECT_EQ(files[0].dump(), ordered_json({{"name", "up.log"},
                                           {"path", root + "/compose/up.log"},
                                           {"size_bytes", 2},
                                           {"modified_at", "2026-03-01 00:03:00"}})
                                 .dump());
}

TEST(GuiLogFiles, NoSourceFolderListsNothingAndAPathOutsideAnswersTheDisplayText) {
  test::TempDir dir;
  // The base directory does not exist, which must give an empty list and not an error.
  test::ScopedEnv base("ZENTRIX_BASE_DIR", (dir.path() / "never-made").string());
  EXPECT_EQ(command_answer("list_log_files"), "ok []");
  EXPECT_EQ(command_answer("list_log_files", R"({"path":"/etc"})"),
            error_of("Permission denied: Path '/etc' is outside allowed log directories"));
  EXPECT_EQ(command_answer("list_log_files", R"({"path":7})"),
            invalid_args_answer("path", "list_log_files", "invalid type: integer `7`, expected a string"));
}

TEST(GuiLogFiles, StoppingATailIsNeverAnError) {
  // Stopping an unknown id answers like a real stop, so the page need not know whether its stream
  // still exists. Only a missing streamId is refused.
  EXPECT_EQ(command_answer("tail_log_stop", R"({"streamId":"never-started"})"), "ok null");
  EXPECT_EQ(command_answer("tail_log_stop", R"({"streamId":"never-started"})"), "ok null");
  EXPECT_EQ(command_answer("tail_log_stop"),
            invalid_args_answer("streamId", "tail_log_stop", "missing field `streamId`"));

  // The thread writes to this local through a reference, so the test must not return before the
  // thread has set it; the wait_until below sees to that.
  std::atomic<bool> stopped{false};
  // A plain thread is registered by hand, so this checks the stop command alone, without a log
  // file or a reader.
  logs::tail_streams().insert("gui-test-stream", std::jthread([&](std::stop_token stop) {
                                while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                stopped = true;
                              }));
  EXPECT_EQ(command_answer("tail_log_stop", R"({"streamId":"gui-test-stream"})"), "ok null");
  // The entry must be gone as soon as the command answers, while the thread's own end is waited
  // for, since it may still be in its 5 ms sleep.
  EXPECT_FALSE(logs::tail_streams().contains("gui-test-stream"));
  EXPECT_TRUE(test::wait_until([&] { return stopped.load(); }));
  EXPECT_EQ(command_answer("tail_log_stop", R"({"streamId":"gui-test-stream"})"), "ok null");
}

TEST(GuiLogFiles, PagesOfALogFile) {
  test::TempBaseDir base;
  const fs::path small = base.path() / "app.log";
  write_text(small, numbered(0, 300));
  const std::string small_path = fs::canonical(small).string();
  // The extra text is raw JSON starting with a comma, put behind the path, so that null, 0 and
  // missing arguments can be told apart.
  const auto read = [&](const std::string& extra) {
    return ok_json(command_answer("read_log_file", R"({"path":")" + small_path + "\"" + extra + "}"));
  };
  const auto whole = read("");
  EXPECT_EQ(whole["total_lines"], 300);
  EXPECT_EQ(whole["lines_returned"], 300);
  // Here a tail of 0 means no tail at all and gives the whole file, unlike get_container_logs,
  // where 0 gives an empty text.
  EXPECT_EQ(read(R"(,"tail":0)"), whole);
  EXPECT_EQ(read(R"(,"tail":null,"offset":null,"limit":null)"), whole);
  const auto page = read(R"(,"offset":295,"limit":3)");
  EXPECT_EQ(page.dump(), ordered_json({{"path", small_path},
                                       {"content", lines_text(295, 3)},
                                       {"total_lines", 300},
                                       {"offset", 295},
                                       {"lines_returned", 3}})
                             .dump());
  // An offset beyond the end is no error: 1000 is brought back to the total of 300 and the page is
  // empty.
  const auto past = read(R"(,"offset":1000)");
  EXPECT_EQ(past["content"], "");
  EXPECT_EQ(past["offset"], 300);
  EXPECT_EQ(past["lines_returned"], 0);

  // A sparse file of 60,000,000 bytes: refused whole, its last lines served.
  const fs::path big = base.path() / "big.log";
  {
    std::ofstream out(big);
    out << "head\n";
  }
  const std::string end_lines = numbered(1, 200);
  fs::resize_file(big, 60'000'000 - end_lines.size());
  {
    std::ofstream out(big, std::ios::app);
    out << end_lines;
  }
  ASSERT_EQ(fs::file_size(big), 60'000'000u);
  const std::string big_path = fs::canonical(big).string();
  // 60,000,000 / 1,048,576 is 57.2, shown as 57 MB.
  EXPECT_EQ(command_answer("read_log_file", ordered_json{{"path", big_path}}.dump()),
            error_of("Validation failed: File is 57 MB — use tail or pagination to read large files"));
  const auto tail = ok_json(command_answer("read_log_file", ordered_json{{"path", big_path}, {"tail", 100}}.dump()));
  EXPECT_EQ(tail["content"], lines_text(101, 100));
  EXPECT_EQ(tail["lines_returned"], 100);
  // The total is not fixed by the test; only its relation to the offset is: the tail starts 100
  // lines before the end.
  EXPECT_EQ(tail["offset"].get<std::uint64_t>(), tail["total_lines"].get<std::uint64_t>() - 100);

  EXPECT_EQ(command_answer("read_log_file", R"({"tail":5})"),
            invalid_args_answer("path", "read_log_file", "missing field `path`"));
  for (const char* bad : {"-1", "2.5"}) {
    EXPECT_EQ(command_answer("read_log_file", R"({"path":")" + small_path + R"(","offset":)" + bad + "}"),
              invalid_args_answer("offset", "read_log_file",
                                  std::string("invalid type: ") + (bad[0] == '-' ? "integer `-1`" : "floating point `2.5`") +
                                      ", expected u64"));
  }
}

TEST(GuiLogFiles, RecentOutputOfANativeService) {
  test::TempBaseDir base;
  config::ZentrixConfig config;
  config.deployment_mode = config::DeploymentMode::Native;
  ASSERT_TRUE(config::write_config(config));
  // A log that does not exist yet is answered as text with "ok", so the page can show it in place
  // of the log.
  EXPECT_EQ(command_answer("get_container_logs", R"({"containerName":"zelv-orv"})"),
            "ok \"No log file found for zelv-orv\"");

  write_text(base.path() / "logs" / "zelv-orv.log", numbered(0, 300));
  const auto last_200 = "ok " + ordered_json(lines_text(100, 200)).dump();
  EXPECT_EQ(command_answer("get_container_logs", R"({"containerName":"zelv-orv"})"), last_200);
  EXPECT_EQ(command_answer("get_container_logs", R"({"containerName":"zelv-orv","tail":null})"), last_200);
  EXPECT_EQ(command_answer("get_container_logs", R"({"containerName":"zelv-orv","tail":0})"), "ok \"\"");
  // The times only narrow a container's output; a native log ignores them.
  EXPECT_EQ(command_answer("get_container_logs", R"({"containerName":"zelv-orv","tail":2,"since":5,"until":-1})"),
            "ok " + ordered_json(lines_text(298, 2)).dump());
  // Names reach a file path only as a service of the native table, also in the
  // "container:" form of a log file page.
  EXPECT_EQ(command_answer("get_container_logs", R"({"containerName":"../zentrix"})"),
            error_of("Validation failed: Unknown service: ../zentrix"));
  EXPECT_EQ(command_answer("read_log_file", R"({"path":"container:../zentrix"})"),
            error_of("Validation failed: Unknown service: ../zentrix"));
  const auto paged = ok_json(command_answer("read_log_file", R"({"path":"container:zelv-orv","offset":298})"));
  EXPECT_EQ(paged["content"], lines_text(298, 2));
  EXPECT_EQ(paged["total_lines"], 300);

  struct Bad {
    const char* args;
    const char* key;
    const char* message;
  };
  // 4294967296 is one more than a u32 can hold. The types of since and until are checked although
  // a native log ignores their values, and the snake_case spelling of the name counts as a missing
  // field.
  for (const auto& bad : {
           Bad{R"({"containerName":"zelv-orv","tail":-1})", "tail", "invalid type: integer `-1`, expected u32"},
           Bad{R"({"containerName":"zelv-orv","tail":2.5})", "tail", "invalid type: floating point `2.5`, expected u32"},
           Bad{R"({"containerName":"zelv-orv","tail":4294967296})", "tail",
               "invalid type: integer `4294967296`, expected u32"},
           Bad{R"({"containerName":"zelv-orv","since":1.5})", "since", "invalid type: floating point `1.5`, expected i64"},
           Bad{R"({"containerName":"zelv-orv","until":"now"})", "until", "invalid type: string \"now\", expected i64"},
           Bad{R"({"container_name":"zelv-orv"})", "containerName", "missing field `containerName`"},
       }) {
    EXPECT_EQ(command_answer("get_container_logs", bad.args), invalid_args_answer(bad.key, "get_container_logs", bad.message))
        << bad.args;
  }
}

}  // namespace
}  // namespace zentrix
