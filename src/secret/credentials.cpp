/*
 * Checks a cloud service-account key, keeps it encrypted on disk and reads it back. An import
 * passes through validation, then encryption with AES-256-GCM, then an atomic file write, and last
 * the path is saved in the configuration. The encryption key is not stored: it is derived each
 * time from a machine fingerprint and a passphrase, so reading works only where both are the same
 * as at writing. The fingerprint is computed once per process and shared under a mutex.
 */
#include "secret/credentials.h"

#include <cerrno>
#include <system_error>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "config/store.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/machine.h"
#include "os/random.h"

namespace zentrix::secret {

namespace {

// A failed GCM check looks the same for a wrong key and for altered bytes, so the message has to
// name both causes.
constexpr std::string_view kUnreadable =
    "the cloud key file can't be read on this machine (it was saved on different hardware, or is damaged). "
    "Store the service-account key again in Settings or in the setup steps.";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Two lower-case digits per byte, high half first: 0xAF gives "af". The fingerprint hashes this
// text, so a change of case would change the derived key.
std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

// The decoded key's text must be UTF-8; the message says where it is not.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto fault = base::first_utf8_fault(s);
  if (!fault) return std::nullopt;
  if (fault->truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->offset);
  return fmt::format("invalid utf-8 sequence at byte {}", fault->offset);
}

// Takes the oldest error from OpenSSL's queue for this thread and removes it; later ones stay
// queued.
std::string openssl_text() {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

}  // namespace

std::filesystem::path credentials_file_path() { return config::base_dir() / "gcs-credentials.json"; }

Result<std::string> require_credentials_path(const config::ZentrixConfig& config) {
  // An unset path and an empty one are treated alike.
  if (!config.gcs_credentials_path || config.gcs_credentials_path->empty()) {
    return fail(AppError::gcs_connection("No GCS credentials configured. Set credentials in Settings."));
  }
  return *config.gcs_credentials_path;
}

// Checks only the shape of the key: a JSON object with a type and a project_id, the type being
// "service_account". The key is not tried against the cloud.
std::expected<void, std::string> validate_service_account_key(std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Invalid JSON: {}", e.what()));
  }
  if (!value.is_object()) return std::unexpected(std::string("Credentials must be a JSON object"));
  // Has to come before value["type"], because operator[] on a non-const object would insert a null
  // for a missing field.
  if (!value.contains("type") || !value.contains("project_id")) {
    return std::unexpected(
        std::string("This doesn't look like a GCP service account key. Expected fields: type, project_id"));
  }
  const auto& type = value["type"];
  // Calling get<std::string>() on a non-string would throw outside the try block above. A type of
  // 5 therefore becomes empty text and is refused by the next test.
  const std::string type_text = type.is_string() ? type.get<std::string>() : std::string();
  if (type_text != "service_account") {
    return std::unexpected(fmt::format(
        "Expected type \"service_account\", got \"{}\". Make sure this is a GCP service account key.", type_text));
  }
  return {};
}

std::expected<void, std::string> store_service_account_key(std::string_view text) {
  if (auto valid = validate_service_account_key(text); !valid) return valid;
  const auto path = credentials_file_path();
  // The file is written before the configuration names it, so a failed write leaves the settings
  // as they were.
  if (auto written = write_encrypted_credentials(path, text); !written) {
    return std::unexpected(fmt::format("Failed to store credentials: {}", written.error().to_string()));
  }
  auto saved = config::update_config([&](config::ZentrixConfig& config) -> Status {
    config.gcs_credentials_path = path.string();
    return {};
  });
  if (!saved) return std::unexpected(user_message(saved.error()));
  return {};
}

std::expected<void, std::string> import_service_account_key(const std::filesystem::path& source) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing here and is left to the read below.
  if (!std::filesystem::exists(std::filesystem::symlink_status(source, ec))) {
    return std::unexpected(fmt::format("File not found: {}", source.string()));
  }
  auto text = os::read_regular_file(source, kMaxKeyFileSize);
  if (!text) return std::unexpected(fmt::format("Cannot read file: {}", text.error().message));
  // Tested ahead of the JSON parse so that the message speaks of the encoding rather than of a
  // syntax error.
  if (!base::is_valid_utf8(*text)) return std::unexpected(std::string("Cannot read file: the file is not UTF-8 text"));
  return store_service_account_key(*text);
}

std::string credentials_passphrase() {
  return os::env_or(kPassphraseEnv, kDefaultCredentialsPassphrase);
}

// SHA-256 over the fingerprint directly followed by the passphrase; its 32 bytes are the size
// AES-256 takes. A change in either part gives another key, and files written before can no longer
// be decrypted.
CredentialsKey credentials_key_from_fingerprint(std::string_view fingerprint) {
  const std::string material = std::string(fingerprint) + credentials_passphrase();
  CredentialsKey key{};
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key.data());
  return key;
}

// Joins the address, the guid and the OS name with colons, then hashes them. The bytes 02 1a 00 00
// 00 05 and the guid "abc" give "02:1a:00:00:00:05:abc:" plus the OS name, and the result is 64
// hex digits. Order, separators and case are all part of the key of existing files.
std::string fingerprint_of(const std::array<std::uint8_t, 6>& mac, std::string_view guid) {
  std::string mac_text;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) mac_text += ':';
    mac_text += hex(&mac[i], 1);
  }
  const std::string joined = fmt::format("{}:{}:{}", mac_text, guid, os::kOsName);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return hex(digest, sizeof digest);
}

Result<std::string> read_machine_guid() { return os::read_machine_id(); }

// Both parts are required: if either cannot be read its error is passed on, since a fingerprint
// made from one alone would lead to a different key.
Result<std::string> compute_machine_fingerprint() {
  auto mac = os::first_mac_address();
  if (!mac) return fail(mac.error());
  auto guid = read_machine_guid();
  if (!guid) return fail(guid.error());
  return fingerprint_of(*mac, *guid);
}

Result<std::string> machine_fingerprint() {
  static std::mutex mutex;
  static std::optional<std::string> cached;
  {
    std::lock_guard lock(mutex);
    if (cached) return *cached;
  }
  // Computed with the mutex released, so two first callers may both do the work; the first result
  // stored stays. A failure is not cached, and the next call tries again.
  auto computed = compute_machine_fingerprint();
  if (!computed) return computed;
  std::lock_guard lock(mutex);
  if (!cached) cached = *computed;
  return computed;
}

Result<CredentialsKey> derive_credentials_key() {
  auto fingerprint = machine_fingerprint();
  if (!fingerprint) return fail(fingerprint.error());
  return credentials_key_from_fingerprint(*fingerprint);
}

Result<std::string> encrypt_credentials(const CredentialsKey& key, std::string_view text) {
  // One GCM message may not exceed 2^36 - 32 bytes.
  if (text.size() > (std::uint64_t{1} << 36) - 32) return fail(AppError::internal("encrypt failed: text too long"));
  // One buffer holds the whole file: nonce, then ciphertext as long as the text, then tag.
  // decrypt_credentials relies on this layout.
  std::string out(kNonceSize + text.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // The key is the same on every call on one machine, so each message needs a fresh nonce:
  // repeating one under the same key breaks both the secrecy and the integrity of GCM.
  os::secure_random_bytes(std::as_writable_bytes(std::span(out.data(), kNonceSize)));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) != 1) {
    return fail(AppError::internal("cipher init failed: " + openssl_text()));
  }
  int len = 0;
  // GCM adds no padding, so the ciphertext has the length of the text and the final step writes no
  // further bytes. The tag exists only after that step, which is why it is fetched last.
  if (EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &len, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes + kNonceSize + text.size()) != 1) {
    return fail(AppError::internal("encrypt failed: " + openssl_text()));
  }
  return out;
}

Result<std::string> decrypt_credentials(const CredentialsKey& key, std::string_view file_bytes) {
  // Keeps the subtraction below from wrapping around. A file of exactly this size is valid and
  // holds an empty text.
  if (file_bytes.size() < kNonceSize + kTagSize) return fail(AppError::internal("ciphertext too short"));
  const auto* bytes = reinterpret_cast<const unsigned char*>(file_bytes.data());
  const std::size_t n = file_bytes.size() - kNonceSize - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) != 1) {
    return fail(AppError::internal("cipher init failed: " + openssl_text()));
  }
  std::string plain(n, '\0');
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(bytes + kNonceSize + n, kTagSize, tag.begin());
  int len = 0;
  // The tag must be set before the final step, which compares it. Until then `plain` holds
  // unverified bytes, so it is not returned unless every call succeeded.
  const bool ok =
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceSize,
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return fail(AppError::internal(std::string(kUnreadable)));
  if (auto bad = utf8_error(plain)) return fail(AppError::internal("decrypted credentials not UTF-8: " + *bad));
  return plain;
}

Status write_encrypted_credentials(const std::filesystem::path& path, std::string_view text) {
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(AppError::io(ec));
  }
  auto key = derive_credentials_key();
  if (!key) return fail(key.error());
  auto bytes = encrypt_credentials(*key, text);
  if (!bytes) return fail(bytes.error());
  // Reached only once the key and the ciphertext are ready, so a failure in either leaves an
  // existing file untouched. The write asks for owner-only access.
  return os::write_file_atomic(path, *bytes, os::kOwnerOnly);
}

Result<std::string> read_encrypted_credentials(const std::filesystem::path& path) {
  // Whoever could replace this file would choose the cloud project the program obeys.
  auto bytes = os::read_trusted_file(path);
  // A missing file is turned into the system's ENOENT error; other read errors pass through
  // unchanged.
  if (!bytes && bytes.error().kind == ErrorKind::NotFound) {
    return fail(AppError::io(std::error_code(ENOENT, std::system_category())));
  }
  if (!bytes) return fail(bytes.error());
  // Tested before the key is derived, so a cut-off file is reported as such even when the
  // fingerprint cannot be computed.
  if (bytes->size() < kNonceSize + kTagSize) return fail(AppError::internal("ciphertext too short"));
  auto key = derive_credentials_key();
  if (!key) return fail(key.error());
  return decrypt_credentials(*key, *bytes);
}

}  // namespace zentrix::secret
