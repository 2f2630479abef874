// The kept outcome of the last long change of each kind: what a file says, read as every
// face reads it, and which run may settle a kind's record.

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/change_outcome.h"
#include "config/store.h"
#include "os/process.h"
#include "support/test_env.h"

namespace zentrix::config {
namespace {

std::optional<ChangeOutcome> outcome_of(std::string_view kind) {
  for (auto& o : read_change_outcomes()) {
    if (o.kind == kind) return o;
  }
  return std::nullopt;
}

TEST(ChangeOutcomes, AFileReadsAsItsRunnersLeftIt) {
  const auto self = os::read_process(os::current_pid());
  ASSERT_TRUE(self);
  const auto ours = std::to_string(os::current_pid());
  struct Row {
    const char* what;
    std::string file;
    const char* kind;
    std::optional<ChangeState> state;  // none: the kind is not read
    const char* detail_part;
    enum class Place { File, Fifo, LinkToDevice, AnotherUsers } place = Place::File;
  };
  const std::vector<Row> rows{
      {"a file of an older version (backup and restore, no runner) reads as it was written",
       R"({"backup":{"state":"done","subject":"H1-1","started_at":"2026-12-01T10:00:00Z","ended_at":"2026-12-01T10:01:00Z","detail":"3 MB in 60 s"},)"
       R"("restore":{"state":"failed","subject":"H1-1","started_at":"2026-12-01T11:00:00Z","ended_at":"2026-12-01T11:00:05Z","detail":"no space"}})",
       "restore", ChangeState::Failed, "no space"},
      {"a run whose process lives is running",
       R"({"start":{"state":"running","subject":"zelv-pacs","started_at":"2026-12-01T10:00:00Z","ended_at":"","detail":"",)"
       R"("runner_pid":)" + ours + R"(,"runner_started_ns":)" + std::to_string(self->start_time.count()) + "}}",
       "start", ChangeState::Running, ""},
      {"a run whose process number now names another process was cut off",
       R"({"update":{"state":"running","subject":"zelv-pacs to 2.4","started_at":"2026-12-01T10:00:00Z","ended_at":"","detail":"",)"
       R"("runner_pid":)" + ours + R"(,"runner_started_ns":)" + std::to_string(self->start_time.count() + 1) + "}}",
       "update", ChangeState::Interrupted, "the update of zelv-pacs to 2.4 stopped before it ended"},
      {"a kind this version does not know is left out",
       R"({"reindex":{"state":"running","subject":"x","started_at":"","ended_at":"","detail":""}})", "reindex",
       std::nullopt, ""},
      // What cannot be read is not a kind never run: every face says it could not tell.
      {"a file that is not JSON leaves every kind unknown", "{not json", "start", ChangeState::Unknown,
       "does not read as a record of outcomes"},
      {"a FIFO at the file's name is not waited on", "", "backup", ChangeState::Unknown, "not a regular file",
       Row::Place::Fifo},
      {"a link at the file's name is not followed", "", "update", ChangeState::Unknown, "is a link",
       Row::Place::LinkToDevice},
      {"a file another user may have written is not believed",
       R"({"restore":{"state":"done","subject":"H1-1","started_at":"","ended_at":"","detail":""}})", "restore",
       ChangeState::Unknown, "belongs to another user", Row::Place::AnotherUsers},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempBaseDir base;
    const auto file = base_dir() / kChangeOutcomesFile;
    switch (row.place) {
      case Row::Place::File: test::write_text(file, row.file); break;
      case Row::Place::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
      case Row::Place::LinkToDevice: std::filesystem::create_symlink("/dev/zero", file); break;
      case Row::Place::AnotherUsers:
        test::write_text(file, row.file);
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        break;
    }
    const auto read = outcome_of(row.kind);
    ASSERT_EQ(read.has_value(), row.state.has_value());
    if (!read) continue;
    EXPECT_EQ(read->state, *row.state);
    EXPECT_NE(read->detail.find(row.detail_part), std::string::npos) << read->detail;
  }
}

TEST(ChangeOutcomes, ALaterRunOfAKindTakesItsRecordAndAnEarlierOneLeavesItAlone) {
  test::TempBaseDir base;
  {
    ChangeRecord backup("backup");
    backup.begin("H1-1");
    backup.settle(nullptr, "3 MB in 60 s");
  }
  std::optional<ChangeRecord> first(std::in_place, "start");
  first->begin("zelv-orv");
  ChangeRecord second("start");
  second.begin("zelv-pacs");
  first->settle(nullptr, "started");  // while the later one runs
  auto start = outcome_of("start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->subject, "zelv-pacs");
  EXPECT_EQ(start->state, ChangeState::Running);
  first.reset();

  const AppError error = AppError::validation("Service zelv-pacs is already running (PID 7)");
  second.settle(&error, "");
  start = outcome_of("start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->state, ChangeState::Failed);
  EXPECT_NE(start->detail.find("already running"), std::string::npos) << start->detail;
  // Another kind's record is kept as it was.
  const auto backup = outcome_of("backup");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->state, ChangeState::Done);

  {
    ChangeRecord forgotten("update");
    forgotten.begin("zelv-pacs to 2.4");
  }
  const auto update = outcome_of("update");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->state, ChangeState::Failed);
}

// Runs `write` with no room for a file's data (a full disk, here a file size limit).
void without_room(const std::function<void()>& write) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto on_xfsz = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = was;
  tight.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  write();
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, on_xfsz);
}

// A record that cannot be written must not leave the kind's earlier record to be read as
// its last: until a later run's begin is on file, its outcome is not known. An end is not
// enough: an earlier run's end must not hide a later run whose begin was not written.
// The other kinds keep theirs.
TEST(ChangeOutcomes, AKindWhoseRecordCouldNotBeWrittenIsUnknownUntilALaterRunBegins) {
  test::TempBaseDir base;
  {
    ChangeRecord backup("backup");
    backup.begin("H1-1");
    backup.settle(nullptr, "3 MB in 60 s");
  }
  const auto state_of = [](std::string_view kind) {
    const auto read = outcome_of(kind);
    return read ? std::optional<ChangeState>(read->state) : std::nullopt;
  };
  std::optional<ChangeRecord> earlier(std::in_place, "start");
  earlier->begin("zelv-orv");
  ChangeRecord later("start");
  without_room([&] { later.begin("zelv-pacs"); });
  const auto read = outcome_of("start");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, ChangeState::Unknown);
  EXPECT_NE(change_outcome_line(*read).find("could not tell how the last one went, because the last start's outcome "
                                            "could not be recorded"),
            std::string::npos)
      << change_outcome_line(*read);
  EXPECT_EQ(state_of("backup"), ChangeState::Done);

  earlier->settle_with(true, "started");
  earlier.reset();
  EXPECT_EQ(state_of("start"), ChangeState::Unknown);
  later.settle_with(true, "started");
  EXPECT_EQ(state_of("start"), ChangeState::Unknown);

  ChangeRecord next("start");
  next.begin("zelv-pacs");
  EXPECT_EQ(state_of("start"), ChangeState::Running);
  next.settle_with(true, "started");
  EXPECT_EQ(state_of("start"), ChangeState::Done);
}

// With no room even for an empty mark (no inode left; here a folder holds each mark's
// name), the file is moved aside: no kind reads as known, none as never run, until the
// marks can be made again.
TEST(ChangeOutcomes, WithNoRoomForAMarkNoKindIsKnownUntilTheMarksCanBeMade) {
  test::TempBaseDir base;
  {
    ChangeRecord backup("backup");
    backup.begin("H1-1");
    backup.settle(nullptr, "3 MB in 60 s");
    ChangeRecord start("start");
    start.begin("zelv-orv");
    start.settle_with(false, "the service exited at once");
  }
  const auto mark_of = [](std::string_view kind) {
    return base_dir() / (std::string(kChangeOutcomesFile) + ".unkept-" + std::string(kind));
  };
  for (std::string_view kind : kChangeKinds) std::filesystem::create_directory(mark_of(kind));
  const auto states = [] {
    std::vector<std::pair<std::string, ChangeState>> read;
    for (const auto& o : read_change_outcomes()) read.emplace_back(o.kind, o.state);
    return read;
  };
  const std::vector<std::pair<std::string, ChangeState>> none_known{
      {"backup", ChangeState::Unknown}, {"restore", ChangeState::Unknown}, {"update", ChangeState::Unknown},
      {"start", ChangeState::Unknown}};
  ChangeRecord backup("backup");
  without_room([&] { backup.begin("H1-2"); });
  EXPECT_EQ(states(), none_known);
  backup.settle_with(false, "no space");  // room again, no mark yet: still nothing known
  EXPECT_EQ(states(), none_known);

  for (std::string_view kind : kChangeKinds) std::filesystem::remove(mark_of(kind));
  ChangeRecord start("start");
  start.begin("zelv-pacs");
  EXPECT_EQ(states(), (std::vector<std::pair<std::string, ChangeState>>{{"backup", ChangeState::Unknown},
                                                                       {"restore", ChangeState::Unknown},
                                                                       {"update", ChangeState::Unknown},
                                                                       {"start", ChangeState::Running}}));
  start.settle_with(true, "started");
}

// A file that does not read is written anew with one record: the other kinds' last
// outcomes stay unknown, never read as runs that never were.
TEST(ChangeOutcomes, ARecordWrittenOverAFileThatDidNotReadLeavesTheOtherKindsUnknown) {
  test::TempBaseDir base;
  test::write_text(base_dir() / kChangeOutcomesFile, R"({"backup":{"state":"failed")");
  ChangeRecord start("start");
  start.begin("zelv-pacs");
  start.settle_with(true, "started");
  for (std::string_view kind : kChangeKinds) {
    SCOPED_TRACE(std::string(kind));
    const auto read = outcome_of(kind);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->state, kind == "start" ? ChangeState::Done : ChangeState::Unknown);
  }
}

}  // namespace
}  // namespace zentrix::config
