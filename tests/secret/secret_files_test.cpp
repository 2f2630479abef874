// Every writer of a file that holds a secret (the daemon's key, a database password, a
// private key) leaves it its owner's alone, whatever mode and owner the file had before:
// a world-readable file there ends 0600, owned by this process, and another local user
// (nobody) can no longer open it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "audit/audit_log.h"
#include "backup/run.h"
#include "commands/native_env_files.h"
#include "compose_template/templates.h"
#include "config/store.h"
#include "messaging/file_action.h"
#include "onboard/cloud_sync.h"
#include "os/file.h"
#include "remote_shell/shell_audit.h"
#include "secret/credentials.h"
#include "support/child_process.h"
#include "support/command_call.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrivateKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF\n"
    "-----END PRIVATE KEY-----\n";

struct Row {
  const char* writer;
  // The file there before the writer runs (world-readable and -writable).
  std::function<fs::path(const fs::path& base)> before;
  // Runs the writer; the file it wrote, or empty when it failed (the test says so).
  std::function<fs::path(const fs::path& base, const fs::path& before)> write;
};

TEST(SecretFiles, EveryWriterLeavesTheFileToItsOwnerAlone) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root (to become another user)");
  const auto compose = [](const fs::path& base) { return base / "docker" / "docker-compose.yml"; };
  const std::initializer_list<Row> rows = {
      {"the page's compose save", compose,
       [](const fs::path&, const fs::path& file) {
         const auto answer = test::command_answer("save_compose_content", R"({"content":"ZELV_TOKEN_KEY: \"k\"\n"})");
         return answer.starts_with("ok ") ? file : fs::path();
       }},
      {"the copy kept before the set-up replaces a compose file", compose,
       [](const fs::path&, const fs::path& file) {
         auto kept = compose_template::keep_previous_file(file);
         return kept && *kept ? **kept : fs::path();
       }},
      {"a value changed in an env file by the cloud comparison",
       [](const fs::path& base) { return base / "docker" / "env" / "database.env"; },
       [](const fs::path&, const fs::path& file) {
         return onboard::change_env_value(file, "zelv.db.password", "n3w") ? file : fs::path();
       }},
      {"the native env file with the database password",
       [](const fs::path&) { return config::env_dir() / "database.env"; },
       [](const fs::path&, const fs::path& file) { return commands::setup_generate_env_files() ? file : fs::path(); }},
      {"zentrix.toml", [](const fs::path&) { return config::config_path(); },
       [](const fs::path&, const fs::path& file) {
         return config::update_config([](config::ZentrixConfig& c) {
                  c.mysql_password = "s3cret";
                  return Status{};
                })
                    ? file
                    : fs::path();
       }},
      {"the stored service-account key", [](const fs::path& base) { return base / "gcs-key.enc"; },
       [](const fs::path&, const fs::path& file) {
         return secret::write_encrypted_credentials(file, "{}") ? file : fs::path();
       }},
      {"a private key installed by a cloud command", [](const fs::path& base) { return base / "certs" / "server.key"; },
       [](const fs::path& base, const fs::path& file) {
         test::write_text(base / "incoming" / "server.key", kPrivateKey);
         auto installed = messaging::install_certificate((base / "incoming" / "server.key").string());
         return installed && installed->success ? file : fs::path();
       }},
      {"the settings copied into a backup",
       [](const fs::path& base) { return base / "dump" / "_server_files" / "zentrix" / "zentrix.toml"; },
       [](const fs::path& base, const fs::path& file) {
         backup::copy_server_file(base / "dump" / "_server_files", config::config_path(), "zentrix/zentrix.toml");
         return file;
       }},
      {"a file streamed in (archives, downloads)", [](const fs::path& base) { return base / "part.gz"; },
       [](const fs::path& base, const fs::path& file) {
         test::write_text(base / "source", "secret bytes");
         return os::copy_file_flushed(base / "source", file) ? file : fs::path();
       }},
      // Logs that may hold a secret: a value under a key the mask does not know, a command
      // line with a password. Appended to, so the file found stays, given back to its owner
      // alone (here also taken back from another user).
      {"the settings audit log", [](const fs::path&) { return audit::audit_log_path(); },
       [](const fs::path&, const fs::path& file) {
         EXPECT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         audit::append_audit_entry("test", "zentrix.toml", "note", "a", "b");
         return test::read_text(file).find("zentrix.toml") != std::string::npos ? file : fs::path();
       }},
      {"the remote shell's command audit", [](const fs::path&) { return remote_shell::shell_audit_path(); },
       [](const fs::path&, const fs::path& file) {
         const remote_shell::ShellAuditEntry entry{"mysql -uroot -ps3cret -e 'select 1'", 0, 12, {}, true};
         fs::remove(file);
         if (!remote_shell::append_shell_audit_entry(entry)) return fs::path();
         fs::permissions(file, fs::perms(0666));
         EXPECT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         if (!remote_shell::append_shell_audit_entry(entry)) return fs::path();
         const auto entries = remote_shell::read_shell_audit_entries();
         return entries && entries->size() == 2 ? file : fs::path();
       }},
  };
  for (const Row& row : rows) {
    test::TempBaseDir base;
    fs::permissions(base.path(), fs::perms(0755));
    test::change_config([&](config::ZentrixConfig& c) {
      c.docker_compose_path = compose(base.path()).string();
      c.mysql_password = "s3cret";
    });
    const fs::path before = row.before(base.path());
    if (before != config::config_path()) {
      fs::create_directories(before.parent_path());
      test::write_text(before, "zelv.db.password=s3cret\n");
    }
    fs::permissions(before, fs::perms(0666));
    for (fs::path dir = before.parent_path(); dir != base.path().parent_path(); dir = dir.parent_path()) {
      fs::permissions(dir, fs::perms(0755));
    }
    ASSERT_TRUE(test::nobody_can_read(before.string())) << row.writer;

    const fs::path written = row.write(base.path(), before);
    ASSERT_FALSE(written.empty()) << row.writer;
    struct stat st {};
    ASSERT_EQ(::lstat(written.c_str(), &st), 0) << row.writer;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << row.writer;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << row.writer;
    EXPECT_EQ(st.st_uid, ::geteuid()) << row.writer;
    EXPECT_FALSE(test::nobody_can_read(written.string())) << row.writer;
  }
}

// A log that may hold a secret is appended to and taken back only as the regular file at
// its own name. Whatever else another user left there (a link to a file elsewhere, another
// name of such a file, a FIFO), the writer neither writes nor chowns or chmods anything
// through it, and never waits on it.
TEST(SecretFiles, ALogIsNeverWrittenOrTakenBackThroughWhatIsAtItsName) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root (to give the file elsewhere to another user)");
  struct Writer {
    const char* name;
    std::function<fs::path()> path;
    std::function<void()> write;
  };
  const remote_shell::ShellAuditEntry entry{"mysql -uroot -ps3cret -e 'select 1'", 0, 12, {}, true};
  const std::initializer_list<Writer> writers = {
      {"the settings audit log", [] { return audit::audit_log_path(); },
       [] { audit::append_audit_entry("test", "zentrix.toml", "mysql_password", "a", "s3cret"); }},
      {"the remote shell's command audit", [] { return remote_shell::shell_audit_path(); },
       [&] { (void)remote_shell::append_shell_audit_entry(entry); }},
  };
  struct Placed {
    const char* what;
    std::function<void(const fs::path& elsewhere, const fs::path& at)> plant;
    std::function<bool(const fs::path& at)> still_there;
  };
  const auto is = [](const fs::path& at, auto type) { return fs::symlink_status(at).type() == type; };
  const std::initializer_list<Placed> placements = {
      {"a link to a file elsewhere", [](const fs::path& e, const fs::path& at) { fs::create_symlink(e, at); },
       [&](const fs::path& at) { return is(at, fs::file_type::symlink); }},
      {"another name of a file elsewhere", [](const fs::path& e, const fs::path& at) { fs::create_hard_link(e, at); },
       [](const fs::path& at) { return fs::hard_link_count(at) == 2; }},
      {"a FIFO", [](const fs::path&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
       [&](const fs::path& at) { return is(at, fs::file_type::fifo); }},
  };
  for (const Writer& writer : writers) {
    for (const Placed& placed : placements) {
      const std::string row = std::string(writer.name) + ": " + placed.what;
      test::TempBaseDir base;
      test::TempDir other;
      // A log the writer itself made (so it would append to it), moved away and given to
      // another user, readable by all.
      writer.write();
      const fs::path at = writer.path();
      const fs::path elsewhere = other.path() / "theirs";
      fs::rename(at, elsewhere);
      ASSERT_EQ(::chown(elsewhere.c_str(), 65534, 65534), 0) << row;
      fs::permissions(elsewhere, fs::perms(0644));
      const std::string held = test::read_text(elsewhere);
      placed.plant(elsewhere, at);

      writer.write();

      struct stat st {};
      ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0) << row;
      EXPECT_EQ(st.st_uid, 65534u) << row;
      EXPECT_EQ(st.st_mode & 07777, 0644u) << row;
      EXPECT_EQ(test::read_text(elsewhere), held) << row;
      EXPECT_TRUE(placed.still_there(at)) << row;
    }
  }
}

}  // namespace
}  // namespace zentrix
