#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "audit/audit_log.h"
#include "audit/cloud_copy.h"
#include "base/gzip.h"
#include "base/log.h"
#include "config/store.h"
#include "firestore/client.h"
#include "os/machine.h"
#include "support/child_process.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace zentrix::audit {
namespace {

using test::CloudFault;

struct LogCapture : test::LogCapture {
  LogCapture() : test::LogCapture("audit") {}
};

std::string line(int n) {
  return "2026-03-04T10:15:0" + std::to_string(n % 10) + "+05:30\tsync\tzentrix.toml\tkey" + std::to_string(n) +
         "\t\"old\" \u2192 \"new" + std::to_string(n) + "\"\tby=op\tbackup=\n";
}

// The audit document creations after the first `after` ones answer `status`.
CloudFault create_fails(int status, int after) {
  auto fault = CloudFault::fail("POST", "/audit", status);
  fault.after = after;
  return fault;
}

// Runs the copy in a child process and kills it (-9) while the cloud holds, unanswered, its
// create after the first `after` ones; false when the copy never got that far.
bool copy_killed_at_held_create(test::CloudFake& cloud, int after) {
  auto hold = CloudFault::held("POST", "/audit");
  hold.after = after;
  cloud.inject(hold);
  test::ChildProcess copy([] {
    sync_audit_to_cloud();
    return 0;
  });
  const bool reached =
      copy.started() && test::wait_until([&] { return cloud.held_requests() == 1; }, std::chrono::seconds(60));
  copy.signal(SIGKILL);
  copy.wait();
  return reached;
}

class AuditCloudCopy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud.install_key("H1")); }

  void write_log(const std::string& text) { test::write_text(audit_log_path(), text); }
  // The saved offset, without the hash of the line before it.
  std::optional<std::string> offset() const {
    if (!std::filesystem::exists(audit_offset_path())) return std::nullopt;
    const std::string state = test::read_text(audit_offset_path());
    return state.substr(0, state.find(' '));
  }
  // The `key` field of each document created, in the order the requests came.
  std::vector<std::string> sent_keys() const {
    std::vector<std::string> keys;
    for (const auto& ex : cloud.requests_to("/documents/hospital/H1/audit")) {
      if (ex.method != "POST") continue;
      keys.push_back(base::Json::parse(ex.body)["fields"]["key"]["stringValue"].get<std::string>());
    }
    return keys;
  }
  std::size_t stored() const { return cloud.collection_paths("hospital/H1/audit").size(); }

  test::TempBaseDir base;
  test::CloudFake cloud;
  std::unique_ptr<test::CloudFake::Endpoints> env = cloud.endpoints();
};

TEST_F(AuditCloudCopy, SendsEveryCompleteLineOnceInFileOrder) {
  const std::string complete = line(1) + line(2) + line(3);
  write_log(complete + "2026-03-04T10:15:09+05:30\tsync\tzentrix.toml\tkey4");  // still being written
  LogCapture log;
  sync_audit_to_cloud();
  EXPECT_EQ(sent_keys(), (std::vector<std::string>{"key1", "key2", "key3"}));
  EXPECT_EQ(offset(), std::to_string(complete.size()));
  EXPECT_EQ(log.lines().back(), "Audit: 3 entries copied to the cloud");

  // The rest of the last line arrives; only it is sent next time.
  write_log(complete + line(4));
  cloud.clear_requests();
  sync_audit_to_cloud();
  EXPECT_EQ(sent_keys(), std::vector<std::string>{"key4"});
  EXPECT_EQ(log.lines().back(), "Audit: 1 entry copied to the cloud");
  EXPECT_EQ(stored(), 4u);

  // Nothing new: not even a token is asked for.
  cloud.clear_requests();
  sync_audit_to_cloud();
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(AuditCloudCopy, StaleOrDamagedOffsetStartsAgainFromTheTop) {
  const std::string log_text = line(1) + line(2);
  for (const std::string stored_offset : {"100000", "garbage", "-1"}) {
    write_log(log_text);
    test::write_text(audit_offset_path(), stored_offset);
    cloud.clear_requests();
    sync_audit_to_cloud();
    EXPECT_EQ(sent_keys(), (std::vector<std::string>{"key1", "key2"})) << stored_offset;
    EXPECT_EQ(offset(), std::to_string(log_text.size()));
    // Sent again, each entry finds its document there: the trail holds it once.
    EXPECT_EQ(stored(), 2u) << stored_offset;
  }
}

// Each document's id is the line's place and content: a line sent again (after a crash, a
// kill or an answer the cloud never gave) finds its document and adds none.
TEST_F(AuditCloudCopy, EachLineHasItsOwnDocumentIdAndASecondSendAddsNothing) {
  const std::string first = line(1);
  const std::string second = line(2);
  write_log(first + second);
  sync_audit_to_cloud();
  const auto id = [](std::uint64_t at, const std::string& text) {
    return "hospital/H1/audit/" + audit_document_id(at, text.substr(0, text.size() - 1));
  };
  auto paths = cloud.collection_paths("hospital/H1/audit");
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> want{id(0, first), id(first.size(), second)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);
  for (const auto& ex : cloud.requests_to("/documents/hospital/H1/audit")) {
    EXPECT_NE(ex.target.find("documentId="), std::string::npos) << ex.target;
  }

  std::filesystem::remove(audit_offset_path());
  LogCapture log;
  sync_audit_to_cloud();
  EXPECT_EQ(stored(), 2u);
  EXPECT_EQ(log.lines().back(), "Audit: 2 entries were already in the cloud from an earlier run");
  EXPECT_EQ(offset(), std::to_string(first.size() + second.size()));

  // The same text elsewhere in a replaced log is another entry; another text at the same
  // place too.
  EXPECT_NE(audit_document_id(0, "a"), audit_document_id(1, "a"));
  EXPECT_NE(audit_document_id(0, "a"), audit_document_id(0, "b"));
  EXPECT_TRUE(firestore::valid_path_segment(audit_document_id(18446744073709551615ull, first)));
}

// The process copying is killed at several points, the last time while the cloud has the
// entry but has not answered yet: the next run sends the rest, and each entry is in the
// cloud once.
TEST(AuditCloudCopyKilled, EveryEntryReachesTheCloudOnceWhereverTheCopyIsKilled) {
  constexpr int kLines = 6;
  for (const int killed_at : {0, 1, 3, kLines - 1}) {
    test::TempBaseDir base;
    test::CloudFake cloud;
    ASSERT_TRUE(cloud.install_key("H1"));
    auto env = cloud.endpoints();
    std::string log_text;
    for (int i = 1; i <= kLines; ++i) log_text += line(i);
    test::write_text(audit_log_path(), log_text);

    ASSERT_TRUE(copy_killed_at_held_create(cloud, killed_at)) << killed_at;
    // The progress kept up to the entry in flight.
    std::size_t done = 0;
    for (int i = 1; i <= killed_at; ++i) done += line(i).size();
    if (killed_at == 0) {
      EXPECT_FALSE(std::filesystem::exists(audit_offset_path()));
    } else {
      EXPECT_EQ(test::read_text(audit_offset_path()), audit_offset_text(log_text, done)) << killed_at;
    }

    // The cloud takes the entry after all; its answer has no one to go to.
    cloud.clear_faults();
    cloud.release();
    ASSERT_TRUE(test::wait_until([&] {
      return cloud.collection_paths("hospital/H1/audit").size() == static_cast<std::size_t>(killed_at + 1);
    })) << killed_at;

    LogCapture log;
    sync_audit_to_cloud();
    EXPECT_EQ(cloud.collection_paths("hospital/H1/audit").size(), static_cast<std::size_t>(kLines)) << killed_at;
    EXPECT_EQ(log.count_starting("Audit: 1 entry was already in the cloud from an earlier run"), 1u) << killed_at;
    EXPECT_EQ(test::read_text(audit_offset_path()), audit_offset_text(log_text, log_text.size())) << killed_at;
  }
}

// An entry cut short by a crash has no line feed: the next entry starts on a line of its
// own and reaches the cloud, and the fragment is logged as unreadable.
TEST_F(AuditCloudCopy, AnEntryAfterATornLineStartsOnItsOwnLine) {
  const std::string torn = "2026-03-04T10:15:09+05:30\tsync\tzentrix.toml\tkey9";
  write_log(line(1) + torn);
  append_audit_entry("sync", "zentrix.toml", "server_ip", "a", "b", std::nullopt);
  const std::string text = test::read_text(audit_log_path());
  EXPECT_TRUE(text.starts_with(line(1) + torn + "\n")) << text;
  LogCapture log;
  sync_audit_to_cloud();
  EXPECT_EQ(sent_keys(), (std::vector<std::string>{"key1", "server_ip"}));
  EXPECT_EQ(log.count_starting("Audit: the line at byte " + std::to_string(line(1).size()) +
                               " of audit.log cannot be read and is not copied: " + torn),
            1u);
  // A log that ends with its line feed gets no empty line.
  append_audit_entry("sync", "zentrix.toml", "server_ip", "b", "c", std::nullopt);
  EXPECT_EQ(test::read_text(audit_log_path()).find("\n\n"), std::string::npos);
}

// Lines first..last (last excluded).
std::string lines(int first, int last) {
  std::string text;
  for (int n = first; n < last; ++n) text += line(n);
  return text;
}
void append(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}
std::vector<std::string> keys(int first, int last) {
  std::vector<std::string> out;
  for (int n = first; n < last; ++n) out.push_back("key" + std::to_string(n));
  return out;
}

// Whatever happens to the file between two rounds — rotated away (with or without lines
// the copy had not reached), deleted and begun anew, truncated and written again — every
// line reaches the cloud once, and no round starts in the middle of a line.
TEST_F(AuditCloudCopy, ARotatedRecreatedOrTruncatedLogLosesNoEntry) {
  namespace fs = std::filesystem;
  const fs::path log_path = audit_log_path();
  const fs::path rotated = rotated_audit_log_path();
  struct Case {
    const char* what;
    std::function<void(int)> change;  // given the first line number of the case
    int sent_from;                    // the lines sent: from here
    int sent_to;
  };
  const Case cases[] = {
      {"rotated after the copy",
       [&](int n) {
         fs::rename(log_path, rotated);
         write_log(lines(n + 30, n + 70));
       },
       30, 70},
      {"rotated with lines not yet copied",
       [&](int n) {
         append(log_path, lines(n + 30, n + 35));
         fs::rename(log_path, rotated);
         write_log(lines(n + 35, n + 75));
       },
       30, 75},
      {"deleted and begun anew",
       [&](int n) {
         fs::remove(log_path);
         write_log(lines(n + 30, n + 70));
       },
       30, 70},
      {"truncated in place and written again",
       [&](int n) {
         ASSERT_EQ(::truncate(log_path.c_str(), 0), 0);
         append(log_path, lines(n + 30, n + 70));
       },
       30, 70},
      {"rotated, the new log shorter than the copied part",
       [&](int n) {
         fs::rename(log_path, rotated);
         write_log(lines(n + 30, n + 32));
       },
       30, 32},
  };
  int first = 1000;
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(rotated);
    write_log(lines(first, first + 30));
    sync_audit_to_cloud();
    total += 30;
    ASSERT_EQ(stored(), total);
    c.change(first);
    cloud.clear_requests();
    LogCapture log;
    sync_audit_to_cloud();
    EXPECT_EQ(sent_keys(), keys(first + c.sent_from, first + c.sent_to));
    total += static_cast<std::size_t>(c.sent_to - c.sent_from);
    EXPECT_EQ(stored(), total);
    EXPECT_EQ(log.count_starting("Audit: the line at byte"), 0u);
    EXPECT_EQ(log.count_starting("Audit: the cloud refused an entry"), 0u);
    const std::string now = test::read_text(log_path);
    EXPECT_EQ(test::read_text(audit_offset_path()), audit_offset_text(now, now.size()));
    // The next round has nothing to send.
    cloud.clear_requests();
    sync_audit_to_cloud();
    EXPECT_TRUE(sent_keys().empty());
    first += 100;
  }
}

// logrotate's ways of rotating audit.log, as many times as a row asks while the cloud is
// away: numbered or dated names, the log moved away (create) or copied and emptied
// (copytruncate), generations packed at once or one rotation later (delaycompress).
struct Rotation {
  bool dated = false;
  bool copytruncate = false;
  bool compress = false;
  bool delaycompress = false;
};

void gzip_in_place(const std::filesystem::path& plain) {
  auto packed = base::gzip_bytes(test::read_text(plain));
  ASSERT_TRUE(packed);
  test::write_text(std::filesystem::path(plain.string() + ".gz"), *packed);
  std::filesystem::remove(plain);
}

void rotate(const Rotation& how, int round) {
  namespace fs = std::filesystem;
  const fs::path log_path = audit_log_path();
  const fs::path dir = log_path.parent_path();
  fs::path moved;
  std::optional<fs::path> previous;  // the generation that was newest before this round
  if (how.dated) {
    for (const auto& p : rotated_audit_logs()) {
      previous = p;
      break;
    }
    moved = dir / ("audit.log-2026030" + std::to_string(round));
  } else {
    for (int n = 9; n >= 1; --n) {
      for (const std::string ext : {"", ".gz"}) {
        const fs::path from = dir / ("audit.log." + std::to_string(n) + ext);
        if (fs::exists(from)) fs::rename(from, dir / ("audit.log." + std::to_string(n + 1) + ext));
      }
    }
    if (fs::exists(dir / "audit.log.2")) previous = dir / "audit.log.2";
    moved = dir / "audit.log.1";
  }
  if (how.copytruncate) {
    fs::copy_file(log_path, moved);
    ASSERT_EQ(::truncate(log_path.c_str(), 0), 0);
  } else {
    fs::rename(log_path, moved);
  }
  if (!how.compress) return;
  if (!how.delaycompress) {
    gzip_in_place(moved);
  } else if (previous && previous->extension() != ".gz") {
    gzip_in_place(*previous);
  }
}

// The cloud is away while the log is rotated two or three times, then the copy is killed
// (-9) in the middle of catching up: the next run finds where it stood by its content,
// whatever the file is now called or packed as, and every line reaches the cloud once,
// in file order.
TEST(AuditCloudCopyRotations, EveryLineReachesTheCloudOnceAcrossSeveralRotations) {
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    Rotation how;
    int rotations;
    int killed_at;  // lines the copy gets through after the cloud is back, before the kill
  } cases[] = {
      {"numbered, moved away, twice", {false, false, false, false}, 2, 3},
      {"numbered, moved away, packed at once, three times", {false, false, true, false}, 3, 7},
      {"numbered, moved away, packed one rotation later, three times", {false, false, true, true}, 3, 12},
      {"numbered, copied and emptied, packed, twice", {false, true, true, true}, 2, 0},
      {"dated, moved away, packed at once, twice", {true, false, true, false}, 2, 4},
      {"dated, copied and emptied, three times", {true, true, false, false}, 3, 9},
      {"dated, copied and emptied, packed one rotation later, three times", {true, true, true, true}, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempBaseDir base;
    test::CloudFake cloud;
    ASSERT_TRUE(cloud.install_key("H1"));
    auto env = cloud.endpoints();
    // Copied up to line 5 of 8, then the cloud goes away.
    int next = 1;
    std::vector<std::string> all;
    const auto write_lines = [&](int count) {
      for (int i = 0; i < count; ++i, ++next) {
        append(audit_log_path(), line(next));
        all.push_back("key" + std::to_string(next));
      }
    };
    write_lines(5);
    sync_audit_to_cloud();
    write_lines(3);
    auto down = create_fails(503, 0);
    down.times = -1;
    cloud.inject(down);
    for (int round = 1; round <= c.rotations; ++round) {
      EXPECT_TRUE(sync_audit_to_cloud().held);
      rotate(c.how, round);
      write_lines(4);
    }
    cloud.clear_faults();

    ASSERT_TRUE(copy_killed_at_held_create(cloud, c.killed_at));
    cloud.clear_faults();
    cloud.release();
    ASSERT_TRUE(test::wait_until(
        [&] { return cloud.collection_paths("hospital/H1/audit").size() == static_cast<std::size_t>(5 + c.killed_at + 1); }));

    LogCapture log;
    const auto result = sync_audit_to_cloud();
    EXPECT_FALSE(result.held);
    EXPECT_FALSE(result.lines_lost);
    EXPECT_EQ(log.count_starting("Audit: the cloud copy's saved position"), 0u);
    // Every line once: as many documents as lines, each line's key among them.
    EXPECT_EQ(cloud.collection_paths("hospital/H1/audit").size(), all.size());
    std::vector<std::string> sent;
    for (const auto& ex : cloud.requests_to("/documents/hospital/H1/audit")) {
      if (ex.method != "POST") continue;
      const auto key = base::Json::parse(ex.body)["fields"]["key"]["stringValue"].get<std::string>();
      if (std::find(sent.begin(), sent.end(), key) == sent.end()) sent.push_back(key);
    }
    EXPECT_EQ(sent, all);
    const std::string now = test::read_text(audit_log_path());
    EXPECT_EQ(test::read_text(audit_offset_path()), audit_offset_text(now, now.size()));
  }
}

// Every line still on disk reaches the cloud once, whatever became of the saved position:
// without one in any kept file, the kept generations are copied whole, oldest first (a
// line sent before finds its document), then audit.log. A position that named a line no
// longer kept means lines were deleted unsent: the hospital record's alerts say so, once.
TEST_F(AuditCloudCopy, EveryLineOnDiskReachesTheCloudOnceAndALostOneIsAlerted) {
  namespace fs = std::filesystem;
  // Beside the log of the case's own base folder.
  const auto at = [](const std::string& name) { return audit_log_path().parent_path() / name; };
  const auto gz = [&](const std::string& name, const std::string& text) {
    auto packed = base::gzip_bytes(text);
    ASSERT_TRUE(packed);
    test::write_text(at(name), *packed);
  };
  const struct {
    const char* what;
    std::function<void()> before;  // after lines 1-3 were copied
    std::optional<std::string> state;  // none: the state file is removed; else written as is
    std::vector<std::string> sent;     // new documents, in the order sent
    bool lost;                         // an alert of lost lines
  } cases[] = {
      {"rotate 1 across an outage: the position's generation is gone",
       [&] {
         append(audit_log_path(), lines(4, 6));
         fs::rename(audit_log_path(), at("audit.log-20260301"));
         write_log(lines(6, 9));
         fs::rename(audit_log_path(), at("audit.log-20260302"));
         write_log(lines(9, 10));
         fs::remove(at("audit.log-20260301"));
       },
       "keep", keys(6, 10), true},
      {"a state file that does not parse, with a rotated log never sent",
       [&] {
         append(audit_log_path(), lines(4, 9));
         fs::rename(audit_log_path(), at("audit.log.1"));
         write_log(lines(9, 11));
       },
       "12 not-a-hash\n", keys(4, 11), true},
      {"no state at all: changes recorded before the cloud record was connected",
       [&] {
         append(audit_log_path(), lines(4, 6));
         fs::rename(audit_log_path(), at("audit.log.1"));
         gz("audit.log.2.gz", test::read_text(at("audit.log.1")));
         fs::remove(at("audit.log.1"));
         write_log(lines(6, 8));
         fs::rename(audit_log_path(), at("audit.log.1"));
         write_log(lines(8, 9));
       },
       std::nullopt, keys(4, 9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempBaseDir fresh;
    test::CloudFake cloud;
    ASSERT_TRUE(cloud.install_key("H1"));
    auto env = cloud.endpoints();
    write_log(lines(1, 4));
    sync_audit_to_cloud();
    ASSERT_EQ(cloud.collection_paths("hospital/H1/audit").size(), 3u);
    c.before();
    if (!c.state) {
      fs::remove(audit_offset_path());
    } else if (*c.state != "keep") {
      test::write_text(audit_offset_path(), *c.state);
    }
    // The alert cannot be raised at first: nothing moves, so the gap is still seen next time.
    if (c.lost) cloud.inject(CloudFault::fail("POST", "/alerts", 503));
    const auto state_of = [] {
      return fs::exists(audit_offset_path()) ? test::read_text(audit_offset_path()) : std::string();
    };
    const std::string state_before = state_of();
    cloud.clear_requests();
    LogCapture log;
    if (c.lost) {
      EXPECT_TRUE(sync_audit_to_cloud().held);
      EXPECT_TRUE(cloud.collection_paths("hospital/H1/audit").size() == 3u);
      EXPECT_EQ(state_of(), state_before);
    }
    const auto result = sync_audit_to_cloud();
    EXPECT_FALSE(result.held);
    EXPECT_EQ(result.lines_lost, c.lost);
    std::vector<std::string> sent;
    for (const auto& ex : cloud.requests_to("/documents/hospital/H1/audit")) {
      if (ex.method != "POST") continue;
      const auto key = base::Json::parse(ex.body)["fields"]["key"]["stringValue"].get<std::string>();
      if (std::find(sent.begin(), sent.end(), key) == sent.end()) sent.push_back(key);
    }
    // Lines 1-3 may be sent again (no state): their documents are there, nothing is added.
    sent.erase(std::remove_if(sent.begin(), sent.end(),
                              [](const std::string& k) { return k == "key1" || k == "key2" || k == "key3"; }),
               sent.end());
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(cloud.collection_paths("hospital/H1/audit").size(), 3u + c.sent.size());
    const auto alerts = cloud.collection_paths("hospital/H1/alerts");
    ASSERT_EQ(alerts.size(), c.lost ? 1u : 0u);
    if (c.lost) {
      const auto fields = cloud.document_fields(alerts.front()).value();
      EXPECT_EQ(fields["category"]["stringValue"], kAuditGapCategory);
      EXPECT_EQ(fields["title"]["stringValue"], kAuditGapTitle);
      EXPECT_EQ(fields["severity"]["stringValue"], "warning");
      EXPECT_EQ(fields["resolved"]["booleanValue"], false);
    }
    // The next rounds send nothing and raise nothing more.
    cloud.clear_requests();
    EXPECT_FALSE(sync_audit_to_cloud().lines_lost);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(cloud.collection_paths("hospital/H1/alerts").size(), c.lost ? 1u : 0u);
    const std::string now = test::read_text(audit_log_path());
    EXPECT_EQ(test::read_text(audit_offset_path()), audit_offset_text(now, now.size()));
  }
}

TEST(AuditRotatedLogs, NewestFirstWhateverTheNamingAndPacking) {
  test::TempBaseDir base;
  const auto dir = audit_log_path().parent_path();
  for (const char* name : {"audit.log", "audit.log.10", "audit.log.2.gz", "audit.log.1", "audit.log-20260302",
                           "audit.log-20260301.gz", "audit.log.x", "audit.log.", "audit.log-2026a", "other.log.1",
                           "audit.cloud-offset"}) {
    test::write_text(dir / name, "");
  }
  std::vector<std::string> names;
  for (const auto& p : rotated_audit_logs()) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"audit.log.1", "audit.log.2.gz", "audit.log.10", "audit.log-20260302",
                                             "audit.log-20260301.gz"}));
}

TEST_F(AuditCloudCopy, MalformedLinesArePassedOverForGood) {
  write_log(line(1) + "2026\tonly\tsix\tcolumns\t\"a\" \u2192 \"b\"\tby=x\n" + "a\tb\tc\td\tno arrow\tby=\tbackup=\n" +
            line(2));
  LogCapture log;
  sync_audit_to_cloud();
  EXPECT_EQ(sent_keys(), (std::vector<std::string>{"key1", "key2"}));
  EXPECT_EQ(log.count_starting("Audit: the line at byte "), 2u);
  EXPECT_EQ(offset(), std::to_string(test::read_text(audit_log_path()).size()));
}

TEST_F(AuditCloudCopy, AFailedCreateStopsTheRunAtItsLine) {
  std::string log_text;
  for (int i = 1; i <= 5; ++i) log_text += line(i);
  write_log(log_text);
  cloud.inject(create_fails(503, 2));
  LogCapture log;
  sync_audit_to_cloud();
  EXPECT_EQ(stored(), 2u);
  EXPECT_EQ(offset(), std::to_string(line(1).size() + line(2).size()));
  EXPECT_EQ(log.count_starting("Audit: cloud copy failed, will retry: "), 1u);
  EXPECT_EQ(log.lines().back(), "Audit: 2 entries copied to the cloud");

  cloud.clear_requests();
  sync_audit_to_cloud();
  EXPECT_EQ(sent_keys(), (std::vector<std::string>{"key3", "key4", "key5"}));
  EXPECT_EQ(stored(), 5u);
  EXPECT_EQ(offset(), std::to_string(log_text.size()));
}

TEST_F(AuditCloudCopy, ALineTheCloudRefusesForGoodDoesNotHoldBackTheRest) {
  write_log(line(1) + line(2) + line(3));
  cloud.inject(create_fails(400, 1));
  LogCapture log;
  sync_audit_to_cloud();
  EXPECT_EQ(sent_keys(), (std::vector<std::string>{"key1", "key2", "key3"}));
  EXPECT_EQ(stored(), 2u);
  EXPECT_EQ(offset(), std::to_string(test::read_text(audit_log_path()).size()));
  EXPECT_EQ(log.count_starting("Audit: the cloud refused an entry, passing over it: "), 1u);
  EXPECT_EQ(log.lines().back(), "Audit: 2 entries copied to the cloud");
}

TEST_F(AuditCloudCopy, AWrongProjectOrKeyStopsTheRunWithoutMovingOn) {
  for (int status : {401, 403, 404}) {
    write_log(line(1) + line(2) + line(3));
    test::write_text(audit_offset_path(), std::to_string(line(1).size()));
    cloud.clear_faults();
    cloud.inject(create_fails(status, 0));
    cloud.clear_requests();
    LogCapture log;
    sync_audit_to_cloud();
    EXPECT_EQ(sent_keys(), std::vector<std::string>{"key2"}) << status;
    EXPECT_EQ(offset(), std::to_string(line(1).size())) << status;
    EXPECT_EQ(log.count_starting("Audit: the cloud refused the copy; check the project and the key: "), 1u);
  }
  // Once the cloud takes them again, nothing was lost.
  cloud.clear_faults();
  sync_audit_to_cloud();
  EXPECT_EQ(stored(), 2u);
  EXPECT_EQ(offset(), std::to_string(test::read_text(audit_log_path()).size()));
}

TEST_F(AuditCloudCopy, ValuesAndColumnsWithTheSeparatorOrControlsArriveIntact) {
  append_audit_entry("sync\x1b[31m", "zentrix\ttoml", "k\x07", "a \u2192 b", "\"c\" \u2192 d\x01", "/b\u2028k");
  sync_audit_to_cloud();
  const auto paths = cloud.collection_paths("hospital/H1/audit");
  ASSERT_EQ(paths.size(), 1u);
  const auto fields = cloud.document_fields(paths[0]);
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)["source"]["stringValue"], "sync\x1b[31m");
  EXPECT_EQ((*fields)["target"]["stringValue"], "zentrix\ttoml");
  EXPECT_EQ((*fields)["key"]["stringValue"], "k\x07");
  EXPECT_EQ((*fields)["old"]["stringValue"], "a \u2192 b");
  EXPECT_EQ((*fields)["new"]["stringValue"], "\"c\" \u2192 d\x01");
  EXPECT_EQ((*fields)["backup"]["stringValue"], "/b\u2028k");
}

TEST_F(AuditCloudCopy, MaskedValuesArriveMasked) {
  test::ScopedEnv sudo("SUDO_USER", "alice");
  append_audit_entry("sync", "zentrix.toml", "mysql_password", "", "hunter2", base.path() / "zentrix.toml.bak");
  sync_audit_to_cloud();
  const auto paths = cloud.collection_paths("hospital/H1/audit");
  ASSERT_EQ(paths.size(), 1u);
  const auto fields = cloud.document_fields(paths[0]);
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)["old"]["stringValue"], "");
  EXPECT_EQ((*fields)["new"]["stringValue"], "********");
  EXPECT_EQ((*fields)["by"]["stringValue"], "alice(sudo)");
  EXPECT_EQ((*fields)["backup"]["stringValue"], (base.path() / "zentrix.toml.bak").string());
  EXPECT_EQ((*fields)["machine"]["stringValue"], os::host_name());
  EXPECT_TRUE((*fields)["at"].contains("timestampValue"));
}

TEST_F(AuditCloudCopy, UnreachableCloudLeavesTheOffsetAlone) {
  write_log(line(1));
  {
    test::ScopedEnv nowhere("FIRESTORE_EMULATOR_HOST", "127.0.0.1:1");
    LogCapture log;
    sync_audit_to_cloud();
    EXPECT_EQ(log.count_starting("Audit: cloud copy failed, will retry: "), 1u);
  }
  EXPECT_FALSE(offset());
}

TEST(AuditCloudCopyConfig, AHospitalCodeThatCannotNameARecordIsLoggedOncePerRun) {
  test::TempBaseDir base;
  test::CloudFake cloud;
  ASSERT_TRUE(cloud.install_key("H1"));
  auto env = cloud.endpoints();
  // The settings refuse such a code; a file edited by hand can still hold one.
  test::hand_edit_config([](config::ZentrixConfig& c) { c.hospital_code = "H1/../H2"; });
  test::write_text(audit_log_path(), line(1) + line(2));
  for (int run = 1; run <= 2; ++run) {
    LogCapture log;
    sync_audit_to_cloud();
    EXPECT_EQ(log.count_starting("Audit: the hospital code cannot name a cloud record, nothing copied: "), 1u);
  }
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(audit_offset_path()));
}

TEST(AuditCloudCopyConfig, WithoutHospitalCodeOrCredentialsNothingIsSent) {
  test::TempBaseDir base;
  test::CloudFake cloud;
  auto env = cloud.endpoints();
  test::write_text(audit_log_path(), line(1));
  LogCapture log;
  sync_audit_to_cloud();  // no configuration at all: no hospital code
  EXPECT_TRUE(log.lines().empty());

  config::ZentrixConfig cfg;
  cfg.hospital_code = "H1";
  ASSERT_TRUE(config::write_config(cfg));
  sync_audit_to_cloud();  // a hospital code but no key
  EXPECT_EQ(log.count_starting("Audit: Firestore unavailable, will retry: "), 1u);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(audit_offset_path()));
}

}  // namespace
}  // namespace zentrix::audit
