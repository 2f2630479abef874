/*
 * Runs the configuration store against a real file under a temporary base folder that a fixture
 * sets through ZENTRIX_BASE_DIR. A typical test puts a file in place with write_config or raw
 * text, acts through load_config, write_config or update_config, and then checks the error kind,
 * the file's bytes or its mode bits. The killed and concurrent writer tests do their saving in
 * child processes, while the parent loads the same file to see whether it is still whole. Key
 * generation and the random index are tested without the folder, and the last test replays stored
 * inputs through the fuzz entry point.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "config/store.h"
#include "support/child_process.h"
#include "support/test_env.h"

// Declared at global scope on purpose: inside the unnamed namespace below, the same line would
// declare another function with internal linkage, and the link would fail.
int fuzz_config_readers(const std::uint8_t* data, std::size_t size);

namespace zentrix::config {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fixture object, so a file saved by one test is not seen by the next. The
// base folder is only named here, not created, which lets tests check what a load or a save
// creates.
class ConfigStore : public ::testing::Test {
 protected:
  test::TempDir root_;
  // Must stay below root_: members are initialised in declaration order, and this initialiser
  // reads root_.path(). Destruction runs in reverse, so the variable is let go before the folder.
  test::ScopedEnv base_{"ZENTRIX_BASE_DIR", (root_.path() / "base").string()};
};

TEST_F(ConfigStore, MissingFileGivesDefaultsAndCreatesNothing) {
  auto c = load_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, default_config());
  // Checks the whole base folder, not just the file, so a load that makes the folder and then
  // finds nothing in it also fails.
  EXPECT_FALSE(fs::exists(root_.path() / "base"));
}

TEST_F(ConfigStore, WriteCreatesTheFolderAndAnOwnerOnlyFile) {
  ZentrixConfig c = default_config();
  c.hospital_code = "H1";
  c.mysql_password = "secret";
  ASSERT_TRUE(write_config(c));
  struct stat st {};
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  // The mask drops the file type bits that stat returns in the same field, leaving only the
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_config();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigStore, UnderUmaskZeroTheFoldersAreNotWritableByOthers) {
  // With a zero umask nothing is taken off the modes the store asks for, so the checks below see
  // exactly those. The umask belongs to the whole process and ASSERT_TRUE returns from the test on
  // failure, so the old value is put back before the result is looked at.
  const mode_t old = ::umask(0);
  const auto saved = write_config(default_config());
  ::umask(old);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat(base_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file lies beside the configuration under the same name plus ".lock" and outlives the
  // save.
  ASSERT_EQ(::stat((config_path().string() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigStore, CommentsAndUnknownKeysAreGoneAfterASave) {
  test::write_text(config_path(), "# hand edit\nhospital_code = \"H2\"\nlegacy = 1\n[lan]\nold = true\n");
  auto c = load_config();
  ASSERT_TRUE(c);
  ASSERT_TRUE(write_config(*c));
  std::string text = test::read_text(config_path());
  // These searches cover the complete saved text, default settings included. A new setting whose
  // name contains "old", such as "threshold", would fail the test without any stale key being
  // kept.
  EXPECT_EQ(text.find("#"), std::string::npos);
  EXPECT_EQ(text.find("legacy"), std::string::npos);
  EXPECT_EQ(text.find("old"), std::string::npos);
  EXPECT_NE(text.find("hospital_code = \"H2\""), std::string::npos);
}

// The service install gives the daemon its key: the admin's comments, unknown keys and
// layout stay, only the key is added.
TEST_F(ConfigStore, TheDaemonKeyIsAddedToTheAdminsOwnText) {
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::string after;  // @KEY@ stands for the key made; empty: the whole file is written anew
    // Port expected after the key is added. 9090 appears where the text sets none; the other
    // values show that a port already in the file survives, also when the file is written anew.
    std::uint16_t port;
  } cases[] = {
      {"no daemon table", "# hand edit\nhospital_code = \"H2\"\nlegacy = 1", 
       "# hand edit\nhospital_code = \"H2\"\nlegacy = 1\n\n[daemon]\napi_key = \"@KEY@\"\n", 9090},
      {"a daemon table without a key", "[daemon]   # ours\nport = 9191 # moved\n\n[lan]\nold = true\n",
       "[daemon]   # ours\napi_key = \"@KEY@\"\nport = 9191 # moved\n\n[lan]\nold = true\n", 9191},
      {"an empty key", "# keep\n[daemon]\nport = 9192\napi_key = \"\"  # to fill\n[daemon.backup_schedule]\nenabled = true\n",
       "# keep\n[daemon]\nport = 9192\napi_key = \"@KEY@\"\n[daemon.backup_schedule]\nenabled = true\n", 9192},
      {"dotted keys are written anew", "daemon.port = 9193\n", "", 9193},
      {"no file", std::nullopt, "", 9090},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the previous case's file, so that "no file" really starts without one. The error_code
    // overload keeps the first pass, where nothing exists yet, from throwing.
    fs::remove(config_path(), ec);
    if (c.before) test::write_text(config_path(), *c.before);
    auto made = ensure_stored_daemon_api_key();
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_TRUE(*made);
    auto loaded = load_config();
    ASSERT_TRUE(loaded);
    // value() throws if the daemon table is absent, which fails the test; the plain dereference
    // two lines down relies on this check having passed.
    const std::string key = loaded->daemon.value().api_key;
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(loaded->daemon->port, c.port);
    const std::string text = test::read_text(config_path());
    if (!c.after.empty()) {
      std::string expected = c.after;
      // 5 is the length of "@KEY@". The key is random, so the expected text can be completed only
      // after it has been loaded back.
      expected.replace(expected.find("@KEY@"), 5, key);
      EXPECT_EQ(text, expected);
    } else {
      // Text written anew must equal the serialised form of what it loads as.
      EXPECT_EQ(text, config_to_toml(*loaded).value());
    }
    EXPECT_EQ(fs::status(config_path()).permissions() & fs::perms::all, fs::perms(0600));
    // The second call finds a key, reports false for "nothing made" and leaves the file byte for
    // byte as it was.
    EXPECT_FALSE(*ensure_stored_daemon_api_key());
    EXPECT_EQ(test::read_text(config_path()), text);
  }
}

TEST_F(ConfigStore, LoadFailures) {
  test::write_text(config_path(), "mysql_port = [");
  auto bad = load_config();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidConfig);
  EXPECT_TRUE(bad.error().message.starts_with("Failed to parse config: TOML parse error at line 1")) << bad.error().message;
  EXPECT_TRUE(bad.error().to_string().starts_with("Invalid configuration: Failed to parse config: "));

  // The three leading bytes are the UTF-8 byte order mark, which must be skipped and not become
  // part of the first key.
  test::write_text(config_path(), "\xEF\xBB\xBFhospital_code = \"BOM\"\n");
  auto bom = load_config();
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->hospital_code, "BOM");

  // The file has to go first, since create_directories cannot make a folder where a regular file
  // exists. Reading the folder must then give an Io error, not the defaults that a missing file
  // gives.
  fs::remove(config_path());
  fs::create_directories(config_path());  // a folder where the file should be
  auto dir = load_config();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, ErrorKind::Io);
}

// A crash while the file is written can leave zeros where its text was: the file fails to
// parse, says where, quotes none of those bytes, and is not replaced by a change.
TEST_F(ConfigStore, AFileHoldingANulByteFailsToParseAndIsNotOverwritten) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after a NUL, which a plain C string would cut off. In the third
  // case the literal is split after \0, because "\006" would be read as one octal escape. That
  // case's position follows from "mysql_port = 33" being 15 characters long, which puts the NUL in
  // column 16.
  const struct {
    std::string text;
    std::string_view position;
  } cases[] = {
      {std::string(4096, '\0'), "line 1, column 1"},
      {"hospital_code = \"H1\"\n"s + std::string(100, '\0'), "line 2, column 1"},
      {"hospital_code = \"H1\"\nmysql_port = 33\0" "06\n"s, "line 2, column 16"},
      {"# note\0\nhospital_code = \"H1\"\n"s, "line 1, column 7"},
      {"hospital_code = \"H\0\"\n"s, "line 1, column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    test::write_text(config_path(), c.text);
    auto loaded = load_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, ErrorKind::InvalidConfig);
    // The newline after the position is part of the match; without it "column 1" would also accept
    // "column 16".
    EXPECT_TRUE(loaded.error().message.starts_with(fmt::format("Failed to parse config: TOML parse error at {}\n", c.position)))
        << loaded.error().message;
    EXPECT_EQ(loaded.error().message.find('\0'), std::string::npos);

    // An update has to load before it can change anything, so the parse error comes back as its
    // result and the damaged bytes stay for someone to inspect.
    auto updated = update_config([](ZentrixConfig& config) {
      config.hospital_code = "H2";
      return Status{};
    });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().kind, ErrorKind::InvalidConfig);
    EXPECT_EQ(test::read_text(config_path()), c.text);
  }
}

// A configuration is a few KiB; anything past 1 MiB is refused before it is read whole.
TEST_F(ConfigStore, AFileLargerThanAConfigurationIsRefused) {
  // The head ends in "#", which turns the padding into one long comment and keeps the file valid
  // TOML. The head is 23 bytes, so 1048552 x's and a newline bring it to exactly 1048576, the
  // largest size accepted.
  const std::string head = "hospital_code = \"BIG\"\n#";
  const std::string at_limit = head + std::string((1u << 20) - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(at_limit.size(), 1u << 20);
  test::write_text(config_path(), at_limit);
  auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->hospital_code, "BIG");

  test::write_text(config_path(), at_limit + "\n");
  auto over = load_config();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::InvalidConfig);
  EXPECT_EQ(over.error().message, config_path().string() + " is larger than 1024 KiB, far more than a configuration holds");

  // What a crash can leave: a sparse gibibyte of zeros.
  fs::resize_file(config_path(), std::uintmax_t{1} << 30);
  // Growing the file appends zeros, which would be a parse error if they were read. Getting the
  // same message as for one byte too many shows that size is judged before content.
  auto huge = load_config();
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, over.error().message);
}

TEST_F(ConfigStore, FailedSerialisationLeavesTheOldFile) {
  ASSERT_TRUE(write_config(default_config()));
  std::string before = test::read_text(config_path());
  ZentrixConfig c = default_config();
  c.performance.reserves = ReserveConfig{};
  // TOML integers are signed 64-bit, so a value above 2^63-1 cannot be written. The text must
  // therefore be complete before the old file is touched.
  c.performance.reserves->os_mb = UINT64_MAX;
  auto r = write_config(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidConfig);
  EXPECT_TRUE(r.error().message.starts_with("Failed to serialize config: "));
  EXPECT_EQ(test::read_text(config_path()), before);
}

TEST_F(ConfigStore, Folders) {
  ZentrixConfig c = default_config();
  const fs::path base = root_.path() / "base";
  EXPECT_EQ(base_dir(), base);
  EXPECT_EQ(env_dir(), base / "env");
  EXPECT_EQ(nginx_html_dir(), base / "nginx" / "html");
  EXPECT_EQ(resolve_jars_dir(c), base / "jars");
  EXPECT_EQ(resolve_jres_dir(c), base / "jres");
  EXPECT_EQ(resolve_logs_dir(c), base / "logs");
  EXPECT_EQ(resolve_brindle_dir(c), base / "brindle");
  c.jars_dir = "/srv/jars";
  // An empty string counts as a value that is set: it gives an empty path and does not fall back
  // to base/logs.
  c.native_logs_dir = "";
  EXPECT_EQ(resolve_jars_dir(c), fs::path("/srv/jars"));
  EXPECT_EQ(resolve_logs_dir(c), fs::path(""));
}

TEST(ApiKey, GeneratedOnceFromTheAlphabet) {
  ZentrixConfig c = default_config();
  EXPECT_TRUE(ensure_daemon_api_key(c));
  ASSERT_TRUE(c.daemon);
  const std::string key = c.daemon->api_key;
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_of("IOl01"), std::string::npos);
  // This check ties each character to the alphabet, while the one above pins down that look-alike
  // characters do not occur. Together they hold even if the alphabet constant is edited.
  EXPECT_EQ(key.find_first_not_of(kPasswordAlphabet), std::string::npos);
  EXPECT_EQ(c.daemon->port, 9090);
  EXPECT_FALSE(ensure_daemon_api_key(c));
  EXPECT_EQ(c.daemon->api_key, key);
}

TEST(RandomAlphabetIndex, BoundsRejectionAndUniformity) {
  // A scripted generator: values whose low product bits pass the limit are redrawn.
  struct Scripted {
    std::vector<std::uint64_t> values;
    std::size_t next = 0;
    // at() throws once the script runs out, so an unexpected extra draw shows up as an exception
    // and not as a read past the end.
    std::uint64_t operator()() { return values.at(next++); }
  };
  Scripted top{{UINT64_MAX}};  // 57 * (2^64-1) has low bits 2^64-57, above the limit
  Scripted s{{UINT64_MAX, 0, (1ULL << 63)}};
  EXPECT_EQ(random_alphabet_index(s), 0u);  // the first draw was rejected
  EXPECT_EQ(s.next, 2u);
  EXPECT_EQ(random_alphabet_index(s), 28u);  // 2^63 * 57 >> 64 = 28
  // The one scripted value is rejected, so the redraw asks for a second and at() throws: proof
  // that a rejected value is not used.
  EXPECT_THROW(random_alphabet_index(top), std::out_of_range);

  os::SecureRandom rng;
  std::array<int, 57> counts{};
  constexpr int kDraws = 57 * 2000;
  for (int i = 0; i < kDraws; ++i) {
    auto idx = random_alphabet_index(rng);
    // Has to be an ASSERT: an index of 57 or more must stop the test before it is used to write
    // into counts.
    ASSERT_LT(idx, 57u);
    ++counts[idx];
  }
  // With 114000 draws the standard deviation of a count is about 44, so the margin of 300 is
  // nearly seven deviations wide.
  for (int n : counts) {
    EXPECT_GT(n, 1700);  // expectation 2000; far outside chance
    EXPECT_LT(n, 2300);
  }
}

// Makes configurations that can be told apart by both name and length: entry count is 50 + i, each
// entry 205 characters, so even numbered(0) is over 10 KB. A file mixed from two of them would not
// compare equal to either.
ZentrixConfig numbered(int i) {
  ZentrixConfig c = default_config();
  c.hospital_code = "WRITER-" + std::to_string(i);
  c.docker_log_dirs.assign(50 + i, "/srv/zelv/logs/" + std::string(190, 'x'));  // a file of some size
  return c;
}

TEST_F(ConfigStore, AKilledSaveNeverLeavesABrokenFile) {
  // Needed before the first kill: a child that dies before finishing any save would otherwise
  // leave no file, and the defaults loaded then lack the "WRITER-" prefix.
  ASSERT_TRUE(write_config(numbered(0)));
  for (int round = 0; round < 5; ++round) {
    test::ChildProcess writer([] {
      for (int i = 0;; ++i) (void)write_config(numbered(i % 7));
      return 0;
    });
    ASSERT_TRUE(writer.started());
    // The delay grows from 30 to 98 ms over the five rounds, so that the kill lands at different
    // points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 17));
    // SIGKILL cannot be caught, so the writer runs no cleanup. The next round's saves must get
    // past whatever lock or temporary file it left.
    writer.signal(SIGKILL);
    (void)writer.wait();
    auto c = load_config();
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_TRUE(c->hospital_code.starts_with("WRITER-"));
  }
}

TEST_F(ConfigStore, TwoWritersNeverInterleave) {
  ASSERT_TRUE(write_config(numbered(0)));
  std::vector<test::ChildProcess> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 200; ++i) {
        // A failed save becomes exit code 1, the only way the child can report it; the parent
        // checks the code after its own loads.
        if (!write_config(numbered(w + 1))) return 1;
      }
      return 0;
    });
    ASSERT_TRUE(writers.back().started());
  }
  // Loads while both children save, so a reader that could see a half-written file would fail
  // here.
  for (int i = 0; i < 200; ++i) {
    auto c = load_config();
    ASSERT_TRUE(c) << c.error().to_string();
  }
  for (auto& writer : writers) EXPECT_EQ(writer.wait(), 0);
  auto last = load_config();
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == numbered(1) || *last == numbered(2));
}

TEST_F(ConfigStore, ConcurrentUpdatesOfDifferentSettingsKeepBoth) {
  ASSERT_TRUE(write_config(default_config()));
  constexpr int kRounds = 60;
  // Each process counts its own setting up; a read-modify-write that loses the other's
  // change shows as a count below kRounds.
  auto bump = [](bool first) {
    for (int i = 0; i < kRounds; ++i) {
      auto st = update_config([&](ZentrixConfig& c) -> Status {
        if (first) c.jar_history_keep += 1;
        else c.mysql_port = static_cast<std::uint16_t>(c.mysql_port + 1);
        // Gives the other process a chance to run between this one's read and its write, which
        // makes a lost update more likely to show if the lock did not cover both.
        std::this_thread::yield();
        return {};
      });
      if (!st) return 1;
    }
    return 0;
  };
  std::vector<test::ChildProcess> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&bump, w] { return bump(w == 0); });
    ASSERT_TRUE(writers.back().started());
  }
  for (auto& writer : writers) EXPECT_EQ(writer.wait(), 0);
  auto c = load_config();
  ASSERT_TRUE(c);
  // The defaults are 3 and 3306, so 60 rounds must end at 63 and 3366.
  EXPECT_EQ(c->jar_history_keep, 3u + kRounds);
  EXPECT_EQ(c->mysql_port, 3306 + kRounds);
}

TEST_F(ConfigStore, AFailedUpdateSavesNothing) {
  ZentrixConfig c = default_config();
  c.hospital_code = "H1";
  ASSERT_TRUE(write_config(c));
  auto st = update_config([](ZentrixConfig& r) -> Status {
    // The callback changes its argument before failing, so the old name can survive only if the
    // failed result keeps the changed copy from being written.
    r.hospital_code = "changed";
    return fail(AppError::validation("no"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Validation);
  EXPECT_EQ(load_config()->hospital_code, "H1");
}

TEST_F(ConfigStore, ASaveRemovesTempFilesOfKilledSaves) {
  ASSERT_TRUE(write_config(default_config()));
  const fs::path stale = config_path().string() + ".tmp-0123456789ab";
  // Same folder and same suffix but another file's name in front: the cleanup must match the
  // configuration's own name, not just ".tmp-".
  const fs::path other = config_path().parent_path() / "other.toml.tmp-0123456789ab";
  test::write_text(stale, "mysql_password = \"secret\"\n");
  test::write_text(other, "not ours");
  ASSERT_TRUE(write_config(default_config()));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(ConfigStore, AFileThatIsNotUtf8IsAnIoError) {
  // 0xE9 opens a three-byte UTF-8 sequence, but a quote follows where a continuation byte is
  // required.
  test::write_text(config_path(), "hospital_code = \"caf\xE9\"\n");
  auto c = load_config();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::Io) << c.error().to_string();
}

// Only tuning flags reach a JVM that runs with the daemon's rights: each way of loading
// code, opening a port or writing where the flag names is refused at the save, by name.
TEST_F(ConfigStore, OnlyJvmTuningFlagsAreSaved) {
  // Some entries test how a flag is matched, not which one: "-Xmx2g -javaagent:/tmp/a.jar" starts
  // like an allowed flag, another starts with a space, and the time zone is an allowed property
  // with a path as its value. The check must therefore cover the whole string, value included.
  const char* refused[] = {
      "-XX:OnOutOfMemoryError=kill -9 %p",
      "-XX:OnError=sh -c id",
      "-javaagent:/tmp/a.jar",
      "-agentpath:/tmp/a.so",
      "-agentlib:jdwp=transport=dt_socket",
      "-Xrunhprof",
      "@/tmp/more-flags",
      "--module-path=/tmp/evil/mods",
      "--add-modules=evil",
      "--patch-module=java.base=/tmp/evil",
      "-Djava.system.class.loader=evil.Loader",
      "-Dcom.sun.management.jmxremote.port=19999",
      "-Dcom.sun.management.jmxremote.authenticate=false",
      "-Dcom.sun.management.jmxremote.ssl=false",
      "-Xlog:gc:file=/etc/cron.d/zz",
      "-XX:ErrorFile=/tmp/err",
      "-XX:HeapDumpPath=/tmp/dump",
      "-Dlogging.config=/tmp/evil.xml",
      "-Dspring.config.additional-location=/tmp/evil/",
      "-cp",
      "-Duser.timezone=../../etc/x",
      "-Xmx2g -javaagent:/tmp/a.jar",
      " -javaagent:/tmp/a.jar",
      // A number where the option takes a file or a command: read from the working folder.
      "-XX:VMOptionsFile=1",
      "-XX:Flags=1",
      "-XX:OnError=1",
      "-XX:OnOutOfMemoryError=1",
      "-XX:CompileCommandFile=1",
      "-XX:ErrorFile=1",
      "-XX:HeapDumpPath=1",
      "-XX:LogFile=1",
      "-XX:SharedArchiveFile=1",
      "-XX:StartFlightRecording=1",
      "-XX:+UnlockDiagnosticVMOptions",
      "-XX:+UnlockExperimentalVMOptions",
      "-XX:+LogVMOutput",
      "-XX:+StartAttachListener",
      "-XX:+ManagementServer",
      "-XX:+HeapDumpOnOutOfMemoryError",
  };
  for (const char* flag : refused) {
    SCOPED_TRACE(flag);
    ZentrixConfig c = default_config();
    // The first flag is acceptable on its own, so the refusal must come from the second, and one
    // bad entry has to condemn the whole list.
    c.performance.services["zelv-pelvan"].extra_flags = {"-XX:+UseStringDeduplication", flag};
    auto saved = write_config(c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::Validation);
    EXPECT_NE(saved.error().message.find(flag), std::string::npos) << saved.error().message;
    // No save succeeded earlier in this test, so any file here would come from the refused one.
    EXPECT_FALSE(fs::exists(config_path()));
  }
  ZentrixConfig ok = default_config();
  ok.performance.services["zelv-pelvan"].extra_flags = {
      "-Xms256m", "-Xmx2g", "-Xss1m", "-Xmn128m", "-XX:+UseG1GC", "-XX:-UseAdaptiveSizePolicy",
      "-XX:MaxGCPauseMillis=200", "-XX:MaxMetaspaceSize=256m", "-XX:MaxRAMPercentage=75.0",
      "-XX:+ExitOnOutOfMemoryError", "-Dfile.encoding=UTF-8", "-Duser.timezone=Europe/Berlin",
      "-Djava.awt.headless=true"};
  ASSERT_TRUE(write_config(ok));
  EXPECT_EQ(*load_config(), ok);
}

// A file an earlier version wrote with a flag now refused keeps its other settings; the
// flag stays stored but never reaches a JVM, and a save of another setting still works.
TEST_F(ConfigStore, AStoredFileWithARefusedJvmFlagStillLoads) {
  ZentrixConfig c = default_config();
  c.hospital_code = "H1";
  c.performance.services["zelv-pelvan"].extra_flags = {"-XX:+UseG1GC", "-javaagent:/tmp/a.jar",
                                                       "-XX:VMOptionsFile=1", "-XX:+ManagementServer"};
  // Goes through config_to_toml and a raw write because write_config would refuse these flags.
  auto text = config_to_toml(c);
  ASSERT_TRUE(text);
  test::write_text(config_path(), *text);
  auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, c);
  ASSERT_TRUE(update_config([](ZentrixConfig& r) -> Status {
    r.hospital_code = "H2";
    return {};
  }));
  EXPECT_EQ(load_config()->hospital_code, "H2");
}

TEST(ConfigFuzzCorpus, ReplaysEveryInput) {
  auto n = test::replay_corpus(test::source_dir() / "config" / "corpus", fuzz_config_readers);
  // Without this, a missing or empty corpus folder could replay nothing and still pass.
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace zentrix::config
