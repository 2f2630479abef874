/*
 * Sends a single field of the hospital's cloud record to Firestore and logs the change locally.
 * The field name and document path are checked first, then a token is fetched, then the patch is
 * sent, and each failure returns at once with its operator text.
 */
#include "existing_site/cloud_record.h"

#include <algorithm>

#include <fmt/format.h>

#include "audit/audit_log.h"
#include "firestore/value.h"

namespace zentrix::existing_site {

std::expected<void, std::string> write_cloud_record_value(firestore::FirestoreClient& client,
                                                          const std::string& hospital_code, std::string_view field,
                                                          const std::string& new_value, const std::string& old_value,
                                                          std::string_view source) {
  // Checked before the path and the token, so a refused field causes no network traffic.
  if (std::find(kCloudRecordFields.begin(), kCloudRecordFields.end(), field) == kCloudRecordFields.end()) {
    return std::unexpected(
        user_message(AppError::validation(fmt::format("'{}' is not a field of the hospital record", field))));
  }
  auto path = firestore::document_path({"hospital", hospital_code});
  if (!path) return std::unexpected(user_message(path.error()));
  auto token = firestore::firestore_bearer_token(client);
  if (!token) return std::unexpected(user_message(token.error()));

  firestore::FieldMap fields = firestore::FieldMap::object();
  fields[std::string(field)] = firestore::string_value(new_value);
  // The last argument is the update mask. Without the field's name there, the patch would not be
  // limited to this field.
  if (auto patched = firestore::patch_document(client, *token, *path, fields, {std::string(field)}); !patched) {
    return std::unexpected(user_message(patched.error()));
  }
  // Reached only after a successful patch, so the log holds no change that the cloud refused.
  audit::append_audit_entry(source, "firebase", field, old_value, new_value);
  return {};
}

}  // namespace zentrix::existing_site
