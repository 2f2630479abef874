#include "config/store.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "config/own_records.h"
#include "config/setting_checks.h"
#include "os/file.h"
#include "os/paths.h"

namespace zentrix::config {

namespace fs = std::filesystem;

fs::path base_dir() { return os::base_dir(); }

Status check_base_dir() {
  const auto base = base_dir();
  if (auto trusted = os::check_trusted_path(base); !trusted) {
    return fail(AppError::permission_denied(
        fmt::format("{} cannot hold this program's settings and records: {}. Use a folder only root (or this "
                    "program's user) may write in; ZENTRIX_BASE_DIR names another one.",
                    base.string(), trusted.error().message)));
  }
  return {};
}
fs::path env_dir() { return base_dir() / "env"; }
fs::path nginx_html_dir() { return base_dir() / "nginx" / "html"; }
fs::path config_path() { return base_dir() / kConfigFileName; }

bool is_own_record(std::string_view name) {
  constexpr std::string_view kLockSuffix = ".lock";
  const auto own = [](std::string_view n) {
    return std::find(std::begin(kOwnRecords), std::end(kOwnRecords), n) != std::end(kOwnRecords);
  };
  if (own(name)) return true;
  if (name.ends_with(kLockSuffix) && own(name.substr(0, name.size() - kLockSuffix.size()))) return true;
  // A temporary file of an atomic write, or a record's mark that it could not be written.
  for (std::string_view infix : {".tmp-", ".unkept"}) {
    const auto at = name.rfind(infix);
    if (at != std::string_view::npos && own(name.substr(0, at))) return true;
  }
  return false;
}

namespace {
fs::path override_or(const std::optional<std::string>& value, std::string_view sub) {
  return value ? fs::path(*value) : base_dir() / sub;
}
}  // namespace

fs::path resolve_jars_dir(const ZentrixConfig& c) { return override_or(c.jars_dir, "jars"); }
fs::path resolve_jres_dir(const ZentrixConfig& c) { return override_or(c.jres_dir, "jres"); }
fs::path resolve_logs_dir(const ZentrixConfig& c) { return override_or(c.native_logs_dir, "logs"); }
fs::path resolve_brindle_dir(const ZentrixConfig& c) { return override_or(c.brindle_dir, "brindle"); }

namespace {

// The file holds a few dozen settings and some lists of folders and JVM options: what this
// program writes is a few KiB. A file past 1 MiB is not a configuration (something else was
// copied or written over it), and parsing holds several copies of the text in memory, so it
// is refused before it is read whole.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

Result<std::string> read_bounded(const fs::path& path) {
  auto file = os::StreamFile::open_read(path);
  if (!file) return fail(file.error());
  std::string text;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    auto n = file->read_some(chunk.data(), chunk.size());
    if (!n) return fail(n.error());
    if (*n == 0) return text;
    if (text.size() + *n > kMaxConfigBytes) {
      return fail(AppError::invalid_config(
          fmt::format("{} is larger than {} KiB, far more than a configuration holds", path.string(), kMaxConfigBytes / 1024)));
    }
    text.append(chunk.data(), *n);
  }
}

// What a text read whole must pass to be the configuration.
Result<ZentrixConfig> config_from_text(std::string_view text) {
  if (!base::is_valid_utf8(text)) return fail(AppError::io("stream did not contain valid UTF-8"));
  auto parsed = config_from_toml(text);
  if (!parsed) return fail(AppError::invalid_config("Failed to parse config: " + parsed.error()));
  return std::move(*parsed);
}

Result<ZentrixConfig> read_config_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return default_config();
  auto text = read_bounded(path);
  if (!text) return fail(text.error());
  return config_from_text(*text);
}

// The caller holds the file's lock. What is written is what the reader takes: a file it
// refused would cost every later start its settings, the API key among them.
Status save_locked(const fs::path& path, const ZentrixConfig& config) {
  auto text = config_to_toml(config);
  if (!text) return fail(AppError::invalid_config("Failed to serialize config: " + text.error()));
  if (text->size() > kMaxConfigBytes) {
    return fail(AppError::validation(fmt::format(
        "the settings would make {} {} KiB long, more than the {} KiB a configuration may hold; nothing was saved",
        path.filename().string(), (text->size() + 1023) / 1024, kMaxConfigBytes / 1024)));
  }
  if (auto readable = config_from_text(*text); !readable) {
    return fail(AppError::invalid_config("Failed to serialize config: the text would not read back: " +
                                         readable.error().message));
  }
  // A save killed half way leaves its temporary file, holding the secrets, behind.
  os::remove_stale_temps(path);
  return os::write_file_atomic(path, *text, os::kOwnerOnly);
}

Status create_parent(const fs::path& path) { return os::create_dirs(path.parent_path()); }

}  // namespace

Result<ZentrixConfig> load_config() { return read_config_file(config_path()); }

Result<ZentrixConfig> load_config_in(const fs::path& base) { return read_config_file(base / kConfigFileName); }

std::string config_load_failure(const AppError& error) {
  const std::string path = config_path().string();
  const std::string text = error.to_string();
  if (text.find(path) != std::string::npos) return text;
  return fmt::format("Cannot use {}: {}", path, text);
}

Status write_config(const ZentrixConfig& config) {
  const fs::path path = config_path();
  if (auto st = create_parent(path); !st) return st;
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  // What is replaced decides what this save changes: a file that does not read counts as
  // the defaults, so that every value that is not a default is checked.
  auto stored = read_config_file(path);
  if (auto valid = check_changed_settings(stored ? *stored : default_config(), config); !valid) return valid;
  return save_locked(path, config);
}

Status update_config(const std::function<Status(ZentrixConfig&)>& change) {
  const fs::path path = config_path();
  if (auto st = create_parent(path); !st) return st;
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  auto config = read_config_file(path);
  if (!config) return fail(config.error());
  const ZentrixConfig stored = *config;
  if (auto st = change(*config); !st) return st;
  if (auto valid = check_changed_settings(stored, *config); !valid) return valid;
  return save_locked(path, *config);
}

std::expected<void, ConfigEditFailure> save_config_json(const base::SourceDoc& body, const SettingsCheck& also) {
  using Kind = ConfigEditFailure::Kind;
  Kind kind = Kind::Failed;
  auto saved = update_config([&](ZentrixConfig& config) -> Status {
    auto merged = config_over_json(config, body);
    if (!merged) {
      kind = Kind::Unreadable;
      return fail(AppError::json(std::move(merged.error())));
    }
    kind = Kind::Refused;
    if (auto valid = check_changed_settings(config, *merged); !valid) return valid;
    if (also) {
      if (auto valid = also(config, *merged); !valid) return valid;
    }
    kind = Kind::Failed;
    config = std::move(*merged);
    return {};
  });
  if (!saved) return std::unexpected(ConfigEditFailure{kind, std::move(saved.error())});
  return {};
}

bool ensure_daemon_api_key(ZentrixConfig& config) {
  if (!config.daemon) config.daemon = default_daemon_config();
  if (!config.daemon->api_key.empty()) return false;
  config.daemon->api_key = random_password(32);
  return true;
}

namespace {

// The file's own text with `api_key` of [daemon] set to `key`: its comments, unknown keys
// and layout stay. Nullopt when the text is not of the plain shape this edits (a dotted
// or inline daemon table...), or when what it would read differs from `expected`.
std::optional<std::string> text_with_daemon_api_key(std::string_view text, std::string_view key,
                                                    const ZentrixConfig& expected) {
  const std::string line = fmt::format("api_key = \"{}\"", key);
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  auto header_of = [](std::string_view l) {
    l = base::trim(l);
    if (const auto hash = l.find('#'); hash != std::string_view::npos && l.starts_with('[')) l = base::trim(l.substr(0, hash));
    return l;
  };
  std::optional<std::size_t> header;
  std::optional<std::size_t> existing;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto h = header_of(lines[i]);
    if (h == "[daemon]") {
      header = i;
      continue;
    }
    if (h.starts_with('[')) {
      if (header && !existing) break;
      continue;
    }
    const auto trimmed = base::trim(lines[i]);
    if (header && !existing && trimmed.starts_with("api_key") &&
        base::trim(trimmed.substr(7)).starts_with('=')) {
      existing = i;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (existing && i == *existing) {
      out += line;
    } else {
      out += lines[i];
    }
    if (i + 1 < lines.size() || text.ends_with('\n')) out += '\n';
    if (header && !existing && i == *header) out += line + "\n";
  }
  if (!header) {
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += fmt::format("\n[daemon]\n{}\n", line);
  }
  auto read = config_from_text(out);
  if (!read) return std::nullopt;
  auto read_text = config_to_toml(*read);
  auto expected_text = config_to_toml(expected);
  if (!read_text || !expected_text || *read_text != *expected_text) return std::nullopt;
  return out;
}

}  // namespace

Result<bool> ensure_stored_daemon_api_key() {
  if (auto stored = load_config(); stored && stored->daemon && !stored->daemon->api_key.empty()) return false;
  const fs::path path = config_path();
  if (auto st = create_parent(path); !st) return fail(st.error());
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  std::string text;
  if (exists) {
    auto read = read_bounded(path);
    if (!read) return fail(read.error());
    text = std::move(*read);
  }
  auto config = exists ? config_from_text(text) : Result<ZentrixConfig>(default_config());
  if (!config) return fail(config.error());
  const ZentrixConfig stored = *config;
  if (!ensure_daemon_api_key(*config)) return false;
  if (auto valid = check_changed_settings(stored, *config); !valid) return fail(valid.error());
  // Only the key is added to a file that exists: the admin's comments and keys stay.
  if (exists) {
    if (auto edited = text_with_daemon_api_key(text, config->daemon->api_key, *config)) {
      os::remove_stale_temps(path);
      if (auto written = os::write_file_atomic(path, *edited, os::kOwnerOnly); !written) return fail(written.error());
      return true;
    }
  }
  if (auto saved = save_locked(path, *config); !saved) return fail(saved.error());
  return true;
}

std::string random_password(std::size_t length) {
  os::SecureRandom rng;
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) out += kPasswordAlphabet[random_alphabet_index(rng)];
  return out;
}

}  // namespace zentrix::config
