#pragma once

// The service-account key at rest: `gcs-credentials.json` holds nonce (12 bytes),
// AES-256-GCM ciphertext and tag (16 bytes) of the key's text, under a key derived
// from this machine's fingerprint, so that a copied file is useless elsewhere.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/app_error.h"

namespace zentrix::secret {

// The passphrase mixed into the key derivation. ZENTRIX_CREDENTIALS_PASSPHRASE
// replaces it; files written under one value can only be read under the same one.
inline constexpr std::string_view kDefaultCredentialsPassphrase =
    "zelv-zentrix/cloud-key/aes-256-gcm/bound-to-this-machine";
inline constexpr std::string_view kPassphraseEnv = "ZENTRIX_CREDENTIALS_PASSPHRASE";

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using CredentialsKey = std::array<std::uint8_t, 32>;

[[nodiscard]] std::filesystem::path credentials_file_path();
// The configured key file; GcsConnection when none is configured.
[[nodiscard]] Result<std::string> require_credentials_path(const config::ZentrixConfig& config);

// Checks that a pasted or imported text looks like a service-account key; the error
// is the text the GUI shows.
[[nodiscard]] std::expected<void, std::string> validate_service_account_key(std::string_view text);

// Stores a pasted key: validated, written encrypted to credentials_file_path() and named
// by the configuration's gcs_credentials_path. The error is the text the GUI shows; a
// configuration that cannot be saved leaves the new key file in place.
[[nodiscard]] std::expected<void, std::string> store_service_account_key(std::string_view text);
// The same with the text of a file a person picked. Only a regular file of at most
// kMaxKeyFileSize bytes is read: a FIFO or a device there must not hang the GUI, nor a
// huge file fill its memory. The source stays as it is.
inline constexpr std::size_t kMaxKeyFileSize = std::size_t{1} << 20;
[[nodiscard]] std::expected<void, std::string> import_service_account_key(const std::filesystem::path& source);
// Replaces `path` whole (atomically, owner-only) with the encrypted text.
[[nodiscard]] Status write_encrypted_credentials(const std::filesystem::path& path, std::string_view text);
[[nodiscard]] Result<std::string> read_encrypted_credentials(const std::filesystem::path& path);

// The file's bytes for a text, and back, under a given key.
[[nodiscard]] Result<std::string> encrypt_credentials(const CredentialsKey& key, std::string_view text);
[[nodiscard]] Result<std::string> decrypt_credentials(const CredentialsKey& key, std::string_view file_bytes);

// The fingerprint, computed once per process (a failure is not kept).
[[nodiscard]] Result<std::string> machine_fingerprint();
[[nodiscard]] Result<std::string> compute_machine_fingerprint();
[[nodiscard]] Result<std::string> read_machine_guid();
// SHA-256 hex of "{mac}:{guid}:{os}", the MAC as six lower-case hex bytes joined by ':'.
[[nodiscard]] std::string fingerprint_of(const std::array<std::uint8_t, 6>& mac, std::string_view guid);

[[nodiscard]] Result<CredentialsKey> derive_credentials_key();
// SHA-256 over the fingerprint text followed by the passphrase in force.
[[nodiscard]] CredentialsKey credentials_key_from_fingerprint(std::string_view fingerprint);
[[nodiscard]] std::string credentials_passphrase();

}  // namespace zentrix::secret
