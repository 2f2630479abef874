/*
 * Turns a Google credentials file into bearer tokens. The JSON is parsed into one of two
 * credential kinds, and a source is built from it, with its RSA key loaded once for the
 * service-account kind. Asking for a token returns the held one while it has enough life left;
 * otherwise an exchange posts a signed assertion or a refresh token to the token endpoint and
 * stores the answer. Each exchange also records how far it got in last_status_, which
 * fetch_access_token reads right after a failure to choose the error kind. The held token, its
 * expiry and that status change without a lock here.
 */
#include "cloud/token_source.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "secret/credentials.h"

namespace zentrix::cloud {

// Owns the OpenSSL key, freed with the last copy of a source that shares it. Defining it here
// keeps OpenSSL types out of the header.
struct TokenSource::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::string base64url(std::string_view data) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a closing NUL,
  // hence the extra 1. A 256-byte signature needs 4 * 86 + 1 = 345 bytes; after the NUL and two
  // '=' are dropped, 342 characters remain.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // JWT parts use the URL-safe alphabet, which differs from plain base64 in these two characters
  // and in having no padding.
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// Takes the earliest error off OpenSSL's per-thread queue, so call it straight after the failing
// call.
std::string openssl_error() {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

TextResult<std::string> sign_rs256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  // The first EVP_DigestSign has no output buffer and just reports the largest size the signature
  // can take; the second one signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected("signing failed: " + openssl_error());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected("signing failed: " + openssl_error());
  }
  // The second call sets len to the bytes really written, which may be fewer than the size first
  // reported.
  sig.resize(len);
  return sig;
}

std::string form_value(std::string_view v) { return base::percent_encode(v); }

// A missing member and one that is not a string both read as empty, so callers need a single
// emptiness check. `j` must be an object.
std::string text_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

TextResult<GoogleCredentials> parse_google_credentials(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!j.is_object()) return std::unexpected(std::string("credentials are not a JSON object"));
  GoogleCredentials c;
  const std::string type = text_member(j, "type");
  c.token_uri = text_member(j, "token_uri");
  if (c.token_uri.empty()) c.token_uri = kDefaultTokenUri;
  if (type == "service_account") {
    c.kind = GoogleCredentials::Kind::ServiceAccount;
    c.project_id = text_member(j, "project_id");
    c.client_email = text_member(j, "client_email");
    c.private_key_id = text_member(j, "private_key_id");
    c.private_key_pem = text_member(j, "private_key");
    // These two are required because the assertion names the email as issuer and is signed with
    // the key. An empty project_id or private_key_id is accepted.
    if (c.client_email.empty()) return std::unexpected(std::string("missing field `client_email`"));
    if (c.private_key_pem.empty()) return std::unexpected(std::string("missing field `private_key`"));
  } else if (type == "authorized_user") {
    c.kind = GoogleCredentials::Kind::AuthorizedUser;
    c.project_id = text_member(j, "quota_project_id");
    c.client_id = text_member(j, "client_id");
    c.client_secret = text_member(j, "client_secret");
    c.refresh_token = text_member(j, "refresh_token");
    if (c.client_id.empty() || c.client_secret.empty() || c.refresh_token.empty()) {
      return std::unexpected(std::string("an authorized_user credential needs client_id, client_secret and refresh_token"));
    }
  } else {
    return std::unexpected(fmt::format("unsupported credentials type `{}`", type));
  }
  return c;
}

TextResult<TokenSource> TokenSource::create(GoogleCredentials credentials, std::string scope) {
  TokenSource source;
  if (credentials.kind == GoogleCredentials::Kind::ServiceAccount) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(credentials.private_key_pem.data(), static_cast<int>(credentials.private_key_pem.size())),
        &BIO_free);
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (pkey == nullptr) return std::unexpected("invalid private key: " + openssl_error());
    // The assertion's header promises RS256, so an elliptic-curve key, though it loads, is refused
    // here. No Key owns the pointer yet, so it is freed by hand.
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
      EVP_PKEY_free(pkey);
      return std::unexpected(std::string("invalid private key: not an RSA key"));
    }
    // key_ stays null for an authorized user; exchange() touches it just in the service-account
    // branch.
    source.key_ = std::make_shared<Key>();
    source.key_->pkey = pkey;
  }
  source.credentials_ = std::move(credentials);
  source.scope_ = std::move(scope);
  return source;
}

TextResult<std::string> TokenSource::token() {
  // With a 3600-second lifetime the token is reused for the first 3540 seconds; at exactly 60
  // seconds left it is renewed. The steady clock keeps this right when the wall clock is changed.
  if (token_ && std::chrono::steady_clock::now() + kTokenRenewMargin < expires_) return *token_;
  // A failed renewal through here leaves no token held, while a failed direct call of exchange()
  // keeps the earlier one.
  token_.reset();
  auto fresh = exchange();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return std::move(fresh->access_token);
}

TextResult<AccessToken> TokenSource::exchange() {
  // Stays -1 if signing fails below, which tells the caller that no request went out.
  last_status_ = -1;
  net::HttpRequest req;
  req.method = "POST";
  req.url = credentials_.token_uri;
  req.total_timeout = kTokenRequestTimeout;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (credentials_.kind == GoogleCredentials::Kind::ServiceAccount) {
    // The claims carry wall-clock seconds since the epoch, as the endpoint checks them against its
    // own clock.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!credentials_.private_key_id.empty()) header["kid"] = credentials_.private_key_id;
    nlohmann::ordered_json claims = {{"iss", credentials_.client_email},
                                     {"scope", scope_},
                                     {"aud", credentials_.token_uri},
                                     {"iat", now},
                                     {"exp", now + 3600}};
    // The signature covers exactly these bytes, so the same string goes into the assertion below
    // rather than being serialized again.
    const std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
    auto signature = sign_rs256(key_->pkey, signing_input);
    if (!signature) return std::unexpected(signature.error());
    // The grant type contains colons and is percent-encoded; the assertion consists of URL-safe
    // characters and dots and can go in as it is.
    req.body = "grant_type=" + form_value("urn:ietf:params:oauth:grant-type:jwt-bearer") +
               "&assertion=" + signing_input + "." + base64url(*signature);
  } else {
    req.body = "grant_type=refresh_token&client_id=" + form_value(credentials_.client_id) +
               "&client_secret=" + form_value(credentials_.client_secret) +
               "&refresh_token=" + form_value(credentials_.refresh_token);
  }
  // Both clocks are read before sending, so the round trip counts against the lifetime: an answer
  // that takes 2 seconds leaves 3598 of 3600. The steady time governs reuse, the system time is
  // what callers see.
  const auto sent = std::chrono::steady_clock::now();
  const auto sent_at = std::chrono::system_clock::now();
  // From here a failure without an answer leaves 0.
  last_status_ = 0;
  auto res = net::http_request(req);
  if (!res) return std::unexpected(res.error().message);
  last_status_ = res->status;
  if (!res->ok()) {
    return std::unexpected(fmt::format("token endpoint answered {}: {}", net::status_text(res->status), res->body));
  }
  nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return std::unexpected(fmt::format("error decoding response body: not a JSON object: {}", res->body));
  }
  const std::string token = text_member(body, "access_token");
  if (token.empty()) return std::unexpected(std::string("the token answer has no access_token"));
  AccessToken answer{token, text_member(body, "token_type"), std::nullopt};
  // Without a lifetime the token is taken as Google's usual hour long, for reuse only.
  std::int64_t lifetime = 3600;
  // A lifetime sent as text, such as "3600", counts as none: expires_at stays empty.
  if (auto it = body.find("expires_in"); it != body.end() && it->is_number_integer()) {
    lifetime = it->get<std::int64_t>();
    answer.expires_at = sent_at + std::chrono::seconds(lifetime);
  }
  // Stored after all checks have passed, so a bad answer does not replace a held token.
  token_ = token;
  expires_ = sent + std::chrono::seconds(lifetime);
  return answer;
}

// Makes no token request; a key the endpoint would refuse shows up at the first token() call.
Result<TokenSource> create_token_source(const std::string& credentials_path, std::string_view scope) {
  auto text = secret::read_encrypted_credentials(credentials_path);
  if (!text) return fail(text.error());
  auto credentials = parse_google_credentials(*text);
  if (!credentials) return fail(AppError::firestore_auth("Failed to load credentials: " + credentials.error()));
  auto source = TokenSource::create(std::move(*credentials), std::string(scope));
  if (!source) return fail(AppError::firestore_auth("Failed to create token source: " + source.error()));
  return std::move(*source);
}

Result<std::string> fetch_access_token(TokenSource& source) {
  auto token = source.token();
  if (token) return *token;
  // token() fails only after running an exchange, so this status belongs to the failure at hand.
  const long status = source.last_status();
  if (status == 0) return fail(AppError::network("the token endpoint did not answer: " + token.error()));
  // A negative status means signing failed locally, which is also down to the credentials. A 429,
  // a 500 or a 200 without a usable token falls through to the message below.
  if (status < 0 || status == 400 || status == 401 || status == 403) {
    return fail(AppError::firestore_auth("Failed to get token: " + token.error()));
  }
  AppError busy = AppError::firestore_connection(fmt::format(
      "The cloud's token service answered {} instead of a token; the credentials were not refused. Try again "
      "later.",
      net::status_text(status)));
  busy.whole_sentence = true;
  return fail(std::move(busy));
}

}  // namespace zentrix::cloud
