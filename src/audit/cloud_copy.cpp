#include "audit/cloud_copy.h"

#include "audit/audit_log.h"
#include "base/log.h"
#include "base/utf8.h"
#include "config/store.h"
#include "firestore/client.h"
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

void sync_audit_to_cloud() {
  const auto& logger = audit::logger();
  auto config = config::load_config();
  if (!config || config->hospital_code.empty()) return;
  auto parent = firestore::document_path({"hospital", config->hospital_code});
  if (!parent) {
    logger->warn("Audit: the hospital code cannot name a cloud record, nothing copied: {}", parent.error().to_string());
    return;
  }
  auto log = os::read_file(audit_log_path());
  if (!log) return;

  // One run at a time across the daemon and the command line; a run that finds another
  // one busy leaves the new lines to it or to the next round.
  auto lock = os::InterProcessLock::try_acquire_path(audit_offset_path().string() + ".lock");
  if (!lock || !*lock) return;

  auto state = os::read_file(audit_offset_path());
  const auto saved = state ? std::optional(*state) : std::nullopt;
  const auto resumed = saved_audit_offset(saved, *log);
  // A state that is not this log's may be that of the log rotated away: its last lines
  // are copied first.
  std::optional<std::string> rotated;
  std::uint64_t rotated_start = 0;
  if (!resumed && saved) {
    if (auto earlier = os::read_file(rotated_audit_log_path())) {
      if (const auto at = saved_audit_offset(saved, *earlier); at && *at < earlier->size()) {
        rotated = std::move(*earlier);
        rotated_start = *at;
      }
    }
  }
  const std::uint64_t start = resumed.value_or(0);
  if (!rotated && start == log->size()) return;

  auto client = firestore::connect_firestore(*config);
  if (!client) {
    logger->warn("Audit: Firestore unavailable, will retry: {}", client.error().to_string());
    return;
  }
  Walk walk;
  if (rotated) {
    walk = copy_lines(*rotated, rotated_start, *client, *parent);
    if (!walk.held) logger->info("Audit: audit.log.1 copied to its end; audit.log is copied from its start");
  }
  if (!walk.held) {
    const Walk current = copy_lines(*log, start, *client, *parent);
    walk.copied += current.copied;
    walk.already += current.already;
  }
  if (walk.already > 0) {
    logger->info("Audit: {} entr{} already in the cloud from an earlier run", walk.already,
                 walk.already == 1 ? "y was" : "ies were");
  }
  if (walk.copied > 0) {
    logger->info("Audit: {} entr{} copied to the cloud", walk.copied, walk.copied == 1 ? "y" : "ies");
  }
}

}  // namespace zentrix::audit
