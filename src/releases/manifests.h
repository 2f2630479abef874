#pragma once

// The small JSON documents through which the release bucket describes what it offers,
// and the decisions taken over them. The program only reads them; a downloaded
// meta.json is kept byte for byte beside the artefact it describes.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_reader_fwd.h"
#include "error/app_error.h"

namespace zentrix::cloud {
struct StorageClient;
}

namespace zentrix::releases {

// This machine's platform in the manifests' own words.
inline constexpr std::string_view kPlatformOs = "linux";
inline constexpr std::string_view kPlatformArch = "x64";
inline constexpr std::string_view kPlatformKey = "linux-x64";  // "{os}-{arch}"

struct ArtifactInfo {
  std::string file;
  std::string sha256;
  double size_mb = 0;
  friend bool operator==(const ArtifactInfo&, const ArtifactInfo&) = default;
};

struct PlatformArtifacts {
  std::optional<ArtifactInfo> msi;
  std::optional<ArtifactInfo> deb;
  std::optional<ArtifactInfo> dmg;
  friend bool operator==(const PlatformArtifacts&, const PlatformArtifacts&) = default;
};

struct PlatformArchs {
  std::optional<PlatformArtifacts> x64;
  std::optional<PlatformArtifacts> amd64;
  std::optional<PlatformArtifacts> universal;
  friend bool operator==(const PlatformArchs&, const PlatformArchs&) = default;
};

struct ZentrixPlatforms {
  std::optional<PlatformArchs> windows;
  std::optional<PlatformArchs> linux;
  std::optional<PlatformArchs> macos;
  friend bool operator==(const ZentrixPlatforms&, const ZentrixPlatforms&) = default;
};

// zentrix/{channel}/latest.json
struct ZentrixManifest {
  std::string version;
  std::string release_date;
  std::string release_notes;
  std::string min_supported_version;
  ZentrixPlatforms platforms;
};

struct ServiceVersionInfo {
  std::string version;
  std::string release_date;
  std::string jar;
  std::string sha256;
  double size_mb = 0;
  std::string docker_tag;
  std::string min_java;
  std::string changelog;
  friend bool operator==(const ServiceVersionInfo&, const ServiceVersionInfo&) = default;
};

// services/{service}/latest.json
struct ServiceManifest {
  std::string service;
  std::string latest_version;
  std::vector<ServiceVersionInfo> versions;
  friend bool operator==(const ServiceManifest&, const ServiceManifest&) = default;
};

// jars/{service}/latest/meta.json and its local copy
struct JarBuildMeta {
  std::string service;
  std::string short_sha;
  std::string commit_sha;
  std::string build_id;
  std::string built_at;
  std::string jar_file;
  std::string original_jar;
  std::string java_version;
  std::optional<std::string> artifact;
  std::optional<std::string> type;
  // The artefact's SHA-256 (hex), when the build record gives one.
  std::optional<std::string> sha256;
  friend bool operator==(const JarBuildMeta&, const JarBuildMeta&) = default;
};

struct InfraPlatformFile {
  std::string file;
  std::optional<std::string> sha256;
  friend bool operator==(const InfraPlatformFile&, const InfraPlatformFile&) = default;
};

struct InfraComponent {
  std::string version;
  std::map<std::string, InfraPlatformFile> platforms;
  friend bool operator==(const InfraComponent&, const InfraComponent&) = default;
};

// infra/infra-manifest.json: component name → component, names matched with case.
using InfraManifest = std::map<std::string, InfraComponent>;

struct InfraArtifact {
  std::string name;
  std::string version;
  std::string file;
  std::string object_path;  // "infra/{file}"
  std::optional<std::string> sha256;
  friend bool operator==(const InfraArtifact&, const InfraArtifact&) = default;
};

// The readers return the JSON reader's own message; each caller words its failure.
[[nodiscard]] base::ReadResult<ZentrixManifest> parse_zentrix_manifest(std::string_view bytes);
[[nodiscard]] base::ReadResult<ServiceManifest> parse_service_manifest(std::string_view bytes);
// Downloaded bytes and the text of the local copy go through the same reader.
[[nodiscard]] base::ReadResult<JarBuildMeta> parse_jar_build_meta(std::string_view bytes_or_text);
[[nodiscard]] base::ReadResult<InfraManifest> parse_infra_manifest(std::string_view bytes);

// The service manifest as the GUI receives it: the same keys in the same order.
[[nodiscard]] nlohmann::ordered_json service_manifest_to_json(const ServiceManifest& manifest);

// Downloads and reads infra/infra-manifest.json from the release bucket. A document
// that does not read is Validation "infra manifest parse error: {}".
[[nodiscard]] Result<InfraManifest> fetch_infra_manifest(const cloud::StorageClient& client);

// The component's file for this platform (kPlatformKey), or none.
[[nodiscard]] std::optional<InfraArtifact> find_infra_artifact(const InfraManifest& manifest, std::string_view name);

// The installer for this machine: the first of x64, amd64, universal under this
// platform's OS, and its `deb` entry. The next architecture is not tried.
[[nodiscard]] std::optional<ArtifactInfo> select_platform_installer(const ZentrixManifest& manifest);

// Dot-separated numbers compared position by position; a part that is not a plain
// unsigned number counts as 0, a missing position as 0.
[[nodiscard]] bool is_newer_version(std::string_view candidate, std::string_view current);

// The tag of an image reference, or "unknown" when it has none or it is "latest".
[[nodiscard]] std::string image_tag(std::string_view image);

}  // namespace zentrix::releases
