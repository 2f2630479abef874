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
};

// Sends each complete line from `start` in file order; stops at the first line the
// cloud could not take for now, so that the next run resumes there.
Walk copy_lines(std::string_view log, std::uint64_t start, firestore::FirestoreClient& client,
                const std::string& parent) {
  static const auto logger = log::get("audit");
  const std::string machine = os::host_name();
  Walk walk{start, 0};
  for (;;) {
    const auto end = log.find('\n', walk.offset);
    if (end == std::string_view::npos) break;  // an entry still being written
    const auto line = base::to_valid_utf8(log.substr(walk.offset, end - walk.offset));
    const auto next = end + 1;
    const auto fields = parse_audit_line(line);
    if (!fields) {
      walk.offset = next;  // malformed: passed over for good
      continue;
    }
    auto token = firestore::firestore_bearer_token(client);
    auto created = token ? firestore::create_document(client, *token, parent, "audit",
                                                      audit_document_fields(*fields, machine))
                         : Result<std::string>(std::unexpected(token.error()));
    if (!created) {
      const auto failure = classify_create_failure(created.error());
      if (failure == CreateFailure::RetryLater) {
        logger->warn("Audit: cloud copy failed, will retry: {}", created.error().to_string());
        break;
      }
      if (failure == CreateFailure::WrongProjectOrKey) {
        logger->error("Audit: the cloud refused the copy; check the project and the key: {}",
                      created.error().to_string());
        break;
      }
      logger->warn("Audit: the cloud refused an entry, passing over it: {}", created.error().to_string());
    } else {
      ++walk.copied;
    }
    walk.offset = next;
  }
  return walk;
}

}  // namespace

void sync_audit_to_cloud() {
  static const auto logger = log::get("audit");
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

  auto offset_text = os::read_file(audit_offset_path());
  const std::uint64_t start =
      audit_start_offset(offset_text ? std::optional(*offset_text) : std::nullopt, log->size());
  if (start == log->size()) return;

  auto client = firestore::connect_firestore(*config);
  if (!client) {
    logger->warn("Audit: Firestore unavailable, will retry: {}", client.error().to_string());
    return;
  }
  const Walk walk = copy_lines(*log, start, *client, *parent);

  if (walk.offset != start) {
    if (auto st = os::write_file_atomic(audit_offset_path(), std::to_string(walk.offset)); !st) {
      logger->warn("Audit: could not save cloud offset: {}", st.error().message);
    }
  }
  if (walk.copied > 0) {
    logger->info("Audit: {} entr{} copied to the cloud", walk.copied, walk.copied == 1 ? "y" : "ies");
  }
}

}  // namespace zentrix::audit
