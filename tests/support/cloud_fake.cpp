#include "support/cloud_fake.h"

#include "base/crc32c.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <map>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "net/http_client.h"
#include "base/time_text.h"
#include "config/store.h"
#include "secret/credentials.h"

namespace zentrix::test {

using Json = nlohmann::ordered_json;

namespace {

// ---- encodings ----------------------------------------------------------------

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64url_decode(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::size_t pad = (4 - s.size() % 4) % 4;
  if (pad == 3) return std::nullopt;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    auto eq = pair.find('=');
    out[base::percent_decode(pair.substr(0, eq), true)] =
        eq == std::string_view::npos ? std::string() : base::percent_decode(pair.substr(eq + 1), true);
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// ---- the test key pair ----------------------------------------------------------

struct KeyPair {
  EVP_PKEY* key = nullptr;
  std::string private_pem;
  std::string key_id = "fake-key-1";
};

const KeyPair& test_key() {
  static const KeyPair pair = [] {
    KeyPair p;
    p.key = EVP_RSA_gen(2048);
    if (p.key == nullptr) throw std::runtime_error("RSA key generation failed");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, p.key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    p.private_pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return p;
  }();
  return pair;
}

bool verify_rs256(std::string_view signed_part, std::string_view signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, test_key().key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// ---- Google's answers -------------------------------------------------------------

const char* rpc_status(int code) {
  switch (code) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ALREADY_EXISTS";
    case 429: return "RESOURCE_EXHAUSTED";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return code >= 500 ? "INTERNAL" : "UNKNOWN";
  }
}

HttpReply rpc_error(int code, std::string message, const char* status = nullptr) {
  Json body = {{"error", {{"code", code}, {"message", std::move(message)}, {"status", status ? status : rpc_status(code)}}}};
  return HttpReply::json(code, body.dump(2));
}

HttpReply storage_error(int code, const std::string& message, const char* reason) {
  Json body = {{"error",
                {{"code", code},
                 {"message", message},
                 {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})}}}};
  return HttpReply::json(code, body.dump(2));
}

// ---- typed values, for filters and order ---------------------------------------------

int type_rank(const Json& v) {
  if (!v.is_object() || v.empty()) return 99;
  const std::string& k = v.begin().key();
  if (k == "nullValue") return 0;
  if (k == "booleanValue") return 1;
  if (k == "integerValue" || k == "doubleValue") return 2;
  if (k == "timestampValue") return 3;
  if (k == "stringValue") return 4;
  if (k == "bytesValue") return 5;
  if (k == "referenceValue") return 6;
  if (k == "geoPointValue") return 7;
  if (k == "arrayValue") return 8;
  if (k == "mapValue") return 9;
  return 99;
}

double number_of(const Json& v) {
  const auto& p = v.begin().value();
  if (p.is_string()) return std::stod(p.get<std::string>());
  return p.get<double>();
}

int compare_values(const Json& a, const Json& b) {
  int ra = type_rank(a), rb = type_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  const auto& pa = a.begin().value();
  const auto& pb = b.begin().value();
  switch (ra) {
    case 2: {
      double x = number_of(a), y = number_of(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 3: {
      auto x = base::parse_rfc3339(pa.is_string() ? pa.get<std::string>() : "");
      auto y = base::parse_rfc3339(pb.is_string() ? pb.get<std::string>() : "");
      if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
      break;
    }
    default: break;
  }
  return pa < pb ? -1 : (pb < pa ? 1 : 0);
}

const Json* lookup_path(const Json& fields, const std::string& path) {
  const Json* map = &fields;
  const Json* value = nullptr;
  for (const auto& part : split(path, '.')) {
    if (map == nullptr || !map->is_object() || !map->contains(part)) return nullptr;
    value = &(*map)[part];
    map = nullptr;
    if (value->is_object() && value->contains("mapValue")) {
      const auto& mv = (*value)["mapValue"];
      if (mv.is_object() && mv.contains("fields")) map = &mv["fields"];
    }
  }
  return value;
}

void set_path(Json& fields, const std::string& path, const Json* value) {
  auto parts = split(path, '.');
  Json* map = &fields;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Json& v = (*map)[parts[i]];
    if (!v.is_object() || !v.contains("mapValue")) {
      if (value == nullptr) return;
      v = Json{{"mapValue", {{"fields", Json::object()}}}};
    }
    Json& mv = v["mapValue"];
    if (!mv.contains("fields")) mv["fields"] = Json::object();
    map = &mv["fields"];
  }
  if (value != nullptr) (*map)[parts.back()] = *value;
  else map->erase(parts.back());
}

bool filter_matches(const Json& filter, const Json& fields) {
  if (filter.contains("compositeFilter")) {
    const auto& cf = filter["compositeFilter"];
    const bool is_or = cf.value("op", "AND") == "OR";
    for (const auto& f : cf["filters"]) {
      bool m = filter_matches(f, fields);
      if (is_or && m) return true;
      if (!is_or && !m) return false;
    }
    return !is_or;
  }
  if (filter.contains("unaryFilter")) {
    const auto& uf = filter["unaryFilter"];
    const Json* v = lookup_path(fields, uf["field"]["fieldPath"].get<std::string>());
    const std::string op = uf["op"];
    if (op == "IS_NULL") return v != nullptr && type_rank(*v) == 0;
    if (op == "IS_NOT_NULL") return v != nullptr && type_rank(*v) != 0;
    return false;
  }
  const auto& ff = filter["fieldFilter"];
  const Json* v = lookup_path(fields, ff["field"]["fieldPath"].get<std::string>());
  if (v == nullptr) return false;
  const std::string op = ff["op"];
  const Json& want = ff["value"];
  if (op == "IN" || op == "NOT_IN") {
    bool found = false;
    for (const auto& w : want["arrayValue"]["values"]) found = found || compare_values(*v, w) == 0;
    return op == "IN" ? found : !found;
  }
  if (type_rank(*v) != type_rank(want) && op != "NOT_EQUAL") return false;
  int c = compare_values(*v, want);
  if (op == "EQUAL") return c == 0;
  if (op == "NOT_EQUAL") return c != 0;
  if (op == "LESS_THAN") return c < 0;
  if (op == "LESS_THAN_OR_EQUAL") return c <= 0;
  if (op == "GREATER_THAN") return c > 0;
  if (op == "GREATER_THAN_OR_EQUAL") return c >= 0;
  throw std::invalid_argument("unsupported filter op " + op);
}

// ---- multipart/related ------------------------------------------------------------------

struct Part {
  std::string content_type;
  std::string body;
};

std::vector<Part> parse_multipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    auto header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string::npos) break;
    Part part;
    for (const auto& line : split(body.substr(pos, header_end - pos), '\n')) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      if (name == "content-type") part.content_type = value;
    }
    auto next = body.find("\r\n" + delim, header_end + 4);
    if (next == std::string::npos) break;
    part.body = body.substr(header_end + 4, next - header_end - 4);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

}  // namespace

// ---- state ---------------------------------------------------------------------------

struct Document {
  Json fields = Json::object();
  std::string create_time;
  std::string update_time;
};

struct Object {
  std::string data;
  std::string content_type;
  std::int64_t generation = 0;
  std::string created;
  std::string updated;
  Json metadata;  // custom metadata, or null
};

struct Token {
  std::chrono::system_clock::time_point expires;
  std::string scope;
};

struct CloudFake::State {
  mutable std::mutex mutex;
  std::string base_url;
  std::chrono::seconds token_lifetime{3600};
  std::map<std::string, Token> tokens;
  std::vector<std::string> token_scopes;
  int token_counter = 0;
  std::map<std::string, Document> documents;
  std::map<std::string, std::map<std::string, Object>> buckets;
  std::int64_t generation_counter = 1700000000000000;
  std::vector<CloudFault> faults;
  std::condition_variable gate;
  bool released = false;
  int held = 0;
  std::vector<HttpExchange> requests;
  base::SysTime last_time{};
  std::mt19937_64 rng{std::random_device{}()};

  std::string root() const { return fmt::format("projects/{}/databases/(default)/documents", kProject); }

  // A server time that is strictly later than the previous one, in microseconds as Firestore writes.
  std::string next_time() {
    auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    base::SysTime t = now;
    if (t <= last_time) t = last_time + std::chrono::microseconds(1);
    last_time = t;
    return base::format_rfc3339(t, base::TimeSuffix::Z);
  }

  std::string random_id() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string id;
    for (int i = 0; i < 20; ++i) id += kChars[rng() % (sizeof kChars - 1)];
    return id;
  }

  Json document_json(const std::string& path, const Document& d) const {
    Json out = {{"name", root() + "/" + path}};
    if (!d.fields.empty()) out["fields"] = d.fields;
    out["createTime"] = d.create_time;
    out["updateTime"] = d.update_time;
    return out;
  }

  Json object_json(const std::string& bucket, const std::string& name, const Object& o) const {
    const std::string encoded = base::percent_encode(name);
    Json out = {{"kind", "storage#object"},
                {"id", fmt::format("{}/{}/{}", bucket, name, o.generation)},
                {"selfLink", fmt::format("{}/storage/v1/b/{}/o/{}", base_url, bucket, encoded)},
                {"mediaLink", fmt::format("{}/download/storage/v1/b/{}/o/{}?generation={}&alt=media", base_url, bucket,
                                          encoded, o.generation)},
                {"name", name},
                {"bucket", bucket},
                {"generation", std::to_string(o.generation)},
                {"metageneration", "1"},
                {"contentType", o.content_type},
                {"storageClass", "STANDARD"},
                {"size", std::to_string(o.data.size())},
                {"md5Hash", CloudFake::md5_base64(o.data)},
                {"timeCreated", o.created},
                {"updated", o.updated}};
    if (!o.metadata.is_null()) out["metadata"] = o.metadata;
    return out;
  }

  const Object* find_object(const std::string& bucket, const std::string& name) const {
    auto b = buckets.find(bucket);
    if (b == buckets.end()) return nullptr;
    auto o = b->second.find(name);
    return o == b->second.end() ? nullptr : &o->second;
  }

  void store_object(const std::string& bucket, const std::string& name, std::string data, std::string content_type,
                    Json metadata = nullptr) {
    Object o;
    o.data = std::move(data);
    o.content_type = content_type.empty() ? "application/octet-stream" : std::move(content_type);
    o.generation = ++generation_counter;
    o.created = o.updated = next_time();
    o.metadata = std::move(metadata);
    buckets[bucket][name] = std::move(o);
  }
};

namespace {

using State = CloudFake::State;

// ---- the token endpoint ------------------------------------------------------------------

HttpReply oauth_error(const char* error, const char* description) {
  return HttpReply::json(400, Json{{"error", error}, {"error_description", description}}.dump());
}

HttpReply issue_token(State& s, const std::string& scope) {
  std::string token = fmt::format("ya29.fake-{}-{}", ++s.token_counter, s.random_id());
  s.tokens[token] = Token{std::chrono::system_clock::now() + s.token_lifetime, scope};
  s.token_scopes.push_back(scope);
  Json body = {{"access_token", token}, {"expires_in", s.token_lifetime.count()}, {"token_type", "Bearer"}};
  return HttpReply::json(200, body.dump());
}

HttpReply handle_token(State& s, const HttpExchange& ex) {
  if (ex.method != "POST") return HttpReply::text(405, "Method Not Allowed");
  auto form = parse_form(ex.body);
  const std::string grant = form["grant_type"];
  if (grant == "refresh_token") {
    if (form["refresh_token"] != "fake-refresh-token" || form["client_id"] != "fake-client" ||
        form["client_secret"] != "fake-secret") {
      return oauth_error("invalid_grant", "Bad Request");
    }
    return issue_token(s, "");
  }
  if (grant != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    return oauth_error("unsupported_grant_type", "Invalid grant_type");
  }
  auto parts = split(form["assertion"], '.');
  if (parts.size() != 3) return oauth_error("invalid_grant", "Invalid JWT: Token must be a short-lived token and in a reasonable timeframe");
  auto header_text = base64url_decode(parts[0]);
  auto claims_text = base64url_decode(parts[1]);
  auto signature = base64url_decode(parts[2]);
  if (!header_text || !claims_text || !signature) return oauth_error("invalid_grant", "Invalid JWT: malformed");
  Json header = Json::parse(*header_text, nullptr, false);
  Json claims = Json::parse(*claims_text, nullptr, false);
  if (!header.is_object() || !claims.is_object()) return oauth_error("invalid_grant", "Invalid JWT: malformed");
  if (header.value("alg", "") != "RS256") return oauth_error("invalid_grant", "Invalid JWT: unsupported algorithm");
  if (header.contains("kid") && header["kid"] != test_key().key_id) return oauth_error("invalid_grant", "Invalid JWT Signature.");
  if (!verify_rs256(parts[0] + "." + parts[1], *signature)) return oauth_error("invalid_grant", "Invalid JWT Signature.");
  if (claims.value("iss", "") != CloudFake::kClientEmail) return oauth_error("invalid_grant", "Invalid JWT: issuer unknown");
  if (claims.value("aud", "") != s.base_url + "/token") {
    return oauth_error("invalid_grant", "Invalid JWT: Failed audience check.");
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto iat = claims.value("iat", std::int64_t{0});
  const auto exp = claims.value("exp", std::int64_t{0});
  if (iat > now + 60 || exp <= now || exp - iat > 3600) {
    return oauth_error("invalid_grant",
                       "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. "
                       "Check your iat and exp values in the JWT claim.");
  }
  const std::string scope = claims.value("scope", "");
  if (scope.empty()) return oauth_error("invalid_scope", "Empty or missing scope not allowed.");
  return issue_token(s, scope);
}

bool authorized(State& s, const HttpExchange& ex) {
  auto auth = ex.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return false;
  auto it = s.tokens.find(auth->substr(7));
  return it != s.tokens.end() && it->second.expires > std::chrono::system_clock::now();
}

// ---- Firestore ---------------------------------------------------------------------------

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::vector<std::pair<std::string, const Document*>> children(const State& s, const std::string& collection) {
  std::vector<std::pair<std::string, const Document*>> out;
  for (const auto& [path, doc] : s.documents) {
    if (parent_of(path) == collection) out.emplace_back(path, &doc);
  }
  return out;
}

std::optional<HttpReply> check_precondition(const State& s, const HttpExchange& ex, const std::string& path) {
  auto it = s.documents.find(path);
  const std::string full = s.root() + "/" + path;
  if (auto exists = ex.query("currentDocument.exists")) {
    if (*exists == "true" && it == s.documents.end()) return rpc_error(404, "No document to update: " + full);
    if (*exists == "false" && it != s.documents.end()) return rpc_error(409, "Document already exists: " + full);
  }
  if (auto when = ex.query("currentDocument.updateTime")) {
    if (it == s.documents.end()) return rpc_error(404, "No document to update: " + full);
    auto want = base::parse_rfc3339(*when);
    auto have = base::parse_rfc3339(it->second.update_time);
    if (!want || !have || *want != *have) {
      return rpc_error(400,
                       fmt::format("the stored version ({}) does not match the required base version ({})",
                                   it->second.update_time, *when),
                       "FAILED_PRECONDITION");
    }
  }
  return std::nullopt;
}

HttpReply run_query(State& s, const std::string& parent, const HttpExchange& ex) {
  Json body = Json::parse(ex.body, nullptr, false);
  if (!body.is_object() || !body.contains("structuredQuery")) return rpc_error(400, "Invalid JSON payload received.");
  const Json& q = body["structuredQuery"];
  if (!q.contains("from") || q["from"].size() != 1) return rpc_error(400, "Query must have exactly one collection.");
  const std::string collection_id = q["from"][0].value("collectionId", "");
  const std::string collection = parent.empty() ? collection_id : parent + "/" + collection_id;

  std::vector<std::pair<std::string, const Document*>> hits;
  for (const auto& entry : children(s, collection)) {
    if (q.contains("where") && !filter_matches(q["where"], entry.second->fields)) continue;
    hits.push_back(entry);
  }
  if (q.contains("orderBy")) {
    std::vector<std::pair<std::string, bool>> order;
    for (const auto& o : q["orderBy"]) order.emplace_back(o["field"]["fieldPath"], o.value("direction", "ASCENDING") == "DESCENDING");
    // A document without an order field is not in the answer.
    std::erase_if(hits, [&](const auto& h) {
      return std::any_of(order.begin(), order.end(),
                         [&](const auto& o) { return o.first != "__name__" && !lookup_path(h.second->fields, o.first); });
    });
    std::stable_sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
      for (const auto& [field_path, desc] : order) {
        int c = field_path == "__name__" ? a.first.compare(b.first)
                                         : compare_values(*lookup_path(a.second->fields, field_path),
                                                          *lookup_path(b.second->fields, field_path));
        if (c != 0) return desc ? c > 0 : c < 0;
      }
      return a.first < b.first;
    });
  }
  if (q.contains("offset")) hits.erase(hits.begin(), hits.begin() + std::min<std::size_t>(q["offset"].get<std::size_t>(), hits.size()));
  if (q.contains("limit")) {
    const Json& l = q["limit"];
    const std::size_t limit = l.is_object() ? l["value"].get<std::size_t>() : l.get<std::size_t>();
    if (hits.size() > limit) hits.resize(limit);
  }
  const std::string read_time = s.next_time();
  Json out = Json::array();
  for (const auto& [path, doc] : hits) out.push_back({{"document", s.document_json(path, *doc)}, {"readTime", read_time}});
  if (out.empty()) out.push_back({{"readTime", read_time}});
  return HttpReply::json(200, out.dump(2));
}

HttpReply handle_firestore(State& s, const HttpExchange& ex) {
  const std::string prefix = "/v1/projects/" + std::string(CloudFake::kProject) + "/databases/(default)/documents";
  std::string path = base::percent_decode(ex.path(), false);
  if (!path.starts_with(prefix)) return rpc_error(404, "Unknown project or database: " + path);
  path = path.substr(prefix.size());
  if (path.starts_with("/")) path.erase(0, 1);

  if (path.ends_with(":runQuery") || path == ":runQuery") {
    if (ex.method != "POST") return rpc_error(400, "runQuery is POST only");
    return run_query(s, path.substr(0, path.size() - std::string_view(":runQuery").size()), ex);
  }
  const auto segments = split(path, '/');
  for (const auto& seg : segments) {
    if (seg.empty()) return rpc_error(400, "Invalid resource path: " + path);
  }
  const bool is_document = !segments.empty() && segments.size() % 2 == 0;
  const std::string full = s.root() + "/" + path;

  if (ex.method == "GET" && is_document) {
    auto it = s.documents.find(path);
    if (it == s.documents.end()) return rpc_error(404, fmt::format("Document \"{}\" not found.", full));
    return HttpReply::json(200, s.document_json(path, it->second).dump(2));
  }
  if (ex.method == "GET" && !segments.empty()) {
    auto all = children(s, path);
    std::size_t start = 0;
    if (auto token = ex.query("pageToken")) start = static_cast<std::size_t>(std::stoul(*token));
    std::size_t size = all.size();
    if (auto ps = ex.query("pageSize")) size = static_cast<std::size_t>(std::stoul(*ps));
    Json out = Json::object();
    Json docs = Json::array();
    for (std::size_t i = start; i < all.size() && i < start + size; ++i) docs.push_back(s.document_json(all[i].first, *all[i].second));
    if (!docs.empty()) out["documents"] = docs;
    if (start + size < all.size()) out["nextPageToken"] = std::to_string(start + size);
    return HttpReply::json(200, out.dump(2));
  }
  if (ex.method == "PATCH" && is_document) {
    Json body = Json::parse(ex.body, nullptr, false);
    if (!body.is_object()) return rpc_error(400, "Invalid JSON payload received.");
    const Json fields = body.contains("fields") ? body["fields"] : Json::object();
    if (!fields.is_object()) return rpc_error(400, "Invalid value at 'document.fields'");
    if (auto failed = check_precondition(s, ex, path)) return *failed;
    auto it = s.documents.find(path);
    const bool created = it == s.documents.end();
    Document& doc = s.documents[path];
    const std::string now = s.next_time();
    if (created) doc.create_time = now;
    doc.update_time = now;
    const auto mask = ex.query_all("updateMask.fieldPaths");
    if (mask.empty()) {
      doc.fields = fields;
    } else {
      for (const auto& field_path : mask) set_path(doc.fields, field_path, lookup_path(fields, field_path));
    }
    return HttpReply::json(200, s.document_json(path, doc).dump(2));
  }
  if (ex.method == "POST" && !is_document && !segments.empty()) {
    Json body = Json::parse(ex.body.empty() ? "{}" : ex.body, nullptr, false);
    if (!body.is_object()) return rpc_error(400, "Invalid JSON payload received.");
    std::string id = ex.query("documentId").value_or(s.random_id());
    const std::string doc_path = path + "/" + id;
    if (s.documents.contains(doc_path)) return rpc_error(409, "Document already exists: " + s.root() + "/" + doc_path);
    Document doc;
    doc.fields = body.contains("fields") ? body["fields"] : Json::object();
    doc.create_time = doc.update_time = s.next_time();
    auto& stored = s.documents[doc_path] = std::move(doc);
    return HttpReply::json(200, s.document_json(doc_path, stored).dump(2));
  }
  if (ex.method == "DELETE" && is_document) {
    if (auto failed = check_precondition(s, ex, path)) return *failed;
    s.documents.erase(path);
    return HttpReply::json(200, "{}");
  }
  return rpc_error(400, fmt::format("{} is not supported on {}", ex.method, path));
}

// ---- Cloud Storage ------------------------------------------------------------------------

HttpReply handle_storage(State& s, const HttpExchange& ex) {
  const std::string raw_path = ex.path();
  constexpr std::string_view kUpload = "/upload/storage/v1/b/";
  constexpr std::string_view kDownload = "/download/storage/v1/b/";
  constexpr std::string_view kJson = "/storage/v1/b/";
  const bool upload = raw_path.starts_with(kUpload);
  const bool download = raw_path.starts_with(kDownload);
  std::string rest = raw_path.substr(upload ? kUpload.size() : (download ? kDownload.size() : kJson.size()));
  auto slash = rest.find('/');
  const std::string bucket = base::percent_decode(rest.substr(0, slash), false);
  rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  auto& objects = s.buckets[bucket];

  if (upload) {
    if (ex.method != "POST" || rest != "/o") return storage_error(400, "Unsupported upload request", "invalid");
    const std::string type = ex.query("uploadType").value_or("");
    std::string name = ex.query("name").value_or("");
    std::string content_type = ex.header("Content-Type").value_or("");
    std::string data = ex.body;
    Json metadata = nullptr;
    if (type == "multipart") {
      auto b = content_type.find("boundary=");
      if (b == std::string::npos) return storage_error(400, "Missing multipart boundary", "invalid");
      std::string boundary = content_type.substr(b + 9);
      if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
      auto parts = parse_multipart(ex.body, boundary);
      if (parts.size() != 2) return storage_error(400, "Multipart upload needs two parts", "invalid");
      Json meta = Json::parse(parts[0].body, nullptr, false);
      if (!meta.is_object()) return storage_error(400, "Metadata part is not JSON", "parseError");
      if (meta.contains("name")) name = meta["name"];
      content_type = meta.value("contentType", parts[1].content_type);
      if (meta.contains("metadata")) metadata = meta["metadata"];
      data = std::move(parts[1].body);
    } else if (type != "media") {
      return storage_error(400, "Unsupported uploadType: " + type, "invalid");
    }
    if (name.empty()) return storage_error(400, "Required object name", "required");
    s.store_object(bucket, name, std::move(data), content_type, std::move(metadata));
    return HttpReply::json(200, s.object_json(bucket, name, objects[name]).dump(2));
  }

  if (rest == "/o" && ex.method == "GET") {
    const std::string prefix = ex.query("prefix").value_or("");
    const std::string delimiter = ex.query("delimiter").value_or("");
    std::size_t max = 1000;
    if (auto m = ex.query("maxResults")) max = std::min<std::size_t>(std::stoul(*m), 1000);
    const std::string after = ex.query("pageToken") ? *base64url_decode(*ex.query("pageToken")) : std::string();
    Json items = Json::array();
    std::vector<std::string> prefixes;
    std::string last;
    bool more = false;
    std::size_t count = 0;
    for (const auto& [name, obj] : objects) {
      if (!name.starts_with(prefix) || (!after.empty() && name <= after)) continue;
      if (!delimiter.empty()) {
        auto d = name.find(delimiter, prefix.size());
        if (d != std::string::npos) {
          std::string p = name.substr(0, d + delimiter.size());
          if (std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) prefixes.push_back(p);
          continue;
        }
      }
      if (count == max) {
        more = true;
        break;
      }
      items.push_back(s.object_json(bucket, name, obj));
      last = name;
      ++count;
    }
    Json out = {{"kind", "storage#objects"}};
    if (more) {
      std::string token = base64(last);
      for (char& c : token) c = c == '+' ? '-' : (c == '/' ? '_' : c);
      while (!token.empty() && token.back() == '=') token.pop_back();
      out["nextPageToken"] = token;
    }
    if (!prefixes.empty()) out["prefixes"] = prefixes;
    if (!items.empty()) out["items"] = items;
    return HttpReply::json(200, out.dump(2));
  }

  if (!rest.starts_with("/o/")) return storage_error(404, "Not Found", "notFound");
  const std::string name = base::percent_decode(rest.substr(3), false);
  auto it = objects.find(name);
  if (it == objects.end()) return storage_error(404, fmt::format("No such object: {}/{}", bucket, name), "notFound");
  if (ex.method == "DELETE") {
    objects.erase(it);
    return HttpReply{204, {}, {}};
  }
  if (ex.method != "GET") return storage_error(405, "Method not allowed", "invalid");
  if (download || ex.query("alt") == "media") {
    HttpReply reply{200, {{"Content-Type", it->second.content_type}}, it->second.data};
    // Both checksums, as the service gives them for an object that is not composite.
    base::Crc32c crc;
    crc.update(it->second.data);
    reply.headers.emplace_back("x-goog-hash", "crc32c=" + base::crc32c_base64(crc.value()) +
                                                  ",md5=" + CloudFake::md5_base64(it->second.data));
    reply.headers.emplace_back("x-goog-generation", std::to_string(it->second.generation));
    return reply;
  }
  return HttpReply::json(200, s.object_json(bucket, name, it->second).dump(2));
}

}  // namespace

// ---- the component --------------------------------------------------------------------------

CloudFake::CloudFake() : state_(std::make_unique<State>()) {
  (void)test_key();
  server_ = std::make_unique<LoopbackHttpServer>([this](const HttpExchange& ex) -> HttpReply {
    std::optional<CloudFault> fault;
    {
      std::lock_guard lock(state_->mutex);
      state_->requests.push_back(ex);
      for (auto& f : state_->faults) {
        if (f.times == 0) continue;
        if (!f.method.empty() && f.method != ex.method) continue;
        if (!f.target_contains.empty() && ex.target.find(f.target_contains) == std::string::npos) continue;
        if (f.after > 0) {
          --f.after;
          continue;
        }
        if (f.times > 0) --f.times;
        fault = f;
        break;
      }
    }
    if (fault) {
      if (fault->until_released) {
        std::unique_lock lock(state_->mutex);
        ++state_->held;
        state_->gate.wait(lock, [this] { return state_->released; });
        --state_->held;
      }
      if (fault->delay.count() > 0) server_->pause(fault->delay);
      if (fault->status != 0) {
        if (!fault->body.empty()) return HttpReply::json(fault->status, fault->body);
        return rpc_error(fault->status, "injected failure");
      }
    }
    HttpReply reply = answer(ex);
    if (fault && fault->cut_after) reply.cut_after = fault->cut_after;
    if (fault && fault->flip_byte_at && *fault->flip_byte_at < reply.body.size()) {
      reply.body[*fault->flip_byte_at] = static_cast<char>(reply.body[*fault->flip_byte_at] ^ 0x01);
    }
    return reply;
  });
  state_->base_url = server_->base_url();
}

HttpReply CloudFake::answer(const HttpExchange& ex) {
  std::lock_guard lock(state_->mutex);
  const std::string path = ex.path();
  if (path == "/token") return handle_token(*state_, ex);
  const bool firestore = path.starts_with("/v1/projects/");
  const bool storage = path.starts_with("/storage/v1/b/") || path.starts_with("/upload/storage/v1/b/") ||
                       path.starts_with("/download/storage/v1/b/");
  if (!firestore && !storage) return rpc_error(404, "Not Found: " + path);
  if (!authorized(*state_, ex)) {
    return rpc_error(401,
                     "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie "
                     "or other valid authentication credential.");
  }
  try {
    return firestore ? handle_firestore(*state_, ex) : handle_storage(*state_, ex);
  } catch (const std::exception& e) {
    return rpc_error(400, std::string("Invalid request: ") + e.what());
  }
}

CloudFake::~CloudFake() {
  release();
  server_.reset();
}

std::string CloudFake::base_url() const { return server_->base_url(); }
std::string CloudFake::host_port() const { return server_->host_port(); }
std::uint16_t CloudFake::port() const { return server_->port(); }
std::string CloudFake::token_uri() const { return base_url() + "/token"; }

std::string CloudFake::service_account_key() const {
  Json key = {{"type", "service_account"},
              {"project_id", kProject},
              {"private_key_id", test_key().key_id},
              {"private_key", test_key().private_pem},
              {"client_email", kClientEmail},
              {"client_id", "100000000000000000001"},
              {"auth_uri", "https://accounts.example.invalid/o/oauth2/auth"},
              {"token_uri", token_uri()},
              {"universe_domain", "googleapis.com"}};
  return key.dump(2);
}

std::string CloudFake::authorized_user_key() const {
  Json key = {{"type", "authorized_user"},
              {"client_id", "fake-client"},
              {"client_secret", "fake-secret"},
              {"refresh_token", "fake-refresh-token"},
              {"quota_project_id", kProject},
              {"token_uri", token_uri()}};
  return key.dump(2);
}

bool CloudFake::install_key(const std::string& hospital_code, std::optional<std::string> key) const {
  const auto path = secret::credentials_file_path();
  if (auto st = secret::write_encrypted_credentials(path, key.value_or(service_account_key())); !st) {
    ADD_FAILURE() << "storing the key: " << st.error().to_string();
    return false;
  }
  auto st = config::update_config([&](config::ZentrixConfig& cfg) -> Status {
    cfg.hospital_code = hospital_code;
    cfg.gcs_credentials_path = path.string();
    return {};
  });
  if (!st) {
    ADD_FAILURE() << "saving the configuration: " << st.error().to_string();
    return false;
  }
  return true;
}

std::unique_ptr<CloudFake::Endpoints> CloudFake::endpoints() const {
  return std::unique_ptr<Endpoints>(
      new Endpoints{ScopedEnv("FIRESTORE_EMULATOR_HOST", host_port()), ScopedEnv("STORAGE_EMULATOR_HOST", base_url())});
}

void CloudFake::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mutex);
  state_->token_lifetime = lifetime;
}

int CloudFake::tokens_issued() const {
  std::lock_guard lock(state_->mutex);
  return state_->token_counter;
}

std::vector<std::string> CloudFake::token_scopes() const {
  std::lock_guard lock(state_->mutex);
  return state_->token_scopes;
}

std::string CloudFake::documents_root() const { return state_->root(); }

void CloudFake::put_document(const std::string& path, Json fields) {
  std::lock_guard lock(state_->mutex);
  Document& doc = state_->documents[path];
  doc.fields = std::move(fields);
  const std::string now = state_->next_time();
  if (doc.create_time.empty()) doc.create_time = now;
  doc.update_time = now;
}

std::optional<Json> CloudFake::document_fields(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->documents.find(path);
  if (it == state_->documents.end()) return std::nullopt;
  return it->second.fields;
}

std::optional<std::string> CloudFake::document_update_time(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->documents.find(path);
  if (it == state_->documents.end()) return std::nullopt;
  return it->second.update_time;
}

std::vector<std::string> CloudFake::collection_paths(const std::string& collection) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& [path, doc] : children(*state_, collection)) out.push_back(path);
  return out;
}

void CloudFake::put_object(const std::string& bucket, const std::string& name, std::string data, std::string content_type) {
  std::lock_guard lock(state_->mutex);
  state_->store_object(bucket, name, std::move(data), std::move(content_type));
}

std::optional<std::string> CloudFake::object_data(const std::string& bucket, const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  const Object* o = state_->find_object(bucket, name);
  return o ? std::optional(o->data) : std::nullopt;
}

std::optional<std::string> CloudFake::object_content_type(const std::string& bucket, const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  const Object* o = state_->find_object(bucket, name);
  return o ? std::optional(o->content_type) : std::nullopt;
}

std::vector<std::string> CloudFake::object_names(const std::string& bucket) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  auto b = state_->buckets.find(bucket);
  if (b != state_->buckets.end()) {
    for (const auto& [name, obj] : b->second) out.push_back(name);
  }
  return out;
}

std::string CloudFake::md5_base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  return base64(std::string_view(reinterpret_cast<const char*>(digest), n));
}

void CloudFake::inject(CloudFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(std::move(fault));
}

void CloudFake::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

int CloudFake::held_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

void CloudFake::release() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->gate.notify_all();
}

std::vector<HttpExchange> CloudFake::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<HttpExchange> CloudFake::requests_with_method(std::string_view method) const {
  std::lock_guard lock(state_->mutex);
  std::vector<HttpExchange> out;
  for (const auto& r : state_->requests) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

std::vector<HttpExchange> CloudFake::requests_to(std::string_view target_contains) const {
  std::lock_guard lock(state_->mutex);
  std::vector<HttpExchange> out;
  for (const auto& r : state_->requests) {
    if (r.target.find(target_contains) != std::string::npos) out.push_back(r);
  }
  return out;
}

void CloudFake::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace zentrix::test
