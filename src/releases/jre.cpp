#include "releases/jre.h"

#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/record_reader.h"
#include "base/required_fields.h"
#include "config/setting_checks.h"
#include "os/file.h"
#include "releases/archive.h"
#include "cloud/storage_client.h"
#include "os/temp_dir.h"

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

// The archive's top-level folder, whatever the upstream build named it. Only a real
// folder is moved into place: a link there would make the runtime whatever it points at.
Result<fs::path> single_top_folder(const fs::path& extracted) {
  std::error_code ec;
  std::vector<fs::path> folders;
  bool any = false;
  for (const auto& entry : fs::directory_iterator(extracted, ec)) {
    any = true;
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) folders.push_back(entry.path());
  }
  if (ec) return fail(AppError::io(ec));
  if (!any) return fail(AppError::internal("JRE tarball extracted empty"));
  if (folders.size() != 1) {
    return fail(AppError::internal(
        fmt::format("JRE archive holds {} top-level folders, expected one", folders.size())));
  }
  return folders.front();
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

Result<fs::path> install_jre_archive(const fs::path& archive, const fs::path& jres_dir, std::string_view version,
                                     const UnpackLimits& limits) {
  const fs::path runtime = jre_dir(jres_dir, version);
  const fs::path java = jre_java_path(jres_dir, version);
  // Root unpacks, moves and removes runtimes here and later runs them: the folder is asked
  // again now, as it may have changed hands or become a link since the save.
  if (auto checked = config::check_setting_in_use("jres_dir", jres_dir.string()); !checked) {
    return fail(checked.error());
  }
  if (auto made = os::OpenFolder::open_trusted(jres_dir, true); !made) return fail(made.error());
  std::error_code ec;
  // Beside the runtimes, so that the final move is a rename on one file system.
  auto extract = os::PrivateTempDir::create(fmt::format("jre-extract-{}-", version), jres_dir);
  if (!extract) return fail(extract.error());

  if (auto st = extract_archive(archive, extract->path(), limits); !st) {
    return fail(AppError::internal(fmt::format("Failed to extract JRE {} archive: {}", version, st.error().message)));
  }

  auto top_folder = single_top_folder(extract->path());
  if (!top_folder) return fail(top_folder.error());
  const fs::path top = *top_folder;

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

  if (!fs::exists(java, ec)) {
    return fail(AppError::internal(
        fmt::format("JRE {} extracted but java binary not found at {}", version, java.string())));
  }
  logger()->info("JRE {} installed at {}", version, runtime.string());
  return java;
}

}  // namespace zentrix::releases
