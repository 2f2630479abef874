#pragma once

// OAuth 2.0 access tokens from a Google credentials file: the service-account
// JWT-bearer grant (an RS256-signed assertion sent to the key's token_uri), and the
// refresh-token grant of an authorized-user credential. A source reuses its token
// until shortly before it expires; nothing is shared between sources or kept on disk.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"

namespace zentrix::cloud {

inline constexpr std::string_view kDatastoreScope = "https://www.googleapis.com/auth/datastore";
inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kUserinfoEmailScope = "https://www.googleapis.com/auth/userinfo.email";
inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
// A token is renewed when it has less than this left.
inline constexpr std::chrono::seconds kTokenRenewMargin{60};
// The longest a token request may take.
inline constexpr std::chrono::seconds kTokenRequestTimeout{30};

struct GoogleCredentials {
  enum class Kind { ServiceAccount, AuthorizedUser };
  Kind kind = Kind::ServiceAccount;
  std::string project_id;  // project_id, or quota_project_id of a user credential
  std::string token_uri;
  // Service account.
  std::string client_email;
  std::string private_key_id;
  std::string private_key_pem;
  // Authorized user.
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};

// Reads a credentials file's text; the error is the reason in words.
[[nodiscard]] TextResult<GoogleCredentials> parse_google_credentials(std::string_view text);

// One token exchange as the endpoint answered it.
struct AccessToken {
  std::string access_token;
  std::string token_type;  // as answered; "" when the answer names none
  // From the answer's expires_in; none when it gives no lifetime.
  std::optional<std::chrono::system_clock::time_point> expires_at;
};

class TokenSource {
 public:
  // Fails (with the reason in words) when the credentials cannot sign, e.g. a bad private key.
  [[nodiscard]] static TextResult<TokenSource> create(GoogleCredentials credentials,
                                                                      std::string scope);

  // The current access token, fetched when there is none or it is about to expire.
  [[nodiscard]] TextResult<std::string> token();
  // A new token from the endpoint now, whatever the source holds (which then holds it).
  [[nodiscard]] TextResult<AccessToken> exchange();

  [[nodiscard]] const GoogleCredentials& credentials() const { return credentials_; }
  // The HTTP status of the token endpoint's answer to the last exchange: 0 when the request
  // got no answer, -1 when none was sent (the credentials could not sign one).
  [[nodiscard]] long last_status() const { return last_status_; }

  struct Key;

 private:
  TokenSource() = default;

  GoogleCredentials credentials_;
  std::string scope_;
  std::shared_ptr<Key> key_;
  std::optional<std::string> token_;
  std::chrono::steady_clock::time_point expires_{};
  long last_status_ = -1;
};

// Reads and decrypts the key file and makes a source for one scope. Failures:
// the credentials file's own errors, FirestoreAuth "Failed to load credentials: {}",
// FirestoreAuth "Failed to create token source: {}".
[[nodiscard]] Result<TokenSource> create_token_source(const std::string& credentials_path, std::string_view scope);

// On failure, what was seen: the endpoint refused the credentials (400, 401, 403):
// FirestoreAuth "Failed to get token: {}"; it answered anything else (a 500, a 429): a
// sentence naming that answer, the credentials not blamed; it did not answer: Network.
[[nodiscard]] Result<std::string> fetch_access_token(TokenSource& source);

}  // namespace zentrix::cloud
