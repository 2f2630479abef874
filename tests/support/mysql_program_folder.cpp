/*
 * Lays out a MySQL program folder made of small shell scripts that run the installed MariaDB
 * programs, plus the share files copied from the host. programs() is the one table behind both the
 * check for missing programs and the scripts, so a program added there is covered by both. Call
 * mariadb_programs_missing() first; pack_tar_gz() then turns a built folder into an archive.
 */
#include "support/mysql_program_folder.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "os/file.h"
#include "os/subprocess.h"
#include "support/test_env.h"

namespace zentrix::test {

namespace fs = std::filesystem;

namespace {

// Pairs of a path inside the folder and the program it runs.
const std::vector<std::pair<std::string, std::string>>& programs() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"bin/mariadbd", "/usr/sbin/mariadbd"},          {"sbin/mariadbd", "/usr/sbin/mariadbd"},
      {"bin/mysql", "/usr/bin/mysql"},                 {"bin/mysqladmin", "/usr/bin/mysqladmin"},
      {"bin/my_print_defaults", "/usr/bin/my_print_defaults"}, {"bin/resolveip", "/usr/bin/resolveip"},
      {"bin/mariadb-install-db", "/usr/bin/mariadb-install-db"}};
  return list;
}

void write_script(const fs::path& path, const std::string& text) {
  write_text(path, text);
  ASSERT_TRUE(os::set_mode(path, 0755));
}

}  // namespace

// Empty when everything needed is installed, else the first thing found missing.
std::string mariadb_programs_missing() {
  for (const auto& [rel, target] : programs()) {
    if (!fs::exists(target)) return target + " is not installed";
  }
  if (!fs::exists("/usr/share/mysql/mysql_system_tables.sql")) return "MariaDB's share folder is missing";
  return {};
}

void build_mysql_program_folder(const fs::path& folder) {
  for (const auto& [rel, target] : programs()) {
    std::string script = "#!/bin/sh\n";
    // The marker's place is worked out from the script's own path, so it still lands in the top
    // folder after unpacking elsewhere.
    if (rel == "bin/mariadb-install-db") script += "touch \"$(dirname \"$0\")/../install-db-ran\"\n";
    // With exec the program replaces the shell, so it keeps the pid, and signals and the exit
    // status are its own.
    script += "exec " + target + " \"$@\"\n";
    write_script(folder / rel, script);
  }
  // The SQL the data folder is initialised from, and the server's messages.
  fs::create_directories(folder / "share" / "mysql");
  for (const auto& entry : fs::directory_iterator("/usr/share/mysql")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".sql") || name == "english" || name == "charsets") {
      fs::copy(entry.path(), folder / "share" / "mysql" / name, fs::copy_options::recursive);
    }
  }
}

void pack_tar_gz(const fs::path& folder, const std::string& top, const fs::path& archive) {
  os::Command tar;
  tar.description = "pack the program folder";
  // The transform puts `top` in place of the leading dot: with "mysql", "./bin/mysql" is stored as
  // "mysql/bin/mysql".
  tar.argv = {"tar", "-czf", archive.string(), "--transform", "s,^\\.,"+ top + ",", "-C", folder.string(), "."};
  auto out = os::run_command(tar);
  ASSERT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().message);
}

}  // namespace zentrix::test
