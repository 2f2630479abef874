/*
 * These tests check which log paths may be served, how folders are scanned, and how whole files,
 * tails and pages are cut from a log. Most build a temporary base directory, write a config,
 * create files with known content and compare the result with text computed in the test. Path
 * checks come first, then scanning, then reads through the public calls, mixed with tests of the
 * line splitting and byte caps beneath them. The config must be written before the calls that use
 * it, because it decides which folders count as log sources and whether service logs come from
 * files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "config/store.h"
#include "logs/log_lines.h"
#include "logs/logs.h"
#include "support/test_env.h"

namespace zentrix::logs {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// A base directory with a log folder and a compose folder outside it.
struct LogTree {
  test::TempDir outside;
  test::TempBaseDir base;
  // Initialised from the member above, so it has to stay declared after it.
  fs::path compose_dir = outside / "compose";

  LogTree() {
    fs::create_directories(compose_dir);
    config::ZentrixConfig cfg;
    // The folder of this compose file becomes a second place logs may be served from, while its
    // parent stays outside.
    cfg.docker_compose_path = (compose_dir / "docker-compose.yml").string();
    EXPECT_TRUE(config::write_config(cfg));
  }
};

std::string numbered(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(LogPaths, RefusesSecretsAndNonLogsAndWhatLiesOutside) {
  LogTree tree;
  fs::create_directories(tree.base.path() / "logs" / "deep");
  write_text(tree.base.path() / "logs" / "daemon.log", "ok\n");
  write_text(tree.compose_dir / "compose.out", "ok\n");
  write_text(tree.outside / "secret.log", "no\n");
  // The link has a harmless name inside an allowed folder, so only resolving its target can lead
  // to a refusal.
  fs::create_symlink(tree.outside / "secret.log", tree.base.path() / "logs" / "link.log");
  struct Case {
    std::string file;  // created under the base directory's logs folder unless absolute
    std::string error;  // empty: allowed
  };
  // Names are matched without regard to case, but the message repeats the spelling given and only
  // the last path part: "deep/.ENV" is reported as '.ENV'.
  const std::vector<Case> cases = {
      {"daemon.log", ""},
      {"ZENTRIX.TOML", "Access to 'ZENTRIX.TOML' is not allowed"},
      {"Gcs-Credentials.Json", "Access to 'Gcs-Credentials.Json' is not allowed"},
      {".env", "Access to '.env' is not allowed"},
      {"deep/.ENV", "Access to '.ENV' is not allowed"},
      {"prod.env", "Access to 'prod.env' is not allowed"},
      {"settings.toml", "Access to 'settings.toml' is not allowed"},
      {"server.key", "Access to 'server.key' is not allowed"},
      {"id_rsa", "Access to 'id_rsa' is not allowed"},
      {"deep/Id_Ed25519", "Access to 'Id_Ed25519' is not allowed"},
      {"link.log", "outside allowed log directories"},
  };
  for (const auto& c : cases) {
    const fs::path path = tree.base.path() / "logs" / c.file;
    // symlink_status looks at the link itself, so "link.log" counts as present and is not written
    // through. The other names are created because a path that does not exist would fail with a
    // different error kind.
    if (!fs::exists(fs::symlink_status(path))) write_text(path, "x\n");
    auto result = validate_log_path(path.string());
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.file << ": " << result.error().message;
      EXPECT_EQ(*result, fs::canonical(path));
    } else {
      ASSERT_FALSE(result) << c.file;
      EXPECT_EQ(result.error().kind, ErrorKind::PermissionDenied) << c.file;
      EXPECT_NE(result.error().message.find(c.error), std::string::npos) << c.file << ": " << result.error().message;
    }
  }
  EXPECT_TRUE(validate_log_path((tree.compose_dir / "compose.out").string()));
  // The allowed folder itself passes as well, not only the files in it.
  EXPECT_TRUE(validate_log_path(tree.compose_dir.string()));
  auto outside = validate_log_path((tree.outside / "secret.log").string());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message,
            "Path '" + fs::canonical(tree.outside / "secret.log").string() + "' is outside allowed log directories");
  // A path that cannot be resolved is a validation error rather than a denied one, and its message
  // quotes the path as it was given.
  auto missing = validate_log_path((tree.base.path() / "nope.log").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Validation);
  EXPECT_TRUE(missing.error().message.starts_with("Cannot resolve path '" + (tree.base.path() / "nope.log").string()));
}

// Folders that may not be served stay unserved: a compose file in a home folder that holds
// the base folder (a place the detection searches, so a save takes it), and a log folder
// written by hand as a folder many programs share.
TEST(LogPaths, FoldersThatMayNotBeServedAreNoLogSource) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv base_env("ZENTRIX_BASE_DIR", (home / ".local" / "state" / "zelv-zentrix").string());
  config::ZentrixConfig cfg;
  // The compose file's folder is the home folder itself, and the base directory lies three levels
  // below it. Serving that folder would expose everything in the home.
  cfg.docker_compose_path = (home / "docker-compose.yml").string();
  ASSERT_TRUE(config::write_config(cfg));
  write_text(home / "secret.log", "no\n");
  for (const auto& source : directory_log_sources()) EXPECT_NE(source.source_type, "docker") << source.path;
  // Both the file and the folder are refused, so leaving the folder out of the source list is not
  // the only barrier.
  EXPECT_FALSE(validate_log_path((home / "secret.log").string()));
  EXPECT_FALSE(validate_log_path(home.path().string()));

  test::hand_edit_config([](config::ZentrixConfig& c) { c.native_logs_dir = "/var/log"; });
  auto shared = validate_log_path("/var/log");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().kind, ErrorKind::PermissionDenied);
}

TEST(LogScan, ListsLogsThreeLevelsDownNewestFirstWithoutLinksOrSecrets) {
  LogTree tree;
  const fs::path root = tree.base.path();
  write_text(root / "a.log", "a\n");
  write_text(root / "1" / "2" / "3" / "deep.err", "d\n");
  // One folder deeper than "deep.err", which sits in the third level below the root and is the
  // last depth listed.
  write_text(root / "1" / "2" / "3" / "4" / "too-deep.log", "x\n");
  // The upper-case extension still counts as a log, whereas "notes.txt" and ".env" beside it are
  // left out.
  write_text(root / "1" / "b.OUT", "b\n");
  write_text(root / "1" / "notes.txt", "n\n");
  write_text(root / "1" / ".env", "SECRET=1\n");
  write_text(tree.outside / "elsewhere" / "other.log", "o\n");
  // A scan that followed folder links would list "other.log" from outside the root.
  fs::create_directory_symlink(tree.outside / "elsewhere", root / "linked");
  const auto when = [](int minute) {
    // 2026-03-01 00:00:00 UTC
    return std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1772323200}} +
                                             std::chrono::minutes(minute));
  };
  // Explicit times make the order independent of how quickly the files were created: minutes 3, 2
  // and 1 give deep.err, b.OUT, a.log.
  fs::last_write_time(root / "a.log", when(1));
  fs::last_write_time(root / "1" / "2" / "3" / "deep.err", when(3));
  fs::last_write_time(root / "1" / "b.OUT", when(2));

  auto files = scan_log_files(root.string());
  ASSERT_TRUE(files) << files.error().message;
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.name);
  // zentrix.toml and the files above are in the root too; only logs are listed.
  EXPECT_EQ(names, (std::vector<std::string>{"deep.err", "b.OUT", "a.log"}));
  // The time is expected as UTC text with whole seconds, whatever the time zone of the machine.
  EXPECT_EQ((*files)[0].modified_at, "2026-03-01 00:03:00");
  EXPECT_EQ((*files)[0].size_bytes, 2u);
  EXPECT_EQ((*files)[0].path, (root / "1" / "2" / "3" / "deep.err").string());
}

TEST(LogRead, SelectsTailPagesAndWholeText) {
  LogTree tree;
  const fs::path file = tree.base.path() / "app.log";
  write_text(file, numbered(1000));
  // The first three fields are the request; first and count are the offset and number of lines
  // expected back.
  struct Case {
    std::optional<std::uint64_t> tail, offset, limit;
    std::uint64_t first, count;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, 0, 1000},  // whole
      {5, std::nullopt, std::nullopt, 995, 5},              // tail
      {5000, std::nullopt, std::nullopt, 0, 1000},          // tail longer than the file
      {std::nullopt, 10, std::nullopt, 10, 500},            // page of the default size
      {std::nullopt, 990, 50, 990, 10},                     // page cut by the end
      {std::nullopt, 5000, 5, 1000, 0},                     // page beyond the end
      {0, 10, std::nullopt, 0, 1000},                       // tail 0: the offset is not applied
      {7, 10, 3, 993, 7},                                   // tail wins over the page
  };
  for (const auto& c : cases) {
    auto read = read_log(file.string(), c.tail, c.offset, c.limit);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->path, fs::canonical(file).string());
    EXPECT_EQ(read->total_lines, 1000u);
    EXPECT_EQ(read->offset, c.first);
    EXPECT_EQ(read->lines_returned, c.count);
    std::string expected;
    // Lines are joined by newlines with none after the last, so an empty range gives an empty
    // string.
    for (std::uint64_t i = c.first; i < c.first + c.count; ++i) {
      if (i > c.first) expected += '\n';
      expected += "line " + std::to_string(i);
    }
    EXPECT_EQ(read->content, expected);
  }
}

TEST(LogRead, CarriageReturnsUnfinishedLastLineAndBrokenBytes) {
  LogTree tree;
  const fs::path file = tree.base.path() / "mixed.log";
  // The text has five lines, counting the empty one and the unfinished "last". The byte 0xff is
  // not valid UTF-8 and comes back as the replacement character, three bytes long.
  write_text(file, "one\r\ntwo\n\nbad \xff end\nlast");
  // A tail of 10 covers all five lines, so the whole read and the tail read must give the same
  // text.
  for (auto tail : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{10}}) {
    auto read = read_log(file.string(), tail, std::nullopt, std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->content, "one\ntwo\n\nbad \xEF\xBF\xBD end\nlast");
    EXPECT_EQ(read->total_lines, 5u);
  }
  auto page = read_log(file.string(), std::nullopt, 1, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content, "two\n");
}

TEST(LogRead, WholeReadsStopAtFiftyMebibytes) {
  LogTree tree;
  const fs::path file = tree.base.path() / "big.log";
  {
    std::ofstream out(file);
    out << "first\n";
  }
  // A file of exactly the limit is still read whole. The zero bytes contain no newline, so they
  // form one second line.
  fs::resize_file(file, kWholeReadLimit);  // sparse: the rest reads as zero bytes
  auto exact = read_log(file.string(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->total_lines, 2u);

  fs::resize_file(file, kWholeReadLimit + 1);
  for (auto tail : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    // With tail 0 a page number does not apply, so the whole file would be read.
    for (auto offset : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{10}}) {
      // No tail with an offset is a page request, which is allowed for a large file, so only the
      // three combinations that mean a whole read are tried.
      if (!tail && offset) continue;
      auto refused = read_log(file.string(), tail, offset, std::nullopt);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, ErrorKind::Validation);
      EXPECT_EQ(refused.error().message, "File is 50 MB — use tail or pagination to read large files");
    }
  }
  auto page = read_log(file.string(), std::nullopt, 0, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content, "first");
  // The last line is the long run of zero bytes. Only its count and position are compared, not its
  // content.
  auto tail = read_log(file.string(), 1, std::nullopt, std::nullopt);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->lines_returned, 1u);
  EXPECT_EQ(tail->offset, 1u);
}

// Random texts are split in memory, and that split is the reference for both file readers.
TEST(LogLines, WindowsAndTailsAgreeWithTheWholeSplit) {
  test::TempDir dir;
  // The fixed seed gives the same sequence of texts on each run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(7);
  // Two newlines in the alphabet make short and empty lines common. The byte 0xc3 opens a UTF-8
  // sequence that no character here can complete, so broken text occurs too.
  const std::string alphabet = "ab\r\n\n\xc3";
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 300);
    for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    const fs::path file = dir / "t.log";
    write_text(file, text);
    const auto all = split_lines(text);
    // Ranges from 0 to 11, so it covers asking for nothing and asking for more lines than the text
    // has.
    const std::uint64_t n = rng() % 12;
    auto last = read_last_lines(file, n, text.size());
    ASSERT_TRUE(last);
    // Without the minimum, a count larger than the number of lines would move the iterator before
    // the beginning.
    std::vector<std::string> expected_tail(all.end() - static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, all.size())),
                                           all.end());
    EXPECT_EQ(*last, expected_tail) << round;
    const std::uint64_t first = rng() % 8;
    auto window = read_line_window(file, first, n);
    ASSERT_TRUE(window);
    // The total counts the whole file, including lines before and after the window.
    EXPECT_EQ(window->total, all.size());
    std::vector<std::string> expected_window;
    for (std::uint64_t i = first; i < std::min<std::uint64_t>(all.size(), first + n); ++i) expected_window.emplace_back(all[i]);
    EXPECT_EQ(window->lines, expected_window) << round;
  }
}

// A tail keeps the lines nearest the end that fit the byte cap, a page those nearest its
// first line; a single line longer than the cap keeps its end (tail) or its start (page).
TEST(LogLines, TailsAndWindowsStopAtTheByteCap) {
  test::TempDir dir;
  const fs::path file = dir / "t.log";
  using Lines = std::vector<std::string>;
  // The same count and cap are applied from both ends of the text, so each row gives two expected
  // results.
  struct Case {
    std::string text;
    std::uint64_t count;
    std::uint64_t max_bytes;
    Lines tail;
    Lines window;  // from the first line
  };
  // The newline after the last kept line is not charged to the cap: two lines of four bytes need 4
  // + 1 + 4 = 9, and a single one fits a cap of 4. In the final row "abc" fits from the end, but
  // from the start the cap is used up by "01234".
  for (const auto& c : std::initializer_list<Case>{
           {"aaaa\nbbbb\ncccc\n", 3, 100, {"aaaa", "bbbb", "cccc"}, {"aaaa", "bbbb", "cccc"}},
           {"aaaa\nbbbb\ncccc\n", 3, 10, {"bbbb", "cccc"}, {"aaaa", "bbbb"}},
           {"aaaa\nbbbb\ncccc", 3, 9, {"bbbb", "cccc"}, {"aaaa", "bbbb"}},
           {"aaaa\nbbbb\ncccc\n", 3, 4, {"cccc"}, {"aaaa"}},
           {"aaaa\r\nbbbb\r\ncccc\r\n", 2, 12, {"bbbb", "cccc"}, {"aaaa", "bbbb"}},
           {"0123456789abcdefghij", 1, 5, {"fghij"}, {"01234"}},
           {"abc\n0123456789\n", 1, 5, {"56789"}, {"abc"}},
           {"0123456789\nabc\n", 2, 5, {"abc"}, {"01234"}},
       }) {
    write_text(file, c.text);
    auto tail = read_last_lines(file, c.count, c.text.size(), c.max_bytes);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, c.tail) << c.text << " / " << c.max_bytes;
    auto window = read_line_window(file, 0, c.count, c.max_bytes);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->lines, c.window) << c.text << " / " << c.max_bytes;
    // The cap shortens what is returned, not the count of lines in the file.
    EXPECT_EQ(window->total, split_lines(c.text).size());
  }
}

// A container's log arrives oldest first in frames of any size; what is kept is the same
// whole lines nearest the end however the frames fall.
TEST(LogLines, StreamedTextKeepsTheLastLinesWithinTheCap) {
  // Unlike the line readers above, the collector counts a final newline. At a cap of 9,
  // "bbbb\ncccc\n" is 10 bytes and so only "cccc\n" stays, while without the last newline both
  // lines fit.
  struct Case {
    std::string text;
    std::uint64_t max_bytes;
    std::string kept;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"aaaa\nbbbb\ncccc\n", 100, "aaaa\nbbbb\ncccc\n"},
           {"aaaa\nbbbb\ncccc\n", 10, "bbbb\ncccc\n"},
           {"aaaa\nbbbb\ncccc\n", 9, "cccc\n"},
           {"aaaa\nbbbb\ncccc", 9, "bbbb\ncccc"},
           {"aaaa\nbbbb\n0123456789", 5, "56789"},
           {"aaaa\nbbbb\n0123456789\n", 5, "6789\n"},
           {"", 5, ""},
       }) {
    // Frames of one byte split the text at every position, and a frame of 1000 delivers it in a
    // single piece.
    for (std::size_t frame : {1, 3, 7, 1000}) {
      // finish is called on a moved object, so each frame size starts with a new collector.
      LastBytes kept(c.max_bytes);
      for (std::size_t at = 0; at < c.text.size(); at += frame) kept.append(std::string_view(c.text).substr(at, frame));
      EXPECT_EQ(std::move(kept).finish(), c.kept) << c.text << " / " << c.max_bytes << " / frames of " << frame;
    }
  }
}

// A tail or a page that covers a file above 50 MiB answers at most 50 MiB of it, with
// the counts telling where that part lies.
TEST(LogRead, TailsAndPagesOfALargeFileAreCappedAtFiftyMebibytes) {
  LogTree tree;
  const fs::path file = tree.base.path() / "large.log";
  const std::string line(1023, 'x');
  constexpr std::uint64_t kLines = 53'000;  // 1 KiB each: 51.8 MiB
  {
    std::ofstream out(file, std::ios::binary);
    // The number and its space take seven characters, replacing seven of the 1023, so each line is
    // 1024 bytes with its newline. About 51,200 such lines fill 50 MiB, fewer than the file holds.
    for (std::uint64_t i = 0; i < kLines; ++i) out << fmt::format("{:06} ", i) << line.substr(7) << '\n';
  }
  auto tail = read_log(file.string(), kLines * 2, std::nullopt, std::nullopt);
  ASSERT_TRUE(tail) << tail.error().message;
  EXPECT_LE(tail->content.size(), kWholeReadLimit);
  EXPECT_EQ(tail->total_lines, kLines);
  EXPECT_LT(tail->lines_returned, kLines);
  // The offset must account for the lines dropped by the cap: if 51,200 of 53,000 lines come back,
  // it is 1,800.
  EXPECT_EQ(tail->offset, kLines - tail->lines_returned);
  // The number written in the first returned line must equal the reported offset, which ties the
  // count to the actual text.
  EXPECT_TRUE(tail->content.starts_with(fmt::format("{:06} ", tail->offset))) << tail->content.substr(0, 16);
  EXPECT_TRUE(tail->content.ends_with(fmt::format("{:06} ", kLines - 1) + line.substr(7)));

  auto page = read_log(file.string(), std::nullopt, 10, kLines);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_LE(page->content.size(), kWholeReadLimit);
  EXPECT_EQ(page->offset, 10u);
  EXPECT_EQ(page->total_lines, kLines);
  EXPECT_LT(page->lines_returned, kLines - 10);
  EXPECT_TRUE(page->content.starts_with("000010 "));
  EXPECT_TRUE(page->content.ends_with(fmt::format("{:06} ", 10 + page->lines_returned - 1) + line.substr(7)));
}

// The log is swapped for a link to a file that is not served, over and over, while it is
// read: the read opens what was checked (no link followed, a regular file), so the other
// file's text never comes back, only the log's or a refusal.
TEST(LogRead, AFileSwappedForALinkAfterTheCheckIsNeverRead) {
  LogTree tree;
  const fs::path logs = tree.base.path() / "logs";
  fs::create_directories(logs);
  write_text(tree.outside / "secret.txt", "SECRET\n");
  const fs::path log = logs / "a.log";
  write_text(log, "ok\n");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      // The overloads taking an error code are used so that a failed file operation does not throw
      // out of the thread, which would end the process.
      std::error_code ec;
      const fs::path next = logs / ("next-" + std::to_string(i % 2));
      fs::remove(next, ec);
      if (i % 2 == 0) {
        fs::create_symlink(tree.outside / "secret.txt", next, ec);
      } else {
        write_text(next, "ok\n");
      }
      // The replacement is prepared under another name and renamed over the log, so a reader finds
      // either the link or the file at that name, not a half-written one.
      fs::rename(next, log, ec);
    }
  });
  for (int i = 0; i < 1500; ++i) {
    // A whole read and a tail read are both raced against the swaps.
    for (const auto tail : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
      auto read = read_log(log.string(), tail, std::nullopt, std::nullopt);
      // A refusal is an accepted outcome; only a successful read has its content checked.
      if (read) ASSERT_EQ(read->content, "ok") << "read " << i;
    }
  }
  stop = true;
  // The swapper must have finished before the log is recreated, or it could put a link back.
  swapper.join();
  // Once it stays a file, it is read.
  fs::remove(log);
  write_text(log, "ok\n");
  auto settled = read_log(log.string(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(settled) << settled.error().to_string();
  EXPECT_EQ(settled->content, "ok");
}

// A link planted at a service's log name after the save is not read through.
TEST(ServiceLogs, ALinkAtTheLogsNameIsNotReadThrough) {
  test::TempBaseDir base;
  test::TempDir outside;
  config::ZentrixConfig cfg;
  cfg.deployment_mode = config::DeploymentMode::Native;
  ASSERT_TRUE(config::write_config(cfg));
  write_text(outside / "secret.txt", "SECRET\n");
  fs::create_directories(base.path() / "logs");
  fs::create_symlink(outside / "secret.txt", base.path() / "logs" / "zelv-orv.log");
  auto read = read_service_logs("zelv-orv", 10, std::nullopt, std::nullopt);
  ASSERT_FALSE(read) << *read;
  // The link is reported as an I/O error, unlike an absent log, which is answered with a plain
  // message and counts as success.
  EXPECT_EQ(read.error().kind, ErrorKind::Io);
}

TEST(ServiceLogs, NativeNamesComeFromTheServiceTable) {
  test::TempBaseDir base;
  config::ZentrixConfig cfg;
  cfg.deployment_mode = config::DeploymentMode::Native;
  ASSERT_TRUE(config::write_config(cfg));
  // The second name is a file that really exists in the base directory, so the refusal must come
  // from the name not being a known service.
  for (const std::string name : {"../zentrix", "zentrix.toml", "nope"}) {
    auto refused = read_service_logs(name, 10, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "Unknown service: " + name);
  }
  // A known service that has not written a log yet is not a failure; the caller gets a sentence in
  // place of log text.
  auto none = read_service_logs("zelv-orv", 10, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "No log file found for zelv-orv");
  write_text(base.path() / "logs" / "zelv-orv.log", numbered(50));
  auto last = read_service_logs("zelv-orv", 2, std::nullopt, std::nullopt);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "line 48\nline 49");
  // The prefix makes read_log fetch a service's log by name, here from the native log file. The
  // usual paging still applies: offset 49 of 50 lines leaves one.
  auto container = read_log("container:zelv-orv", std::nullopt, 49, std::nullopt);
  ASSERT_TRUE(container);
  EXPECT_EQ(container->path, "container:zelv-orv");
  EXPECT_EQ(container->content, "line 49");
  EXPECT_EQ(container->total_lines, 50u);
}

}  // namespace
}  // namespace zentrix::logs
