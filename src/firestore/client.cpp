/*
 * Talks to the Firestore REST API through one private helper that sends a request, and turns each
 * answer into a document, a list, an id or an error. connect_firestore() must come first, since it
 * yields the client with its token source and root URL. The caller then gets a token from
 * firestore_bearer_token() and a path from document_path(), and hands both to the read, write and
 * query functions. A failed exchange becomes a connection error and an unwanted HTTP status a
 * query error quoting the body. The wording of the PATCH errors matters, because
 * is_refused_write() reads it back.
 */
#include "firestore/client.h"

#include <fmt/format.h>

#include "net/http_client.h"
#include "config/store.h"
#include "os/environment.h"

namespace zentrix::firestore {

namespace {

// An HTTP answer of whatever status. send() hands back a 404 or a 500 as a success, so each caller
// has to judge `status` before it reads `body`.
struct Answer {
  long status = 0;
  std::string body;
};

// One request with the bearer token; only a failed exchange is an error here.
Result<Answer> send(const FirestoreClient& client, const std::string& token, std::string method, std::string url,
                    std::optional<std::string> json_body = std::nullopt) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.bearer_token = token;
  req.total_timeout = client.request_timeout;
  if (json_body) req.json(std::move(*json_body));
  auto res = net::http_request(req);
  if (!res) {
    // The message is reworded by cutting the 11 characters of "the server " off its front and
    // putting "Firestore " there. This relies on kNoAnswerText beginning with exactly those words;
    // if that constant is reworded, the cut has to follow.
    if (res.error().message.starts_with(net::kNoAnswerText)) {
      // Connected, so not a failure to connect: still the connection kind, for callers
      // that retry later.
      auto error = AppError::firestore_connection(
          "Firestore " + res.error().message.substr(std::string_view("the server ").size()));
      error.whole_sentence = true;
      return fail(std::move(error));
    }
    return fail(AppError::firestore_connection(res.error().message));
  }
  return Answer{res->status, std::move(res->body)};
}

// Takes 200 to 299 as success; 199 and 300 are both failures.
bool ok(const Answer& a) { return a.status >= 200 && a.status < 300; }

// Builds the part of a PATCH URL that names the fields to write: {"status", "result"} gives
// "?updateMask.fieldPaths=status&updateMask.fieldPaths=result". An empty list gives an empty
// string, so a parameter added afterwards must then start with "?" itself. The names go in without
// encoding, so they have to be plain field names.
std::string mask_suffix(const std::vector<std::string>& field_paths) {
  std::string out;
  for (std::size_t i = 0; i < field_paths.size(); ++i) {
    out += fmt::format("{}updateMask.fieldPaths={}", i == 0 ? "?" : "&", field_paths[i]);
  }
  return out;
}

// The body of a write, {"fields": {...}}. A FieldMap that is not a JSON object, such as a default
// null one, is sent as an empty object.
std::string fields_body(const FieldMap& fields) {
  base::Json body = base::Json::object();
  body["fields"] = fields.is_object() ? fields : FieldMap::object();
  return body.dump();
}

// Compares plain ASCII ranges rather than using the locale, so accented letters fail, as do "/",
// "." and "?". An empty segment is refused too, since it would leave "//" in the path.
bool valid_segment(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Runs a structured query over a collection directly under the document `parent`. `failure_label`
// and `collection` serve only the error text; the collection actually searched is the one in
// `structured`, so the two must agree.
Result<std::vector<FirestoreDocument>> query(const FirestoreClient& client, const std::string& token,
                                             const std::string& parent, const base::Json& structured,
                                             std::string_view failure_label, const std::string& collection) {
  base::Json body = base::Json::object();
  body["structuredQuery"] = structured;
  auto answer = send(client, token, "POST", fmt::format("{}/{}:runQuery", client.documents_root, parent), body.dump());
  if (!answer) return fail(answer.error());
  if (!ok(*answer)) {
    return fail(AppError::firestore_query(fmt::format("{} on {}/{} failed ({}): {}", failure_label, parent, collection,
                                                      net::status_text(answer->status), answer->body)));
  }
  auto docs = parse_query_response(answer->body);
  if (!docs) return fail(AppError::firestore_query("Failed to parse query result: " + docs.error()));
  return std::move(*docs);
}

// The API wants a list of collections even for one: "commands" gives [{"collectionId":
// "commands"}].
base::Json from_collection(const std::string& collection) {
  return base::Json::array({base::Json{{"collectionId", collection}}});
}

// Also a list, here with a single sort key. `direction` goes to the service as it stands, so it
// must be "ASCENDING" or "DESCENDING".
base::Json order_by(const std::string& field, const char* direction) {
  return base::Json::array({base::Json{{"field", {{"fieldPath", field}}}, {"direction", direction}}});
}

}  // namespace

// The environment is read on each call, and a variable set to an empty text counts as unset. A
// client keeps the root URL it was made with, so a later change of the variable reaches only
// clients connected after it.
std::string firestore_endpoint() {
  if (auto emulator = os::env_or(kEmulatorHostEnv); !emulator.empty()) return fmt::format("http://{}", emulator);
  return std::string(kFirestoreEndpoint);
}

std::string documents_root_url(std::string_view endpoint, std::string_view project_id) {
  return fmt::format("{}/v1/projects/{}/databases/(default)/documents", endpoint, base::percent_encode(project_id));
}

Result<FirestoreClient> connect_firestore(const config::ZentrixConfig& config) {
  if (!config.gcs_credentials_path || config.gcs_credentials_path->empty()) {
    return fail(AppError::invalid_config("GCS credentials path not configured."));
  }
  auto tokens = cloud::create_token_source(*config.gcs_credentials_path, cloud::kDatastoreScope);
  if (!tokens) return fail(tokens.error());
  // Has to be a copy. The initialisers in the braces below run from left to right, so `tokens` has
  // already been moved from when the URL is built from the project id.
  const std::string project = tokens->credentials().project_id;
  if (project.empty()) return fail(AppError::firestore_auth("Failed to load credentials: the key names no project_id"));
  FirestoreClient client{std::move(*tokens), documents_root_url(firestore_endpoint(), project)};
  return client;
}

// Needs a mutable client, unlike the request functions, which take it const along with the token.
// One token fetched here can therefore serve several requests of an operation.
Result<std::string> firestore_bearer_token(FirestoreClient& client) { return cloud::fetch_access_token(client.tokens); }

// {"hospital", "A1", "commands", "x-9"} gives "hospital/A1/commands/x-9". The first bad segment
// ends the work with an error naming it, so no partial path is returned.
Result<std::string> document_path(std::initializer_list<std::string_view> segments) {
  std::string out;
  for (auto segment : segments) {
    if (!valid_segment(segment)) {
      return fail(AppError::validation(
          fmt::format("invalid id `{}`: only letters, digits, '_' and '-' are allowed", segment)));
    }
    if (!out.empty()) out += '/';
    out += base::percent_encode(segment);
  }
  return out;
}

bool valid_path_segment(std::string_view segment) { return valid_segment(segment); }

namespace {

// The document of a GET's answer, or the failure it reports.
Result<FirestoreDocument> document_of(const std::string& path, const Answer& answer) {
  // Every status outside 2xx is an error here, 404 included. A caller for whom a missing document
  // is normal has to test for 404 before calling this.
  if (!ok(answer)) {
    return fail(AppError::firestore_query(
        fmt::format("GET {} failed ({}): {}", path, net::status_text(answer.status), answer.body)));
  }
  auto doc = parse_document(answer.body);
  if (!doc) return fail(AppError::firestore_query("Failed to parse document: " + doc.error()));
  return std::move(*doc);
}

}  // namespace

Result<FirestoreDocument> get_document(const FirestoreClient& client, const std::string& token, const std::string& path) {
  auto answer = send(client, token, "GET", fmt::format("{}/{}", client.documents_root, path));
  if (!answer) return fail(answer.error());
  return document_of(path, *answer);
}

Result<std::optional<FirestoreDocument>> find_document(const FirestoreClient& client, const std::string& token,
                                                       const std::string& path) {
  auto answer = send(client, token, "GET", fmt::format("{}/{}", client.documents_root, path));
  if (!answer) return fail(answer.error());
  // Must stand before document_of(), which would turn the 404 into an error.
  if (answer->status == 404) return std::optional<FirestoreDocument>{};
  auto doc = document_of(path, *answer);
  if (!doc) return fail(doc.error());
  return std::optional<FirestoreDocument>(std::move(*doc));
}

// Writes without a condition, so the last writer wins. A field named in `field_paths` but absent
// from `fields` is deleted by Firestore, and fields not named keep their value; with no names at
// all the whole document is replaced. Keep the "PATCH ... failed (...): " wording, which
// is_refused_write() looks for.
Status patch_document(const FirestoreClient& client, const std::string& token, const std::string& path,
                      const FieldMap& fields, const std::vector<std::string>& field_paths) {
  auto answer = send(client, token, "PATCH", fmt::format("{}/{}{}", client.documents_root, path, mask_suffix(field_paths)),
                     fields_body(fields));
  if (!answer) return fail(answer.error());
  if (!ok(*answer)) {
    return fail(AppError::firestore_query(
        fmt::format("PATCH {} failed ({}): {}", path, net::status_text(answer->status), answer->body)));
  }
  return {};
}

Result<bool> patch_document_if_unchanged(const FirestoreClient& client, const std::string& token, const std::string& path,
                                         const FieldMap& fields, const std::vector<std::string>& field_paths,
                                         const std::string& update_time) {
  std::string url = fmt::format("{}/{}{}", client.documents_root, path, mask_suffix(field_paths));
  // With an empty mask this is the first parameter of the URL and needs "?", otherwise it follows
  // the mask with "&". The time is encoded because it holds characters such as ":".
  url += fmt::format("{}currentDocument.updateTime={}", field_paths.empty() ? "?" : "&", base::percent_encode(update_time));
  auto answer = send(client, token, "PATCH", std::move(url), fields_body(fields));
  if (!answer) return fail(answer.error());
  if (ok(*answer)) return true;
  // FAILED_PRECONDITION (another writer came first) or NOT_FOUND (the document is gone).
  if (answer->status == 400 || answer->status == 404 || answer->status == 409) {
    // Parsing with exceptions off: a body that is not JSON yields a value that is no object, so a
    // 400 with such a body falls through to the error below.
    base::Json error = base::Json::parse(answer->body, nullptr, false);
    // 404 and 409 mean a lost race whatever the body says. A 400 is ambiguous: with
    // FAILED_PRECONDITION the document changed, while any other 400 is a refusal of the data and
    // must stay an error, or the caller would take a bad write for another writer's success.
    const bool lost = answer->status == 404 || answer->status == 409 ||
                      (error.is_object() && error.contains("error") && error["error"].is_object() &&
                       error["error"].value("status", "") == "FAILED_PRECONDITION");
    if (lost) return false;
  }
  return fail(AppError::firestore_query(
      fmt::format("PATCH {} failed ({}): {}", path, net::status_text(answer->status), answer->body)));
}

// The service chooses the id, which is read from the document it sends back. Repeating the call
// after a lost answer can therefore create a second document; create_document_if_absent() avoids
// that.
Result<std::string> create_document(const FirestoreClient& client, const std::string& token, const std::string& parent,
                                    const std::string& collection, const FieldMap& fields) {
  auto answer = send(client, token, "POST", fmt::format("{}/{}/{}", client.documents_root, parent, collection),
                     fields_body(fields));
  if (!answer) return fail(answer.error());
  if (!ok(*answer)) {
    return fail(AppError::firestore_query(fmt::format("CREATE {}/{}/ failed ({}): {}", parent, collection,
                                                      net::status_text(answer->status), answer->body)));
  }
  auto doc = parse_document(answer->body);
  if (!doc) return fail(AppError::firestore_query("Failed to parse create result: " + doc.error()));
  return doc->id();
}

Result<bool> create_document_if_absent(const FirestoreClient& client, const std::string& token,
                                       const std::string& parent, const std::string& collection,
                                       const std::string& document_id, const FieldMap& fields) {
  // The id goes into the query string unencoded, so this check keeps a "&" or "#" in it from
  // altering the request.
  if (!valid_path_segment(document_id)) {
    return fail(AppError::validation(fmt::format("not a document id: '{}'", document_id)));
  }
  auto answer = send(client, token, "POST",
                     fmt::format("{}/{}/{}?documentId={}", client.documents_root, parent, collection, document_id),
                     fields_body(fields));
  if (!answer) return fail(answer.error());
  if (ok(*answer)) return true;
  // The status alone is not enough, as Google APIs also answer 409 for an aborted operation. Only
  // ALREADY_EXISTS proves the document is there; any other conflict is reported as an error.
  if (answer->status == 409) {
    const base::Json error = base::Json::parse(answer->body, nullptr, false);
    if (error.is_object() && error.contains("error") && error["error"].is_object() &&
        error["error"].value("status", "") == "ALREADY_EXISTS") {
      return false;
    }
  }
  return fail(AppError::firestore_query(fmt::format("CREATE {}/{}/{} failed ({}): {}", parent, collection, document_id,
                                                    net::status_text(answer->status), answer->body)));
}

Result<std::vector<FirestoreDocument>> list_documents(const FirestoreClient& client, const std::string& token,
                                                      const std::string& parent, const std::string& collection) {
  auto answer = send(client, token, "GET", fmt::format("{}/{}/{}", client.documents_root, parent, collection));
  if (!answer) return fail(answer.error());
  if (!ok(*answer)) {
    return fail(AppError::firestore_query(fmt::format("List {}/{} failed ({}): {}", parent, collection,
                                                      net::status_text(answer->status), answer->body)));
  }
  auto docs = parse_list_response(answer->body);
  if (!docs) return fail(AppError::firestore_query("Failed to parse list result: " + docs.error()));
  return std::move(*docs);
}

// The value is sent as a stringValue, so only text fields can match: "5" does not find a document
// holding the number 5.
Result<std::vector<FirestoreDocument>> run_equality_query(const FirestoreClient& client, const std::string& token,
                                                          const std::string& parent, const std::string& collection,
                                                          const std::string& field, const std::string& value,
                                                          const std::string& order_field) {
  base::Json structured = base::Json::object();
  structured["from"] = from_collection(collection);
  structured["where"] = {{"fieldFilter",
                          {{"field", {{"fieldPath", field}}}, {"op", "EQUAL"}, {"value", {{"stringValue", value}}}}}};
  if (!order_field.empty()) structured["orderBy"] = order_by(order_field, "ASCENDING");
  return query(client, token, parent, structured, "Query", collection);
}

// Sorts from the highest value down, so `limit` keeps the newest when `order_field` is a time.
// Firestore leaves out documents that lack that field.
Result<std::vector<FirestoreDocument>> run_ordered_query(const FirestoreClient& client, const std::string& token,
                                                         const std::string& parent, const std::string& collection,
                                                         const std::string& order_field, std::uint32_t limit) {
  base::Json structured = base::Json::object();
  structured["from"] = from_collection(collection);
  structured["orderBy"] = order_by(order_field, "DESCENDING");
  structured["limit"] = limit;
  return query(client, token, parent, structured, "Ordered query", collection);
}

// Recognises the refusal by its text, as the error carries no status of its own here. Only
// messages in the form of the two PATCH functions match; a refused create starts with "CREATE "
// and gives false. Changing that wording there means changing it here.
bool is_refused_write(const AppError& error) {
  return error.kind == ErrorKind::FirestoreQuery && error.message.starts_with("PATCH ") &&
         error.message.find(fmt::format(" failed ({}): ", net::status_text(400))) != std::string::npos;
}

}  // namespace zentrix::firestore
