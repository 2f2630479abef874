#pragma once

// zentrix.toml on disk, the installation's folders, and the generated-secret helpers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/app_error.h"
#include "os/random.h"

namespace zentrix::config {

inline constexpr std::string_view kConfigFileName = "zentrix.toml";

// The installation's base folder and the fixed folders beneath it.
[[nodiscard]] std::filesystem::path base_dir();
[[nodiscard]] std::filesystem::path env_dir();
[[nodiscard]] std::filesystem::path nginx_html_dir();
[[nodiscard]] std::filesystem::path config_path();

// Whether the base folder may hold this program's settings, records and secrets: it (or,
// before it is made, the folder it will be made in) passes os::check_trusted_path, so no
// other user can put or change what the program reads back from it. Else
// PermissionDenied saying which folder and why.
[[nodiscard]] Status check_base_dir();

// A configured override is used as it stands (even when empty); otherwise the folder
// under the base directory.
[[nodiscard]] std::filesystem::path resolve_jars_dir(const ZentrixConfig& config);
[[nodiscard]] std::filesystem::path resolve_jres_dir(const ZentrixConfig& config);
[[nodiscard]] std::filesystem::path resolve_logs_dir(const ZentrixConfig& config);
[[nodiscard]] std::filesystem::path resolve_brindle_dir(const ZentrixConfig& config);

// Reads zentrix.toml; no file gives the defaults (and creates nothing). A file that is
// not UTF-8 is an Io error. A JVM flag the program no longer passes on does not stop the
// load (it is left out when the JVM starts).
[[nodiscard]] Result<ZentrixConfig> load_config();
// The same for the installation whose base folder is `base`.
[[nodiscard]] Result<ZentrixConfig> load_config_in(const std::filesystem::path& base);
// What a failed load_config is reported as where the file must be named: "Cannot use
// {path}: {error}" (the path once, when the error names it already). The parse error's
// second line (where in the file) stays a line of its own.
[[nodiscard]] std::string config_load_failure(const AppError& error);
// Saves the whole record. The file is replaced atomically under its lock and is
// readable by its owner only, since it holds the MySQL password and the API key. Each
// setting that differs from the file it replaces must pass check_changed_settings
// (config/setting_checks.h); update_config runs the same check on what `change` did.
[[nodiscard]] Status write_config(const ZentrixConfig& config);
// Changes settings: reads the file, lets `change` edit the record and saves it, all
// under the file's lock, so that two processes changing different settings at the same
// time keep both changes. A failed `change` saves nothing and is returned. `change`
// must not load or save the file itself.
[[nodiscard]] Status update_config(const std::function<Status(ZentrixConfig&)>& change);

// Why a body of settings was not saved.
struct ConfigEditFailure {
  enum class Kind {
    Unreadable,  // the body is not a configuration: `error` is Json with the reader's message
    Refused,     // a value the program does not run with: Validation naming the key or flag
    Failed,      // the stored file could not be read or written
  };
  Kind kind = Kind::Failed;
  AppError error;
};

// The settings of a JSON body over the stored ones (config_over_json), checked and saved
// under the file's lock in one step: the one path of the API's PUT and the page's save,
// so that a concurrent change of another setting is kept. A body that is not taken whole
// writes nothing. `also` checks what this layer cannot (the names of services) on the
// stored record and the merged one; what it refuses is Refused.
using SettingsCheck = std::function<Status(const ZentrixConfig& stored, const ZentrixConfig& merged)>;
[[nodiscard]] std::expected<void, ConfigEditFailure> save_config_json(const base::SourceDoc& body,
                                                                      const SettingsCheck& also = {});

// Gives the daemon an API key when it has none; true when one was generated.
// The caller saves.
bool ensure_daemon_api_key(ZentrixConfig& config);
// The same on the stored configuration, saved under the file's lock; true when a key was
// generated. Every way of installing the daemon (the setup steps, the boot task from the
// command line, the page and the window's self-repair) calls it first, so that the
// daemon's API is closed by a key from its first start on.
[[nodiscard]] Result<bool> ensure_stored_daemon_api_key();

// Capital letters without I and O, small letters without l, digits 2 to 9.
inline constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
static_assert(kPasswordAlphabet.size() == 57);

// A uniform index into the alphabet (multiply and reject, no modulo bias).
template <class Generator>
std::size_t random_alphabet_index(Generator& rng) {
  constexpr std::uint64_t kLimit = 16429131440647569407ULL;  // 57 * 2^58 - 1
  for (;;) {
    const std::uint64_t v = rng();
    const unsigned __int128 product = static_cast<unsigned __int128>(v) * 57u;
    const auto lo = static_cast<std::uint64_t>(product);
    if (lo > kLimit) continue;
    return static_cast<std::size_t>(product >> 64);
  }
}

// n characters of the alphabet from the OS's secure random source.
[[nodiscard]] std::string random_password(std::size_t length);

}  // namespace zentrix::config
