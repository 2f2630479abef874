#include "config/setting_checks.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "base/url_text.h"
#include "base/utf8.h"
#include "config/store.h"
#include "os/file.h"
#include "os/net.h"
#include "os/paths.h"

namespace zentrix::config {

namespace fs = std::filesystem;

namespace {

enum class Rule {
  Text,            // no control character
  HospitalCode,    // letters, digits, '_' and '-'; empty: no hospital yet
  IpAddress,       // empty: not set yet
  Host,            // a host name or an IP address; empty: the default, 127.0.0.1
  BackupType,      // one of kBackupTypeWords
  Folder,          // a folder the program writes into or reads from
  OptionalFolder,  // the same, or empty for none
  RunFolder,       // a folder the program runs code from or writes into
  ServedFolder,    // a folder whose log files are served
  LogFolder,       // both: the services' logs are appended there and served
  DataFolder,      // the data folder: served, and also what the generated files can carry
  ComposeFile,     // the compose file, or empty for none
  JvmFlag,         // a flag of a service's java command line
  OptionalFile,    // a file the program reads, or empty for none
};

// How a path setting is held to the trust rule (os::check_trusted_path), at the save and
// again wherever it is used: the daemon runs as root and reads, writes, serves and runs
// what these paths name, so nobody else may be able to change them or plant a link there.
enum class Trust {
  None,     // not a path
  Folder,   // the folder itself (never a folder others write in, such as /tmp)
  File,     // the file: in a trusted folder, and where it exists no link, root's, written by nobody else
  Compose,  // the compose file, and the env and fragments folders beside it that compose reads
  Share,    // a mounted network share: the folder it is mounted in; the share is taken whoever owns it
};

// How a folder setting stands to the base folder, where the installation keeps its records,
// env files and secrets (the base folder of this run and, by its name, the one an
// installation run as root has).
enum class Base {
  Any,    // not a folder that is served
  Apart,  // served as a whole: neither the base folder, nor in it, nor above it
  Logs,   // the same, except the base folder's own logs folder (the default) and what is in it
};

struct KeyRule {
  std::string_view key;
  Rule rule;
  Trust trust;
  Base base = Base::Any;
};

constexpr bool is_path_rule(Rule rule) {
  switch (rule) {
    case Rule::Folder:
    case Rule::OptionalFolder:
    case Rule::RunFolder:
    case Rule::ServedFolder:
    case Rule::LogFolder:
    case Rule::DataFolder:
    case Rule::ComposeFile:
    case Rule::OptionalFile:
      return true;
    default:
      return false;
  }
}

// Keys not listed are plain texts. Every path setting names its trust check here.
constexpr std::array<KeyRule, 16> kKeyRules{{
    {"performance.services.extra_flags", Rule::JvmFlag, Trust::None},
    {"hospital_code", Rule::HospitalCode, Trust::None},
    {"server_ip", Rule::IpAddress, Trust::None},
    {"docker_compose_path", Rule::ComposeFile, Trust::Compose},
    {"gcs_credentials_path", Rule::OptionalFile, Trust::File},
    {"mysql_host", Rule::Host, Trust::None},
    {"jars_dir", Rule::RunFolder, Trust::Folder},
    {"jres_dir", Rule::RunFolder, Trust::Folder},
    {"native_logs_dir", Rule::LogFolder, Trust::Folder, Base::Logs},
    {"brindle_dir", Rule::RunFolder, Trust::Folder},
    {"zelv_data_path", Rule::DataFolder, Trust::Folder, Base::Apart},
    {"docker_log_dirs", Rule::ServedFolder, Trust::Folder, Base::Apart},
    {"lan.path", Rule::OptionalFolder, Trust::Share},
    {"daemon.backup_schedule.backup_type", Rule::BackupType, Trust::None},
    {"daemon.api_key", Rule::Text, Trust::None},
    {"daemon.backup_schedule.backup_time", Rule::Text, Trust::None},
}};

constexpr bool every_path_setting_has_its_trust() {
  for (const auto& row : kKeyRules) {
    if (is_path_rule(row.rule) != (row.trust != Trust::None)) return false;
  }
  return true;
}
static_assert(every_path_setting_has_its_trust(), "a path setting needs its trust check, and only a path setting");

const KeyRule& rule_of(std::string_view key) {
  static constexpr KeyRule kText{"", Rule::Text, Trust::None};
  for (const auto& row : kKeyRules) {
    if (row.key == key) return row;
  }
  return kText;
}

// The data folder is written into the file server's configuration inside double quotes
// and into the compose file's volume lists as "HOST:CONTAINER": these characters would
// end the value there.
constexpr std::string_view kDataFolderRefusedChars = "\";{}$:";

bool has_component(std::string_view path, std::string_view name) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == name) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// The path in normal form without a trailing separator, for comparing folders.
fs::path tidy(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

// `path` is `folder` or lies below it.
bool within(const fs::path& path, const fs::path& folder) {
  const fs::path p = tidy(path);
  const fs::path f = tidy(folder);
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// `own`: a folder of this user's that may lie in a system folder (root's home).
std::optional<std::string> system_folder_problem(const fs::path& path, std::string_view how,
                                                 const std::optional<fs::path>& own = std::nullopt) {
  if (own && within(path, *own)) return std::nullopt;
  for (const auto& folder : os::system_folders()) {
    if (within(path, folder)) return fmt::format("{} the system folder {}", how, folder.string());
  }
  return std::nullopt;
}

bool is_root_folder(const fs::path& path) { return tidy(path) == tidy(path.root_path()); }

// The rules every path setting keeps, as written and as its links resolve today. `own`: a
// folder of this user's taken although it lies in a system folder (root's home, for a
// compose file at a place the detection searches).
std::optional<std::string> path_problem(std::string_view text, const std::optional<fs::path>& own = std::nullopt) {
  if (!text.starts_with('/')) return "is not an absolute path";
  if (has_component(text, "..")) return "contains \"..\"";
  if (text.find_first_not_of('/') == std::string_view::npos) return "is the root folder";
  const fs::path path(text);
  if (path.lexically_normal().string() != text) return "is not in normal form (it has an empty or \".\" part)";
  if (auto problem = system_folder_problem(path, "lies in", own)) return problem;
  if (const auto real = resolved(path)) {
    if (is_root_folder(*real)) return "leads to the root folder through a link";
    if (auto problem = system_folder_problem(*real, "leads through a link into", own)) return problem;
  }
  return std::nullopt;
}

// The program runs code from these paths, or writes into them, with its own rights
// (root's): nobody else may be able to change them.
std::optional<std::string> trust_problem(const fs::path& path) {
  if (auto trusted = os::check_trusted_path(path); !trusted) {
    // Only an owner or a mode is about other users; a part that is not a folder, or a
    // loop of links, is said as it is.
    if (trusted.error().kind != ErrorKind::PermissionDenied) return "cannot be used: " + trusted.error().message;
    return fmt::format("lies where another user can change it: {}", trusted.error().message);
  }
  return std::nullopt;
}

std::optional<std::string> trusted_file_problem(const fs::path& path) {
  if (auto problem = trust_problem(path)) return problem;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) return "is a link: the file itself must lie there";
  return std::nullopt;
}

// A mounted share belongs to whoever the mount says: only root mounts, and a mount point is
// neither renamed nor removed while mounted, so the folder it is mounted in must be root's.
// A folder that is no mount point is held to the folder rule.
std::optional<std::string> share_trust_problem(const fs::path& share) {
  std::error_code ec;
  if (!fs::is_symlink(share, ec) && os::is_mount_point(share)) return trust_problem(share.parent_path());
  return trust_problem(share);
}

// A folder that many programs or users keep their files in, as written or as links
// resolve.
std::optional<std::string> shared_folder_problem(const fs::path& folder) {
  const auto is_shared = [](const fs::path& path) {
    const auto shared = os::shared_folders();
    return std::any_of(shared.begin(), shared.end(), [&](const fs::path& s) { return tidy(s) == tidy(path); });
  };
  if (is_shared(folder)) return fmt::format("is {}, which holds other programs' or users' files", tidy(folder).string());
  if (const auto real = resolved(folder); real && is_shared(*real)) {
    return fmt::format("leads through a link to {}, which holds other programs' or users' files", tidy(*real).string());
  }
  return std::nullopt;
}

// The names this program gives its own folders (/var/lib/zelv-zentrix, /var/lib/zelv-data,
// /opt/zelv): a served folder below a shared folder must lie in a folder directly inside it
// whose name starts with one. Deeper down the name says nothing: /var/lib/mysql/zelv is a
// database's folder.
constexpr std::array<std::string_view, 2> kProgramFolderPrefixes{"zelv", "zentrix"};

bool is_program_folder_name(const std::string& name) {
  const std::string lower = base::lower(name);
  return std::any_of(kProgramFolderPrefixes.begin(), kProgramFolderPrefixes.end(),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

// The deepest shared folder other than "/" that holds `path` below it.
std::optional<fs::path> shared_folder_above(const fs::path& path) {
  std::optional<fs::path> found;
  for (const auto& shared : os::shared_folders()) {
    if (is_root_folder(shared) || tidy(shared) == tidy(path) || !within(path, shared)) continue;
    if (!found || within(shared, *found)) found = tidy(shared);
  }
  return found;
}

// Below a shared folder, the folders belong to other programs and users (/var/log/apt,
// /var/lib/mysql, /home/<someone>): only the program's own are served, those below the
// base folder `base` and those in a folder named for the program.
std::optional<std::string> foreign_folder_problem_of(const fs::path& folder, const fs::path& base) {
  if (within(folder, base)) return std::nullopt;
  const auto shared = shared_folder_above(folder);
  if (!shared) return std::nullopt;
  const fs::path below = tidy(folder).lexically_relative(*shared);
  if (!below.empty() && is_program_folder_name(below.begin()->string())) return std::nullopt;
  // A hospital's own disk or site: the trust rule decides who may change it.
  for (const auto& place : os::data_places()) {
    if (tidy(place.folder) != *shared) continue;
    if (std::distance(below.begin(), below.end()) >= place.depth) return std::nullopt;
    return fmt::format("lies directly in {}: a folder at least {} levels below it, such as {}, or one named zelv... is "
                       "served",
                       shared->string(), place.depth,
                       (place.depth > 1 ? *shared / "<disk>" / "zelv" : *shared / "<site>").string());
  }
  return fmt::format("lies in {}, among other programs' or users' files (there only a folder named zelv... or "
                     "zentrix..., such as {}, or one inside it is served)",
                     shared->string(), (*shared / "zelv").string());
}

std::optional<std::string> foreign_folder_problem(const fs::path& folder) {
  const fs::path base = base_dir();
  if (auto problem = foreign_folder_problem_of(folder, base)) return problem;
  const auto real_folder = resolved(folder);
  const auto real_base = resolved(base);
  if (real_folder && tidy(*real_folder) != tidy(folder)) {
    if (auto problem = foreign_folder_problem_of(*real_folder, real_base.value_or(base))) {
      return "leads through a link to " + tidy(*real_folder).string() + ", which " + *problem;
    }
  }
  return std::nullopt;
}

// `folder` holds `base` below it (the base folder itself is served anyway, by the names
// and endings the log routes take).
bool above(const fs::path& base, const fs::path& folder) { return within(base, folder) && tidy(base) != tidy(folder); }

// A served log folder must not lie above the base folder, as written or as links resolve.
std::optional<std::string> base_folder_problem(const fs::path& folder) {
  const fs::path base = base_dir();
  bool holds = above(base, folder);
  if (!holds) {
    const auto real_folder = resolved(folder);
    const auto real_base = resolved(base);
    holds = real_folder && real_base && above(*real_base, *real_folder);
  }
  if (holds) return "lies above the base folder, where the installation keeps its secrets";
  return std::nullopt;
}

// Why a served folder does not stand apart from the base folders as `side` asks, as written
// and as links resolve.
std::optional<std::string> base_side_problem(Base side, const fs::path& folder) {
  if (side == Base::Any) return std::nullopt;
  std::vector<fs::path> bases = {tidy(base_dir())};
  if (const fs::path root_base = tidy(os::root_base_dir()); root_base != bases.front()) bases.push_back(root_base);
  const auto real_folder = resolved(folder);
  for (const fs::path& base : bases) {
    const auto real_base = resolved(base);
    std::vector<std::pair<fs::path, fs::path>> forms = {{tidy(folder), base}};
    if (real_folder && real_base) forms.emplace_back(tidy(*real_folder), tidy(*real_base));
    for (const auto& [f, b] : forms) {
      const std::string how = f == tidy(folder) ? "" : "leads through a link to " + f.string() + ", which ";
      // The folder itself is never named: the reason never repeats the value.
      if (f == b) return how + "is the program's base folder, where the installation keeps its records and secrets";
      if (above(b, f)) {
        return fmt::format("{}holds the program's base folder {}, where the installation keeps its records and secrets",
                           how, base.string());
      }
      if (within(f, b) && !(side == Base::Logs && within(f, b / "logs"))) {
        return fmt::format("{}lies in the program's base folder {}, where the installation keeps its records and "
                           "secrets{}",
                           how, base.string(), side == Base::Logs ? " (only its logs folder may be chosen)" : "");
      }
    }
  }
  return std::nullopt;
}

// `folder` is the base folder, as written or as links resolve.
bool is_base_folder(const fs::path& folder) {
  const fs::path base = base_dir();
  if (tidy(base) == tidy(folder)) return true;
  const auto real_folder = resolved(folder);
  const auto real_base = resolved(base);
  return real_folder && real_base && tidy(*real_folder) == tidy(*real_base);
}

// The home folder when `path` is a place the detection searches for a compose file there.
std::optional<fs::path> searched_home(const fs::path& path) {
  const auto home = os::home_dir();
  const auto places = os::compose_file_places(home);
  if (!home || std::find(places.begin(), places.end(), path) == places.end()) return std::nullopt;
  return home;
}

// The compose file, its folder and what compose reads beside it (the env files and the
// fragments it is assembled from) are run by docker as root. Whether its folder's log
// files are served is decided when they are (log_folder_problem): a folder that may not be
// served is simply not a log source.
std::optional<std::string> compose_file_problem(std::string_view text) {
  const fs::path path(text);
  if (auto problem = path_problem(text, searched_home(path))) return problem;
  const std::string name = path.filename().string();
  if (std::find(kComposeFileNames.begin(), kComposeFileNames.end(), name) == kComposeFileNames.end()) {
    return fmt::format("does not name a compose file ({})", fmt::join(kComposeFileNames, ", "));
  }
  const fs::path folder = path.parent_path();
  if (is_root_folder(folder)) return "lies in the root folder";
  if (is_base_folder(folder)) {
    return "lies in the base folder, where the program keeps its own records and the native services' env files";
  }
  if (auto problem = shared_folder_problem(folder)) return "lies in a folder that " + *problem;
  return std::nullopt;
}

std::optional<std::string> trust_rule_problem(Trust trust, std::string_view value) {
  const fs::path path(value);
  switch (trust) {
    case Trust::None:
      return std::nullopt;
    case Trust::Folder:
      return trust_problem(path);
    case Trust::File:
      return trusted_file_problem(path);
    case Trust::Compose:
      for (const fs::path& used : {path, path.parent_path() / "env", path.parent_path() / "fragments"}) {
        if (auto problem = trust_problem(used)) return problem;
      }
      return std::nullopt;
    case Trust::Share:
      return share_trust_problem(path);
  }
  return std::nullopt;
}

std::optional<std::string> rule_problem(Rule rule, std::string_view value) {
  switch (rule) {
    case Rule::Text:
      return std::nullopt;
    case Rule::HospitalCode:
      if (is_hospital_code_text(value)) return std::nullopt;
      return "may hold only letters, digits, '_' and '-'";
    case Rule::IpAddress:
      if (value.empty() || os::is_ip_address(std::string(value))) return std::nullopt;
      return "is not an IP address";
    case Rule::Host:
      if (value.empty() || os::is_ip_address(std::string(value)) || base::is_host_name(value)) return std::nullopt;
      return "is not a host name or an IP address";
    case Rule::BackupType:
      if (std::find(kBackupTypeWords.begin(), kBackupTypeWords.end(), value) != kBackupTypeWords.end()) {
        return std::nullopt;
      }
      return fmt::format("is not a backup type ({})", fmt::join(kBackupTypeWords, ", "));
    case Rule::OptionalFolder:
      if (value.empty()) return std::nullopt;
      return path_problem(value);
    case Rule::Folder:
      return path_problem(value);
    case Rule::RunFolder:
      return path_problem(value);
    case Rule::ServedFolder:
    case Rule::LogFolder:
      return log_folder_problem(fs::path(value));
    case Rule::DataFolder:
      if (auto problem = log_folder_problem(fs::path(value))) return problem;
      if (value.find_first_of(kDataFolderRefusedChars) != std::string_view::npos) {
        return "holds a character the generated files cannot carry (\" ; { } $ :)";
      }
      return std::nullopt;
    case Rule::ComposeFile:
      if (value.empty()) return std::nullopt;
      return compose_file_problem(value);
    case Rule::OptionalFile:
      if (value.empty()) return std::nullopt;
      return path_problem(value);
    case Rule::JvmFlag:
      return refused_jvm_flag_problem(value);
  }
  return std::nullopt;
}

struct Changed {
  std::string key;           // as the message names it
  std::string_view rule_key;  // as setting_problem knows it
  std::string_view value;
};

void text_changed(std::vector<Changed>& out, std::string_view key, const std::string& before, const std::string& after) {
  if (before != after) out.push_back({std::string(key), key, after});
}

void optional_changed(std::vector<Changed>& out, std::string_view key, const std::optional<std::string>& before,
                      const std::optional<std::string>& after) {
  if (after && before != after) out.push_back({std::string(key), key, *after});
}

void list_changed(std::vector<Changed>& out, std::string_view key, std::string shown,
                  const std::vector<std::string>* before, const std::vector<std::string>& after) {
  for (const auto& entry : after) {
    if (before == nullptr || std::find(before->begin(), before->end(), entry) == before->end()) {
      out.push_back({shown, key, entry});
    }
  }
}

std::vector<Changed> changed_texts(const ZentrixConfig& b, const ZentrixConfig& a) {
  std::vector<Changed> out;
  text_changed(out, "hospital_code", b.hospital_code, a.hospital_code);
  text_changed(out, "server_ip", b.server_ip, a.server_ip);
  text_changed(out, "docker_compose_path", b.docker_compose_path, a.docker_compose_path);
  optional_changed(out, "gcs_credentials_path", b.gcs_credentials_path, a.gcs_credentials_path);
  text_changed(out, "mysql_host", b.mysql_host, a.mysql_host);
  text_changed(out, "mysql_user", b.mysql_user, a.mysql_user);
  text_changed(out, "mysql_password", b.mysql_password, a.mysql_password);
  text_changed(out, "release_channel", b.release_channel, a.release_channel);
  optional_changed(out, "jars_dir", b.jars_dir, a.jars_dir);
  optional_changed(out, "jres_dir", b.jres_dir, a.jres_dir);
  optional_changed(out, "native_logs_dir", b.native_logs_dir, a.native_logs_dir);
  optional_changed(out, "brindle_dir", b.brindle_dir, a.brindle_dir);
  optional_changed(out, "zelv_data_path", b.zelv_data_path, a.zelv_data_path);
  list_changed(out, "docker_log_dirs", "docker_log_dirs", &b.docker_log_dirs, a.docker_log_dirs);
  if (a.daemon) {
    const DaemonConfig before = effective_daemon_config(b);
    text_changed(out, "daemon.api_key", before.api_key, a.daemon->api_key);
    text_changed(out, "daemon.backup_schedule.backup_type", before.backup_schedule.backup_type,
                 a.daemon->backup_schedule.backup_type);
    optional_changed(out, "daemon.backup_schedule.backup_time", before.backup_schedule.backup_time,
                     a.daemon->backup_schedule.backup_time);
  }
  text_changed(out, "lan.path", b.lan.path, a.lan.path);
  for (const auto& [name, memory] : a.performance.services) {
    const auto stored = b.performance.services.find(name);
    const bool known = stored != b.performance.services.end();
    if (!known) out.push_back({"performance.services", "performance.services", name});
    list_changed(out, "performance.services.extra_flags",
                 fmt::format("performance.services.{}.extra_flags", base::printable(name)),
                 known ? &stored->second.extra_flags : nullptr, memory.extra_flags);
  }
  return out;
}

}  // namespace

bool is_hospital_code_text(std::string_view code) {
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<std::string> setting_problem(std::string_view key, std::string_view value) {
  if (base::has_control_code_point(value)) return "holds a control character or line break";
  const KeyRule& row = rule_of(key);
  if (auto problem = rule_problem(row.rule, value)) return problem;
  // An empty value of an optional path names nothing.
  if (value.empty()) return std::nullopt;
  if (auto problem = base_side_problem(row.base, fs::path(value))) return problem;
  return trust_rule_problem(row.trust, value);
}

std::vector<std::string_view> path_setting_keys() {
  std::vector<std::string_view> keys;
  for (const auto& row : kKeyRules) {
    if (row.trust != Trust::None) keys.push_back(row.key);
  }
  return keys;
}

Status check_changed_settings(const ZentrixConfig& before, const ZentrixConfig& after) {
  for (const auto& changed : changed_texts(before, after)) {
    if (auto problem = setting_problem(changed.rule_key, changed.value)) {
      return fail(AppError::validation(fmt::format("`{}` {}", changed.key, *problem)));
    }
  }
  const bool had_key = before.daemon && !before.daemon->api_key.empty();
  if (had_key && (!after.daemon || after.daemon->api_key.empty())) {
    return fail(AppError::validation(
        "`daemon.api_key` cannot be removed: the daemon has a key, and without one its API would be open; "
        "give a new key to change it"));
  }
  return {};
}

std::optional<std::string> data_folder_problem(std::string_view path) {
  if (auto problem = setting_problem("zelv_data_path", path)) return "it " + *problem;
  return std::nullopt;
}

std::optional<std::string> log_folder_problem(const fs::path& folder) {
  if (auto problem = path_problem(folder.string())) return problem;
  if (auto problem = shared_folder_problem(folder)) return problem;
  if (auto problem = foreign_folder_problem(folder)) return problem;
  return base_folder_problem(folder);
}

Status check_setting_in_use(std::string_view key, std::string_view value, const fs::path& used) {
  auto problem = setting_problem(key, value);
  if (!problem && !used.empty()) problem = trust_problem(used);
  if (problem) return fail(AppError::permission_denied(fmt::format("`{}` {}", key, *problem)));
  return {};
}

Result<os::OpenFolder> open_setting_folder(std::string_view key, std::string_view value, bool create) {
  if (auto checked = check_setting_in_use(key, value); !checked) return fail(checked.error());
  return os::OpenFolder::open_trusted(fs::path(value), create);
}

}  // namespace zentrix::config
