#pragma once

// The program's own Java runtimes: one folder "temurin-{version}" per Java major
// version in the jres directory, fetched from the release bucket when missing.
//
// jres/jre-manifest.json maps a Java version to an object that maps a platform key
// ("linux-x64" here) to the runtime archive's file name under jres/. In place of the
// name, an object {"file": ..., "sha256": ...} gives the archive's SHA-256 as well;
// without one the download is checked against the MD5 the bucket lists for it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/app_error.h"
#include "releases/archive.h"

namespace zentrix::releases {

inline constexpr std::string_view kJreManifestObject = "jres/jre-manifest.json";

struct JreArchive {
  std::string file;
  std::optional<std::string> sha256;
  friend bool operator==(const JreArchive&, const JreArchive&) = default;
};

[[nodiscard]] std::filesystem::path jre_dir(const std::filesystem::path& jres_dir, std::string_view version);
[[nodiscard]] std::filesystem::path jre_java_path(const std::filesystem::path& jres_dir, std::string_view version);

// The archive for `version` and `platform`, none when either is not listed. A document
// that is not an object of objects of names (or {file, sha256} objects) is Json.
[[nodiscard]] Result<std::optional<JreArchive>> find_jre_archive(std::string_view manifest, std::string_view version,
                                                                 std::string_view platform);

// Unpacks a downloaded (and checked) runtime archive and puts its one top-level folder
// (never a link) in place as the runtime of `version`; an older folder of that version is moved aside and
// removed only once the new one is in place. Returns the path of `java`.
[[nodiscard]] Result<std::filesystem::path> install_jre_archive(const std::filesystem::path& archive,
                                                                const std::filesystem::path& jres_dir,
                                                                std::string_view version,
                                                                const UnpackLimits& limits = {});

// The path of the runtime's `java` for that Java version, installing it first when it
// is not there.
[[nodiscard]] Result<std::filesystem::path> ensure_jre(const config::ZentrixConfig& config, std::string_view version);

}  // namespace zentrix::releases
