/*
 * Turns the release bucket's JSON documents into typed records and answers questions over them,
 * such as which file suits this platform or which version is newer. A parse function hands its
 * bytes to read_json, which parses them and runs one reader over the root; that reader calls the
 * readers of the records nested in it. A record's reader is a table of keys and setters, followed
 * by a list of required keys where there are any. The selection and version functions work on
 * values already read and share no state, while fetch_infra_manifest also downloads.
 */
#include "releases/manifests.h"

#include <charconv>

#include <fmt/format.h>

#include "base/record_reader.h"
#include "base/required_fields.h"
#include "cloud/storage_client.h"

namespace zentrix::releases {

using base::Field;
using base::Json;
using base::Node;
using base::read_required_record;

namespace {

// ---- readers ---------------------------------------------------------------

// An optional record without a default: absent or null both give none.
template <class T, class F>
std::optional<T> optional_record(const Node& v, F read) {
  // Handles a key that is written with the value null, which would otherwise reach `read` as if it
  // were a record.
  if (v.is_null()) return std::nullopt;
  return read(v);
}

// All three keys are required, so an installer entry that is present but incomplete fails the
// document instead of reading as none.
ArtifactInfo read_artifact(const Node& n) {
  using R = ArtifactInfo;
  return read_required_record<R>(n, "struct ArtifactInfo", R{},
                                 {
                                     {"file", [](R& r, const Node& v) { r.file = v.text(); }},
                                     {"sha256", [](R& r, const Node& v) { r.sha256 = v.text(); }},
                                     {"size_mb", [](R& r, const Node& v) { r.size_mb = v.number(); }},
                                 },
                                 {"file", "sha256", "size_mb"});
}

// No key is required: an empty object is a valid value with three empty installers, which
// select_platform_installer later reports as none.
PlatformArtifacts read_artifacts(const Node& n) {
  using R = PlatformArtifacts;
  return base::read_record<R>(
      n, "struct PlatformArtifacts", R{},
      {
          {"msi", [](R& r, const Node& v) { r.msi = optional_record<ArtifactInfo>(v, read_artifact); }},
          {"deb", [](R& r, const Node& v) { r.deb = optional_record<ArtifactInfo>(v, read_artifact); }},
          {"dmg", [](R& r, const Node& v) { r.dmg = optional_record<ArtifactInfo>(v, read_artifact); }},
      });
}

// x64 and amd64 stay separate fields here; the order of preference between them is set in
// select_platform_installer alone.
PlatformArchs read_archs(const Node& n) {
  using R = PlatformArchs;
  return base::read_record<R>(
      n, "struct PlatformArchs", R{},
      {
          {"x64", [](R& r, const Node& v) { r.x64 = optional_record<PlatformArtifacts>(v, read_artifacts); }},
          {"amd64", [](R& r, const Node& v) { r.amd64 = optional_record<PlatformArtifacts>(v, read_artifacts); }},
          {"universal",
           [](R& r, const Node& v) { r.universal = optional_record<PlatformArtifacts>(v, read_artifacts); }},
      });
}

// An installer sits four readers deep: {"linux": {"x64": {"deb": {...}}}} passes through this one,
// read_archs, read_artifacts and read_artifact.
ZentrixPlatforms read_platforms(const Node& n) {
  using R = ZentrixPlatforms;
  return base::read_record<R>(
      n, "struct ZentrixPlatforms", R{},
      {
          {"windows", [](R& r, const Node& v) { r.windows = optional_record<PlatformArchs>(v, read_archs); }},
          {"linux", [](R& r, const Node& v) { r.linux = optional_record<PlatformArchs>(v, read_archs); }},
          {"macos", [](R& r, const Node& v) { r.macos = optional_record<PlatformArchs>(v, read_archs); }},
      });
}

// `platforms` must be present, but what it holds may be empty: {"platforms": {}} beside the four
// texts reads well and offers no installer.
ZentrixManifest read_zentrix_manifest(const Node& n) {
  using R = ZentrixManifest;
  return read_required_record<R>(
      n, "struct ZentrixManifest", R{},
      {
          {"version", [](R& r, const Node& v) { r.version = v.text(); }},
          {"release_date", [](R& r, const Node& v) { r.release_date = v.text(); }},
          {"release_notes", [](R& r, const Node& v) { r.release_notes = v.text(); }},
          {"min_supported_version", [](R& r, const Node& v) { r.min_supported_version = v.text(); }},
          {"platforms", [](R& r, const Node& v) { r.platforms = read_platforms(v); }},
      },
      {"version", "release_date", "release_notes", "min_supported_version", "platforms"});
}

// service_manifest_to_json writes these same eight keys, so a field added here must be added there
// too or the GUI does not receive it.
ServiceVersionInfo read_service_version(const Node& n) {
  using R = ServiceVersionInfo;
  return read_required_record<R>(
      n, "struct ServiceVersionInfo", R{},
      {
          {"version", [](R& r, const Node& v) { r.version = v.text(); }},
          {"release_date", [](R& r, const Node& v) { r.release_date = v.text(); }},
          {"jar", [](R& r, const Node& v) { r.jar = v.text(); }},
          {"sha256", [](R& r, const Node& v) { r.sha256 = v.text(); }},
          {"size_mb", [](R& r, const Node& v) { r.size_mb = v.number(); }},
          {"docker_tag", [](R& r, const Node& v) { r.docker_tag = v.text(); }},
          {"min_java", [](R& r, const Node& v) { r.min_java = v.text(); }},
          {"changelog", [](R& r, const Node& v) { r.changelog = v.text(); }},
      },
      {"version", "release_date", "jar", "sha256", "size_mb", "docker_tag", "min_java", "changelog"});
}

ServiceManifest read_service_manifest(const Node& n) {
  using R = ServiceManifest;
  return read_required_record<R>(
      n, "struct ServiceManifest", R{},
      {
          {"service", [](R& r, const Node& v) { r.service = v.text(); }},
          {"latest_version", [](R& r, const Node& v) { r.latest_version = v.text(); }},
          {"versions",
           [](R& r, const Node& v) {
             // Starting from an empty list keeps only the elements of this value, in document
             // order. latest_version is stored as written, without being looked up among them.
             r.versions.clear();
             v.for_each_element([&](const Node& el) { r.versions.push_back(read_service_version(el)); });
           }},
      },
      {"service", "latest_version", "versions"});
}

// Only the five keys that identify the build are required. When absent, jar_file, original_jar and
// java_version stay empty texts, while artifact, type and sha256 stay empty optionals, so callers
// test the two groups differently.
JarBuildMeta read_jar_build_meta(const Node& n) {
  using R = JarBuildMeta;
  return read_required_record<R>(
      n, "struct JarBuildMeta", R{},
      {
          {"service", [](R& r, const Node& v) { r.service = v.text(); }},
          {"short_sha", [](R& r, const Node& v) { r.short_sha = v.text(); }},
          {"commit_sha", [](R& r, const Node& v) { r.commit_sha = v.text(); }},
          {"build_id", [](R& r, const Node& v) { r.build_id = v.text(); }},
          {"built_at", [](R& r, const Node& v) { r.built_at = v.text(); }},
          {"jar_file", [](R& r, const Node& v) { r.jar_file = v.text(); }},
          {"original_jar", [](R& r, const Node& v) { r.original_jar = v.text(); }},
          {"java_version", [](R& r, const Node& v) { r.java_version = v.text(); }},
          {"artifact", [](R& r, const Node& v) { r.artifact = v.optional_text(); }},
          {"type", [](R& r, const Node& v) { r.type = v.optional_text(); }},
          {"sha256", [](R& r, const Node& v) { r.sha256 = v.optional_text(); }},
      },
      {"service", "short_sha", "commit_sha", "build_id", "built_at"});
}

// A map whose keys are names (not a record): every member is read, a name given twice
// fails the document like a duplicate key of a record.
template <class T, class F>
std::map<std::string, T> read_named_map(const Node& n, F read) {
  std::map<std::string, T> out;
  n.for_each_member([&](const std::string& key, const Node& v) {
    // Without this test the assignment below would silently replace the first value of a repeated
    // name with the later one.
    if (n.doc().duplicates.contains(v.pointer())) n.fail("duplicate field `" + key + "`");
    out[key] = read(v);
  });
  return out;
}

// A missing sha256 does not fail the entry; the empty optional travels on into InfraArtifact,
// where the caller can see that no hash was given.
InfraPlatformFile read_infra_file(const Node& n) {
  using R = InfraPlatformFile;
  return read_required_record<R>(n, "struct InfraPlatformFile", R{},
                                 {
                                     {"file", [](R& r, const Node& v) { r.file = v.text(); }},
                                     {"sha256", [](R& r, const Node& v) { r.sha256 = v.optional_text(); }},
                                 },
                                 {"file"});
}

// No key is required. A component without `platforms` keeps an empty map, so find_infra_artifact
// gives none for it, and one without `version` keeps an empty text.
InfraComponent read_infra_component(const Node& n) {
  using R = InfraComponent;
  return base::read_record<R>(
      n, "struct InfraComponent", R{},
      {
          {"version", [](R& r, const Node& v) { r.version = v.text(); }},
          {"platforms",
           [](R& r, const Node& v) { r.platforms = read_named_map<InfraPlatformFile>(v, read_infra_file); }},
      });
}

// T cannot be deduced from the reader, so callers name it. Broken JSON stops at the first step and
// a wrong shape at the second, and both come back as the reader's error in the same result type.
template <class T, class F>
base::ReadResult<T> read_json(std::string_view bytes, F read) {
  auto doc = base::parse_json_doc(bytes);
  if (!doc) return std::unexpected(doc.error());
  return base::read_doc<T>(*doc, read);
}


// One part of a version text: digits with an optional leading "+", fitting 64 bits.
std::uint64_t version_part(std::string_view part) {
  // from_chars does not accept a plus sign, so one is taken off first: "+5" gives 5, while "++5"
  // still holds a sign and gives 0.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  // One foreign character makes the whole part 0, whatever digits lead it: "3-rc1" gives 0, not 3.
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Reached with digits only, so this catches a number too large for 64 bits: 18446744073709551616
  // counts as 0 instead of wrapping.
  if (ec != std::errc{} || end != part.data() + part.size()) return 0;
  return value;
}

// Gives at least one part, since the push comes before the test for a further dot. An empty text
// gives {0}, "1.2" gives {1, 2} and "1.2." gives {1, 2, 0}.
std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(version_part(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

base::ReadResult<ZentrixManifest> parse_zentrix_manifest(std::string_view bytes) {
  return read_json<ZentrixManifest>(bytes, read_zentrix_manifest);
}

base::ReadResult<ServiceManifest> parse_service_manifest(std::string_view bytes) {
  return read_json<ServiceManifest>(bytes, read_service_manifest);
}

base::ReadResult<JarBuildMeta> parse_jar_build_meta(std::string_view bytes_or_text) {
  return read_json<JarBuildMeta>(bytes_or_text, read_jar_build_meta);
}

base::ReadResult<InfraManifest> parse_infra_manifest(std::string_view bytes) {
  // The root of this document is itself the map of names, with no record around it. The lambda is
  // needed because read_named_map takes the element reader as a second argument.
  return read_json<InfraManifest>(bytes,
                                  [](const Node& n) { return read_named_map<InfraComponent>(n, read_infra_component); });
}

nlohmann::ordered_json service_manifest_to_json(const ServiceManifest& manifest) {
  // Made an array at once, so that a manifest without versions is written as [] and not as null.
  Json versions = Json::array();
  for (const auto& v : manifest.versions) {
    versions.push_back(Json{{"version", v.version},
                            {"release_date", v.release_date},
                            {"jar", v.jar},
                            {"sha256", v.sha256},
                            {"size_mb", v.size_mb},
                            {"docker_tag", v.docker_tag},
                            {"min_java", v.min_java},
                            {"changelog", v.changelog}});
  }
  return Json{{"service", manifest.service}, {"latest_version", manifest.latest_version}, {"versions", versions}};
}

Result<InfraManifest> fetch_infra_manifest(const cloud::StorageClient& client) {
  auto bytes = cloud::download_release_object(client, "infra/infra-manifest.json");
  // A failed download keeps its own error; only a document that arrived but does not read gets the
  // parse wording below.
  if (!bytes) return fail(bytes.error());
  auto manifest = parse_infra_manifest(*bytes);
  if (!manifest) return fail(AppError::validation(fmt::format("infra manifest parse error: {}", manifest.error())));
  return *std::move(manifest);
}

std::optional<InfraArtifact> find_infra_artifact(const InfraManifest& manifest, std::string_view name) {
  auto component = manifest.find(std::string(name));
  // An unknown component and a component without a file for this platform both give none, so the
  // caller cannot tell them apart. The match is exact, including case.
  if (component == manifest.end()) return std::nullopt;
  auto platform = component->second.platforms.find(std::string(kPlatformKey));
  if (platform == component->second.platforms.end()) return std::nullopt;
  const InfraPlatformFile& f = platform->second;
  return InfraArtifact{std::string(name), component->second.version, f.file, "infra/" + f.file, f.sha256};
}

std::optional<ArtifactInfo> select_platform_installer(const ZentrixManifest& manifest) {
  // The next line names the `linux` member directly. Changing kPlatformOs alone stops the build
  // here, until the member is changed with it.
  static_assert(kPlatformOs == "linux");
  const auto& os = manifest.platforms.linux;
  if (!os) return std::nullopt;
  // Points into the manifest instead of copying; only the chosen `deb` is copied out on return. If
  // x64 is present with just an msi, the result is none even when amd64 has a deb.
  const PlatformArtifacts* arch = os->x64 ? &*os->x64 : os->amd64 ? &*os->amd64 : os->universal ? &*os->universal : nullptr;
  if (arch == nullptr) return std::nullopt;
  return arch->deb;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = version_parts(candidate);
  auto b = version_parts(current);
  const std::size_t n = std::max(a.size(), b.size());
  // The first position that differs decides. For "1.10.0" against "1.9.5" the first parts are
  // equal and 10 > 9 gives true, where a text comparison would say the opposite. "1.2" is padded
  // to match "1.2.0", and equal versions fall through to false.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a.size() ? a[i] : 0;
    std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string image_tag(std::string_view image) {
  // The last colon is the one before the tag, even with a port: "registry:5000/app:2.1" gives
  // "2.1".
  auto colon = image.rfind(':');
  if (colon == std::string_view::npos) return "unknown";
  std::string_view tag = image.substr(colon + 1);
  // "registry:5000/app" has no tag: that colon belongs to the registry's port.
  if (tag.empty() || tag == "latest" || tag.find('/') != std::string_view::npos) return "unknown";
  return std::string(tag);
}

}  // namespace zentrix::releases
