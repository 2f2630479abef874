#pragma once

// A loopback stand-in for the Google Cloud endpoints the program talks to, speaking
// their wire formats:
//   - the OAuth 2.0 token endpoint (JWT-bearer grant: checks the RS256 signature, issuer,
//     audience, scope and times against the fake's own key pair; refresh-token grant),
//   - Firestore REST v1 (get, patch with update masks and preconditions, create, list,
//     :runQuery with filters, order and limit; Google's error bodies),
//   - the Cloud Storage JSON API (list with prefix/delimiter/pages, metadata, media
//     download, media and multipart upload, delete; md5Hash).
// Every request except the token's needs a bearer token the fake issued. Tests can
// seed and inspect the stores, see every request, and make requests fail or hang.
//
// Point the program at it with `endpoints()` (FIRESTORE_EMULATOR_HOST and
// STORAGE_EMULATOR_HOST) and a key from `service_account_key()`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"
#include "support/test_env.h"

namespace zentrix::test {

// Makes matching requests fail or wait. A request matches when its method equals
// `method` (empty: any) and its target contains `target_contains` (empty: any).
struct CloudFault {
  std::string method;
  std::string target_contains;
  // The status to answer with; 0 answers normally (after the delay).
  int status = 0;
  // The error body; empty gives Google's error body for the status.
  std::string body;
  std::chrono::milliseconds delay{0};
  // How many matching requests it hits; negative: every one.
  int times = 1;
  // How many matching requests pass untouched before it starts to hit.
  int after = 0;
  // The request waits until CloudFake::release() (or the fake's end), then is answered.
  bool until_released = false;
  // Answered normally, but the body breaks off after this many bytes.
  std::optional<std::size_t> cut_after{};
  // Answered normally (headers and checksums of the stored object), but the body's byte
  // at this place arrives changed: damage on the way.
  std::optional<std::size_t> flip_byte_at{};

  static CloudFault fail(std::string method, std::string target_contains, int status, std::string body = {}) {
    CloudFault f = matching(std::move(method), std::move(target_contains));
    f.status = status;
    f.body = std::move(body);
    return f;
  }
  static CloudFault hang(std::string method, std::string target_contains, std::chrono::milliseconds delay) {
    CloudFault f = matching(std::move(method), std::move(target_contains));
    f.delay = delay;
    return f;
  }
  // The answer's body breaks off after `bytes`: the connection closes mid-transfer.
  static CloudFault cut(std::string method, std::string target_contains, std::size_t bytes) {
    CloudFault f = matching(std::move(method), std::move(target_contains));
    f.cut_after = bytes;
    return f;
  }
  static CloudFault damage(std::string method, std::string target_contains, std::size_t at) {
    CloudFault f = matching(std::move(method), std::move(target_contains));
    f.flip_byte_at = at;
    return f;
  }
  // Every matching request waits at a gate the test opens with CloudFake::release().
  static CloudFault held(std::string method, std::string target_contains) {
    CloudFault f = matching(std::move(method), std::move(target_contains));
    f.times = -1;
    f.until_released = true;
    return f;
  }

 private:
  static CloudFault matching(std::string method, std::string target_contains) {
    CloudFault f;
    f.method = std::move(method);
    f.target_contains = std::move(target_contains);
    return f;
  }
};

class CloudFake {
 public:
  static constexpr std::string_view kProject = "zelv-test-project";
  static constexpr std::string_view kClientEmail = "zentrix@zelv-test-project.iam.gserviceaccount.com";

  CloudFake();
  ~CloudFake();
  CloudFake(const CloudFake&) = delete;
  CloudFake& operator=(const CloudFake&) = delete;

  [[nodiscard]] std::string base_url() const;   // http://127.0.0.1:port
  [[nodiscard]] std::string host_port() const;  // 127.0.0.1:port
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string token_uri() const;  // base_url + "/token"

  // A service-account key whose token_uri is this fake; its private key is generated
  // once per test process.
  [[nodiscard]] std::string service_account_key() const;
  // An authorized-user credential this fake accepts.
  [[nodiscard]] std::string authorized_user_key() const;

  // For a test with a TempBaseDir: stores `key` (default: service_account_key())
  // encrypted at the default credentials path and records that path and the hospital
  // code in zentrix.toml. False (with a test failure) when that fails.
  bool install_key(const std::string& hospital_code = "H1", std::optional<std::string> key = std::nullopt) const;

  // FIRESTORE_EMULATOR_HOST and STORAGE_EMULATOR_HOST pointed here while it lives.
  struct Endpoints {
    ScopedEnv firestore;
    ScopedEnv storage;
  };
  [[nodiscard]] std::unique_ptr<Endpoints> endpoints() const;

  // Tokens.
  void set_token_lifetime(std::chrono::seconds lifetime);
  [[nodiscard]] int tokens_issued() const;
  // The scope of each issued token, in order.
  [[nodiscard]] std::vector<std::string> token_scopes() const;

  // Firestore documents, by path below the documents root ("hospital/H1").
  // "projects/{project}/databases/(default)/documents"
  [[nodiscard]] std::string documents_root() const;
  void put_document(const std::string& path, nlohmann::ordered_json fields);
  [[nodiscard]] std::optional<nlohmann::ordered_json> document_fields(const std::string& path) const;
  [[nodiscard]] std::optional<std::string> document_update_time(const std::string& path) const;
  // Paths of the documents directly in a collection ("hospital/H1/alerts"), by id.
  [[nodiscard]] std::vector<std::string> collection_paths(const std::string& collection) const;

  // Cloud Storage objects.
  void put_object(const std::string& bucket, const std::string& name, std::string data,
                  std::string content_type = "application/octet-stream");
  [[nodiscard]] std::optional<std::string> object_data(const std::string& bucket, const std::string& name) const;
  [[nodiscard]] std::optional<std::string> object_content_type(const std::string& bucket, const std::string& name) const;
  [[nodiscard]] std::vector<std::string> object_names(const std::string& bucket) const;
  // Base64 MD5 of the data, as the JSON API's md5Hash.
  [[nodiscard]] static std::string md5_base64(std::string_view data);

  // Faults, in the order added; the first live match applies.
  void inject(CloudFault fault);
  void clear_faults();
  // Requests waiting at a held fault's gate now; release() lets them (and later ones) through.
  [[nodiscard]] int held_requests() const;
  void release();

  // Every request seen (the token endpoint's included), oldest first.
  [[nodiscard]] std::vector<HttpExchange> requests() const;
  [[nodiscard]] std::vector<HttpExchange> requests_to(std::string_view target_contains) const;
  [[nodiscard]] std::vector<HttpExchange> requests_with_method(std::string_view method) const;
  void clear_requests();

  struct State;

 private:
  // The answer to a request that no fault changed.
  HttpReply answer(const HttpExchange& ex);

  std::unique_ptr<State> state_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace zentrix::test
