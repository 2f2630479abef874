#include "audit/cloud_copy.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "audit/audit_log.h"
#include "base/gzip.h"
#include "base/log.h"
#include "base/utf8.h"
#include "config/store.h"
#include "base/text.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "os/file.h"
#include "os/machine.h"

namespace zentrix::audit {

namespace {

struct Walk {
  std::uint64_t offset = 0;
  std::size_t copied = 0;
  std::size_t already = 0;
  bool held = false;  // stopped at a line the cloud could not take now
};

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("audit");
  return l;
}

// The walk's progress, kept as each line is done: a run stopped at any point resumes at
// the first line it had not finished.
void save_offset(std::string_view log, std::uint64_t offset) {
  if (auto st = os::write_file_atomic(audit_offset_path(), audit_offset_text(log, offset)); !st) {
    logger()->warn("Audit: could not save cloud offset: {}", st.error().message);
  }
}

// Sends each complete line from `start` in file order; stops at the first line the
// cloud could not take for now, so that the next run resumes there.
Walk copy_lines(std::string_view log, std::uint64_t start, firestore::FirestoreClient& client,
                const std::string& parent) {
  const std::string machine = os::host_name();
  Walk walk{start, 0, 0};
  for (;;) {
    const auto end = log.find('\n', walk.offset);
    if (end == std::string_view::npos) break;  // an entry still being written
    const std::string_view raw = log.substr(walk.offset, end - walk.offset);
    const auto line = base::to_valid_utf8(raw);
    const auto next = end + 1;
    const auto fields = parse_audit_line(line);
    if (!fields) {
      // Passed over for good; an empty line is what a torn entry's repair leaves.
      if (!raw.empty()) {
        logger()->warn("Audit: the line at byte {} of audit.log cannot be read and is not copied: {}", walk.offset,
                       line.substr(0, 200));
      }
      walk.offset = next;
      save_offset(log, walk.offset);
      continue;
    }
    auto token = firestore::firestore_bearer_token(client);
    auto created = token ? firestore::create_document_if_absent(client, *token, parent, "audit",
                                                                audit_document_id(walk.offset, raw),
                                                                audit_document_fields(*fields, machine))
                         : Result<bool>(std::unexpected(token.error()));
    if (!created) {
      const auto failure = classify_create_failure(created.error());
      if (failure == CreateFailure::RetryLater) {
        logger()->warn("Audit: cloud copy failed, will retry: {}", created.error().to_string());
        walk.held = true;
        break;
      }
      if (failure == CreateFailure::WrongProjectOrKey) {
        logger()->error("Audit: the cloud refused the copy; check the project and the key: {}",
                        created.error().to_string());
        walk.held = true;
        break;
      }
      logger()->warn("Audit: the cloud refused an entry, passing over it: {}", created.error().to_string());
    } else if (*created) {
      ++walk.copied;
    } else {
      ++walk.already;  // sent by a run that ended before it could note it
    }
    walk.offset = next;
    save_offset(log, walk.offset);
  }
  return walk;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The rotated generation a file name gives: audit.log.N or audit.log-DIGITS, each maybe
// with ".gz". Numbered generations sort before dated ones, the newest first.
struct Generation {
  fs::path path;
  bool dated = false;
  std::uint64_t number = 0;  // N of audit.log.N
  std::string date;          // DIGITS of audit.log-DIGITS
  bool gzipped = false;
};

std::optional<Generation> generation_of(const fs::path& path) {
  std::string name = path.filename().string();
  Generation g{path};
  if (name.ends_with(".gz")) {
    g.gzipped = true;
    name.resize(name.size() - 3);
  }
  const std::string_view log = "audit.log";
  if (!name.starts_with(log) || name.size() <= log.size() + 1) return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(log.size() + 1);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (name[log.size()] == '.') {
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), g.number);
    if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
  } else if (name[log.size()] == '-') {
    g.dated = true;
    g.date = std::string(rest);
  } else {
    return std::nullopt;
  }
  return g;
}

// The lines of a generation; none when it cannot be read (or unpacked).
std::optional<std::string> generation_text(const Generation& g) {
  auto bytes = os::read_file(g.path);
  if (!bytes) return std::nullopt;
  if (!g.gzipped) return std::move(*bytes);
  auto text = base::gunzip_bytes(*bytes);
  if (!text) {
    logger()->warn("Audit: {} cannot be unpacked: {}", g.path.filename().string(), text.error().message);
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

std::vector<fs::path> rotated_audit_logs() {
  std::vector<Generation> found;
  std::error_code ec;
  for (fs::directory_iterator it(audit_log_path().parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (auto g = generation_of(it->path()); g && it->is_regular_file(ec)) found.push_back(std::move(*g));
  }
  std::sort(found.begin(), found.end(), [](const Generation& a, const Generation& b) {
    if (a.dated != b.dated) return !a.dated;
    if (a.dated) return a.date != b.date ? a.date > b.date : a.gzipped < b.gzipped;
    return a.number != b.number ? a.number < b.number : a.gzipped < b.gzipped;
  });
  std::vector<fs::path> paths;
  for (auto& g : found) paths.push_back(std::move(g.path));
  return paths;
}

AuditCopyResult sync_audit_to_cloud() {
  const auto& logger = audit::logger();
  AuditCopyResult result;
  auto config = config::load_config();
  if (!config || config->hospital_code.empty()) return result;
  auto parent = firestore::document_path({"hospital", config->hospital_code});
  if (!parent) {
    logger->warn("Audit: the hospital code cannot name a cloud record, nothing copied: {}", parent.error().to_string());
    return result;
  }
  auto log = os::read_file(audit_log_path());
  if (!log) return result;

  // One run at a time across the daemon and the command line; a run that finds another
  // one busy leaves the new lines to it or to the next round.
  auto lock = os::InterProcessLock::try_acquire_path(audit_offset_path().string() + ".lock");
  if (!lock || !*lock) return result;

  auto state = os::read_file(audit_offset_path());
  const auto saved = state ? std::optional(*state) : std::nullopt;
  // The files to copy, oldest first, each from where the copy starts in it. The saved
  // position names a file by the line that ends there, not by its name or inode, so that
  // it is found again after any number of rotations, packed or not. While the cloud was
  // away the log may have been rotated several times: the file the position belongs to is
  // finished, then each newer generation, then audit.log.
  struct Part {
    std::string name;
    std::string text;
    std::uint64_t start = 0;
  };
  std::vector<Part> parts;
  std::optional<std::uint64_t> current_start = saved_audit_offset(saved, *log);
  // The saved position names a line in no file kept: what followed it was deleted unsent.
  bool lost = false;
  if (!current_start) {
    std::vector<Part> newer;  // the generations newer than the one looked at, newest first
    bool found = false;
    for (const auto& path : rotated_audit_logs()) {
      auto generation = generation_of(path);
      auto text = generation ? generation_text(*generation) : std::nullopt;
      if (!text) continue;
      if (const auto at = saved_audit_offset(saved, *text)) {
        parts.push_back({path.filename().string(), std::move(*text), *at});
        found = true;
        break;
      }
      newer.push_back({path.filename().string(), std::move(*text), 0});
    }
    // Without a position in any of them (none saved yet, or it fell out of reach), every
    // kept generation is copied whole, oldest first: a line sent before finds its document
    // (ids come from the line and its place), so nothing is sent twice.
    for (auto it = newer.rbegin(); it != newer.rend(); ++it) parts.push_back(std::move(*it));
    lost = !found && saved && !base::trim(*saved).empty();
    if (lost) {
      logger->warn(
          "Audit: the cloud copy's saved position is in neither audit.log nor a rotated log kept beside it: every "
          "kept log is copied from its start, and the lines after that position were deleted before they reached "
          "the cloud");
    }
  }
  const std::uint64_t start = current_start.value_or(0);
  if (parts.empty() && start == log->size()) return result;

  auto client = firestore::connect_firestore(*config);
  if (!client) {
    logger->warn("Audit: Firestore unavailable, will retry: {}", client.error().to_string());
    result.held = true;
    return result;
  }
  if (lost) {
    // Told in the hospital record's alerts before the position moves on: once it has, the
    // gap can no longer be seen. The alert's id comes from the lost position, so a run
    // killed after raising it raises no second one.
    auto raised = firestore::create_alert_once(*client, config->hospital_code, audit_gap_alert_id(*saved), "warning",
                                               std::string(kAuditGapCategory), std::string(kAuditGapTitle),
                                               std::string(kAuditGapMessage));
    if (!raised) {
      logger->warn("Audit: the alert of lines lost could not be raised, will retry: {}", raised.error().to_string());
      result.held = true;
      return result;
    }
    result.lines_lost = true;
  }
  Walk walk;
  for (const auto& part : parts) {
    const Walk done = copy_lines(part.text, part.start, *client, *parent);
    walk.copied += done.copied;
    walk.already += done.already;
    if (done.held) {
      walk.held = true;
      break;
    }
    logger->info("Audit: {} copied to its end", part.name);
  }
  if (!walk.held) {
    const Walk current = copy_lines(*log, start, *client, *parent);
    walk.copied += current.copied;
    walk.already += current.already;
    walk.held = current.held;
  }
  if (walk.already > 0) {
    logger->info("Audit: {} entr{} already in the cloud from an earlier run", walk.already,
                 walk.already == 1 ? "y was" : "ies were");
  }
  if (walk.copied > 0) {
    logger->info("Audit: {} entr{} copied to the cloud", walk.copied, walk.copied == 1 ? "y" : "ies");
  }
  result.copied = walk.copied;
  result.already = walk.already;
  result.held = walk.held;
  return result;
}

}  // namespace zentrix::audit
