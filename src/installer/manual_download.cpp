/*
 * Fetches the installers an operator asked for, one after another, into the Downloads folder and
 * returns one result row per name. What the items share (folder, configuration, storage client,
 * manifest) is prepared first, and a failure there ends the call with a single text. After that, a
 * failing item becomes a row with success false and the loop goes on, so rows keep the order of
 * the normalised names. An Item carries the sink and the current names, which lets the loop and
 * the progress lambda in fetch_one stamp their events alike.
 */
#include "installer/manual_download.h"

#include <fmt/format.h>

#include "base/text.h"
#include "cloud/storage_client.h"
#include "config/store.h"
#include "installer/verified_download.h"
#include "os/file.h"
#include "os/paths.h"
#include "os/temp_dir.h"
#include "releases/manifests.h"

namespace zentrix::installer {

namespace fs = std::filesystem;

namespace {

// Folds accepted spellings into the name the manifest lookup is given: "VC_Redist" becomes
// "vc-redist". An unknown name passes through in lower case and is left for that lookup to reject.
std::string normalise(std::string_view name) {
  std::string lower = base::lower(name);
  if (lower == "vc-redist" || lower == "vc_redist" || lower == "vcredist") return "vc-redist";
  if (lower == "mysql-workbench" || lower == "workbench") return "mysql-workbench";
  return lower;
}

// Binary megabytes: 5242880 bytes give 5.0. The value ends up in size_mb.
double size_in_mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Keeps a reference to the sink, so an Item must not outlive the sink it was built from.
struct Item {
  const ManualDownloadSink& sink;
  std::string software;
  std::string file;

  // The payload is taken by value because the two identifying keys are added to it. An empty sink
  // is allowed and drops the event.
  void emit(nlohmann::json payload) const {
    payload["software"] = software;
    payload["file"] = file;
    if (sink) sink(payload);
  }
};

// Downloads one artefact into a private folder next to `destination`, checks it and
// moves it into place; returns the size written.
Result<std::uint64_t> fetch_one(const cloud::StorageClient& client, const releases::InfraArtifact& artifact,
                                const fs::path& destination, const Item& item) {
  const std::string name = cloud::object_base_name(artifact.object_path);
  // With an empty name, `part` would be the temporary folder itself.
  if (name.empty()) return fail(AppError::validation(fmt::format("unusable file name: {}", artifact.file)));
  // Created beside the destination because fs::rename cannot move a file across file systems.
  auto folder = os::PrivateTempDir::create(".zelv-download-", destination.parent_path());
  if (!folder) return fail(folder.error());
  const fs::path part = folder->path() / name;

  std::uint64_t last = 0;
  auto progress = [&](std::uint64_t received, std::uint64_t total) {
    if (total == 0) return;
    // Multiplying first keeps the integer division useful: 50 of 200 bytes give 5000 / 200 = 25,
    // while 50 / 200 would give 0.
    const std::uint64_t percent = std::min<std::uint64_t>(received * 100 / total, 255);
    // Sends an update once the percentage has grown by 2 or more: after 10 the next is 12 or
    // higher. A call with received equal to total passes regardless, so the end is reported.
    if (received < total && percent < last + 2) return;
    last = percent;
    item.emit({{"stage", "downloading"},
               {"percent", percent},
               {"bytes_downloaded", received},
               {"bytes_total", total}});
  };
  auto bytes = download_verified(client, artifact, part, progress);
  if (!bytes) return fail(bytes.error());
  std::error_code ec;
  // On POSIX this replaces an earlier download of the same name in one step.
  fs::rename(part, destination, ec);
  if (ec) return fail(AppError::io(ec));
  // Files in the user's folder are theirs to read.
  (void)os::set_mode(destination, 0644);
  return *bytes;
}

}  // namespace

// Keys stay in the order written here, and "error" is present on success too, as null.
nlohmann::ordered_json manual_download_result_to_json(const ManualDownloadResult& r) {
  nlohmann::ordered_json j{{"software", r.software}, {"file", r.file}, {"path", r.path},
                           {"size_mb", r.size_mb},   {"success", r.success}};
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  return j;
}

std::vector<std::string> normalise_prerequisite_names(const std::vector<std::string>& software) {
  std::vector<std::string> names;
  for (const auto& s : software) {
    std::string n = normalise(s);
    // Compares after folding and with the last kept name alone: "workbench", "mysql-workbench",
    // "mysql", "workbench" gives mysql-workbench, mysql, mysql-workbench.
    if (!names.empty() && names.back() == n) continue;
    names.push_back(std::move(n));
  }
  if (names.empty()) names.emplace_back("mysql");
  return names;
}

std::expected<std::vector<ManualDownloadResult>, std::string> download_prerequisites_to_downloads(
    const std::vector<std::string>& software, const ManualDownloadSink& sink) {
  const auto downloads = os::user_downloads_dir();
  if (!downloads) return std::unexpected("Could not locate the OS Downloads folder on this machine.");
  std::error_code ec;
  if (!fs::is_directory(*downloads, ec)) {
    if (auto made = os::create_dirs(*downloads); !made) {
      return std::unexpected(fmt::format("Could not create {}: {}", downloads->string(), made.error().message));
    }
  }
  const auto names = normalise_prerequisite_names(software);

  auto config = config::load_config();
  if (!config) return std::unexpected(user_message(config.error()));
  auto client = cloud::build_gcs_client(*config);
  if (!client) return std::unexpected(user_message(client.error()));
  auto manifest = releases::fetch_infra_manifest(*client);
  if (!manifest) return std::unexpected(user_message(manifest.error()));

  std::vector<ManualDownloadResult> results;
  for (const auto& name : names) {
    const auto artifact = releases::find_infra_artifact(*manifest, name);
    if (!artifact) {
      // No Item exists yet, so the sink hears nothing about this name; the row alone tells of it.
      results.push_back({name, "", "", 0, false,
                         fmt::format("'{}' is not in the infra manifest for this platform ({})", name,
                                     releases::kPlatformKey)});
      continue;
    }
    const Item item{sink, name, artifact->file};
    // The saved name comes from the object path, whereas events and rows carry artifact->file.
    const fs::path destination = *downloads / cloud::object_base_name(artifact->object_path);
    item.emit({{"stage", "start"}, {"percent", 0}, {"bytes_downloaded", 0}, {"bytes_total", 0}});
    auto bytes = fetch_one(*client, *artifact, destination, item);
    if (!bytes) {
      const std::string text = bytes.error().to_string();
      item.emit({{"stage", "failed"}, {"message", text}});
      results.push_back({name, artifact->file, "", 0, false, text});
      continue;
    }
    item.emit({{"stage", "completed"}, {"percent", 100}, {"path", destination.string()}});
    results.push_back({name, artifact->file, destination.string(), size_in_mib(*bytes), true, std::nullopt});
  }
  return results;
}

}  // namespace zentrix::installer
