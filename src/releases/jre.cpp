#include "releases/jre.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/record_reader.h"
#include "base/required_fields.h"
#include "releases/archive.h"
#include "cloud/storage_client.h"

namespace zentrix::releases {

namespace fs = std::filesystem;
using base::Node;

namespace {

auto& logger() {
  static auto l = log::get("releases::jre");
  return l;
}

JreArchive read_archive(const Node& v) {
  if (v.json().is_string()) return JreArchive{v.text(), std::nullopt};
  return base::read_required_record<JreArchive>(
      v, "a file name or struct JreArchive", JreArchive{},
      {
          {"file", [](JreArchive& r, const Node& f) { r.file = f.text(); }},
          {"sha256", [](JreArchive& r, const Node& f) { r.sha256 = f.optional_text(); }},
      },
      {"file"});
}

}  // namespace

fs::path jre_dir(const fs::path& jres_dir, std::string_view version) {
  return jres_dir / fmt::format("temurin-{}", version);
}

fs::path jre_java_path(const fs::path& jres_dir, std::string_view version) {
  return jre_dir(jres_dir, version) / "bin" / "java";
}

Result<std::optional<JreArchive>> find_jre_archive(std::string_view manifest, std::string_view version,
                                                   std::string_view platform) {
  auto doc = base::parse_json_doc(manifest);
  if (!doc) return fail(AppError::json(doc.error()));
  auto found = base::read_doc<std::optional<JreArchive>>(*doc, [&](const Node& root) {
    std::optional<JreArchive> out;
    // Every entry is read, so that a damaged manifest fails whichever version is asked for.
    root.for_each_member([&](const std::string& v, const Node& platforms) {
      platforms.for_each_member([&](const std::string& key, const Node& archive) {
        JreArchive a = read_archive(archive);
        if (v == version && key == platform) out = std::move(a);
      });
    });
    return out;
  });
  if (!found) return fail(AppError::json(found.error()));
  return *found;
}

Result<fs::path> install_jre_archive(const fs::path& archive, const fs::path& jres_dir, std::string_view version) {
  const fs::path runtime = jre_dir(jres_dir, version);
  const fs::path java = jre_java_path(jres_dir, version);
  const fs::path extract = jres_dir / fmt::format("jre-extract-{}", version);
  std::error_code ec;
  fs::remove_all(extract, ec);
  fs::create_directories(extract, ec);
  if (ec) return fail(AppError::io(ec));

  if (auto st = extract_archive(archive, extract); !st) {
    return fail(AppError::internal(fmt::format("Failed to extract JRE {} archive: {}", version, st.error().message)));
  }

  fs::directory_iterator listing(extract, ec);
  if (ec) return fail(AppError::io(ec));
  if (listing == fs::directory_iterator()) return fail(AppError::internal("JRE tarball extracted empty"));
  // The archive's top-level folder, whatever the upstream build named it.
  const fs::path top = listing->path();

  if (!runtime.has_parent_path()) {
    return fail(AppError::internal(fmt::format("Invalid JRE directory: {}", runtime.string())));
  }
  fs::create_directories(runtime.parent_path(), ec);
  if (ec) return fail(AppError::io(ec));

  // Never a moment without a runtime: the old folder steps aside, the new one moves in,
  // and only then is the old one deleted (or put back when the move failed).
  const fs::path aside = jres_dir / fmt::format(".temurin-{}.replaced", version);
  const bool had_old = fs::exists(runtime, ec);
  if (had_old) {
    fs::remove_all(aside, ec);
    fs::rename(runtime, aside, ec);
    if (ec) return fail(AppError::io(ec));
  }
  fs::rename(top, runtime, ec);
  if (ec) {
    std::error_code restore;
    if (had_old) fs::rename(aside, runtime, restore);
    return fail(AppError::io(ec));
  }
  if (had_old) fs::remove_all(aside, ec);

  fs::remove(archive, ec);
  fs::remove_all(extract, ec);

  if (!fs::exists(java, ec)) {
    return fail(AppError::internal(
        fmt::format("JRE {} extracted but java binary not found at {}", version, java.string())));
  }
  logger()->info("JRE {} installed at {}", version, runtime.string());
  return java;
}

}  // namespace zentrix::releases
