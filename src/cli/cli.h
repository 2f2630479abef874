#pragma once

// The parsed command line: one record per sub-command, in the order `--help` lists them,
// and the two global flags. Numbers are unsigned 64-bit; absent optionals were not given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zentrix::cli {

struct DetectCmd {
  bool json = false;
};
struct StatusCmd {};
struct StartCmd {
  std::string service;
};
struct StopCmd {
  std::string service;
};
struct RestartCmd {
  std::string service;
};
struct LogsCmd {
  std::string service;
  std::uint64_t lines = 100;
  std::optional<std::string> since;
  std::optional<std::string> until;
};
struct HealthCmd {
  std::optional<std::string> service;
};

struct BackupFull {};
struct BackupPartial {};
struct BackupList {
  bool remote = false;
};
using BackupCommand = std::variant<BackupFull, BackupPartial, BackupList>;
struct BackupArgs {
  std::optional<BackupCommand> command;
  bool db_only = false;
  bool upload = false;
};

struct RestoreArgs {
  std::optional<std::string> backup_id;
  bool latest = false;
  bool db_only = false;
  std::optional<std::string> pitr;
  // A partial backup holds no rows: restoring one empties every table, so it is asked first.
  bool allow_partial = false;
};

enum class BinlogCommand { LanShip, Status };
struct BinlogArgs {
  BinlogCommand command = BinlogCommand::Status;
};

struct InfoCmd {};
struct VersionCmd {};

enum class ServiceCommand { Install, Uninstall, Start, Stop, Status };
struct ServiceArgs {
  ServiceCommand command = ServiceCommand::Status;
  // install: the boot task may move to this base folder from another one.
  bool move_base_folder = false;
};

struct LogFileSources {};
struct LogFileList {
  std::optional<std::string> path;
};
struct LogFileRead {
  std::string path;
  std::optional<std::uint64_t> tail;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
using LogFileCommand = std::variant<LogFileSources, LogFileList, LogFileRead>;
struct LogFileArgs {
  LogFileCommand command;
};

struct NetworkCmd {
  bool speed = false;
  bool json = false;
};
struct PullCmd {};
struct PullJarsCmd {
  std::string services = "all";
};
struct JarUpdatesCmd {};
struct UpdateCmd {
  std::string service;
};
struct RollbackCmd {
  std::string service;
  std::optional<std::string> to;
};

struct JarsInfo {
  std::string service;
};
struct JarsGc {
  std::string service;
};
using JarsCommand = std::variant<JarsInfo, JarsGc>;
struct JarsArgs {
  JarsCommand command;
};

struct SeedCmd {
  bool db = false;
  bool templates = false;
};
struct SeedMasterDataCmd {
  bool radiology = false;
};
struct DaemonCmd {};
struct SetupCmd {
  bool connect_only = false;
};
struct SyncCmd {};
struct SelfUpdateCmd {
  bool check = false;
  bool yes = false;
};

using CliCommand =
    std::variant<DetectCmd, StatusCmd, StartCmd, StopCmd, RestartCmd, LogsCmd, HealthCmd, BackupArgs, RestoreArgs,
                 BinlogArgs, InfoCmd, VersionCmd, ServiceArgs, LogFileArgs, NetworkCmd, PullCmd, PullJarsCmd,
                 JarUpdatesCmd, UpdateCmd, RollbackCmd, JarsArgs, SeedCmd, SeedMasterDataCmd, DaemonCmd, SetupCmd,
                 SyncCmd, SelfUpdateCmd>;

// What `version` and `-V` print: the program's name and version.
inline constexpr std::string_view kVersionLine = "zelv-zentrix " ZENTRIX_VERSION;

struct Cli {
  std::optional<CliCommand> command;
  bool minimized = false;
  bool elevated_restart = false;
};

// What parsing gives: the command line, or the texts to print and the exit status
// (0 for help and version, 2 for errors and for a group named without its sub-command).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// `args` are the process's arguments, the program path first (its file name is the
// program name in usage lines).
[[nodiscard]] ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace zentrix::cli
