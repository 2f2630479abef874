#pragma once

// The Firestore REST client: one token source and the project's documents root, made
// per operation by connect_firestore(). Paths are relative to the documents root and
// built with document_path(), which checks and encodes every segment.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "cloud/token_source.h"
#include "config/config.h"
#include "firestore/value.h"

namespace zentrix::firestore {

inline constexpr std::string_view kFirestoreEndpoint = "https://firestore.googleapis.com";
// Set to "host:port", requests go over plain HTTP to that host (an emulator or a test fake).
inline constexpr std::string_view kEmulatorHostEnv = "FIRESTORE_EMULATOR_HOST";
// The longest one REST request may take.
inline constexpr std::chrono::seconds kRequestTimeout{30};

struct FirestoreClient {
  cloud::TokenSource tokens;
  // "{endpoint}/v1/projects/{project}/databases/(default)/documents"
  std::string documents_root;
  std::chrono::milliseconds request_timeout{kRequestTimeout};
};

// "https://firestore.googleapis.com", or "http://{FIRESTORE_EMULATOR_HOST}".
[[nodiscard]] std::string firestore_endpoint();
[[nodiscard]] std::string documents_root_url(std::string_view endpoint, std::string_view project_id);

[[nodiscard]] Result<FirestoreClient> connect_firestore(const config::ZentrixConfig& config);
[[nodiscard]] Result<std::string> firestore_bearer_token(FirestoreClient& client);

// Joins segments with "/" after checking each one holds only letters, digits, '_'
// and '-' (Validation error otherwise), so that no id can point a request elsewhere.
[[nodiscard]] Result<std::string> document_path(std::initializer_list<std::string_view> segments);
// Whether document_path() takes `segment`.
[[nodiscard]] bool valid_path_segment(std::string_view segment);

[[nodiscard]] Result<FirestoreDocument> get_document(const FirestoreClient& client, const std::string& token,
                                                     const std::string& path);
// The same, with a document that does not exist as none rather than an error.
[[nodiscard]] Result<std::optional<FirestoreDocument>> find_document(const FirestoreClient& client,
                                                                     const std::string& token, const std::string& path);
[[nodiscard]] Status patch_document(const FirestoreClient& client, const std::string& token, const std::string& path,
                                    const FieldMap& fields, const std::vector<std::string>& field_paths);
[[nodiscard]] Result<std::string> create_document(const FirestoreClient& client, const std::string& token,
                                                  const std::string& parent, const std::string& collection,
                                                  const FieldMap& fields);
// Creates the document under the id `document_id` (a valid path segment); false when a
// document of that id is there already (ALREADY_EXISTS), which is left as it is. A retry
// after a lost answer thus never makes a second document.
[[nodiscard]] Result<bool> create_document_if_absent(const FirestoreClient& client, const std::string& token,
                                                     const std::string& parent, const std::string& collection,
                                                     const std::string& document_id, const FieldMap& fields);
[[nodiscard]] Result<std::vector<FirestoreDocument>> list_documents(const FirestoreClient& client,
                                                                    const std::string& token, const std::string& parent,
                                                                    const std::string& collection);
// Documents whose `field` equals `value`, ordered by `order_field` (empty: unordered; an
// ordered query leaves out the documents without that field).
[[nodiscard]] Result<std::vector<FirestoreDocument>> run_equality_query(
    const FirestoreClient& client, const std::string& token, const std::string& parent, const std::string& collection,
    const std::string& field, const std::string& value, const std::string& order_field);
[[nodiscard]] Result<std::vector<FirestoreDocument>> run_ordered_query(const FirestoreClient& client,
                                                                       const std::string& token,
                                                                       const std::string& parent,
                                                                       const std::string& collection,
                                                                       const std::string& order_field,
                                                                       std::uint32_t limit);

// A patch that applies only while the document is still the version `update_time`
// names. False when the document changed (or went away) in between.
[[nodiscard]] Result<bool> patch_document_if_unchanged(const FirestoreClient& client, const std::string& token,
                                                       const std::string& path, const FieldMap& fields,
                                                       const std::vector<std::string>& field_paths,
                                                       const std::string& update_time);

// The service refused a write as such (400: a document over the size limit, a bad
// value): sending the same write again cannot land it.
[[nodiscard]] bool is_refused_write(const AppError& error);

}  // namespace zentrix::firestore
