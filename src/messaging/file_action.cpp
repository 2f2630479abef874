#include "messaging/file_action.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/record_reader.h"
#include "base/utf8.h"
#include "config/store.h"
#include "messaging/base_dir_file.h"
#include "os/file.h"

namespace zentrix::messaging {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kCertificateExtensions = {"pem", "crt", "cer", "key"};

bool exists(std::string_view path) {
  std::error_code ec;
  return fs::exists(fs::path(std::string(path)), ec);
}

FileActionResult not_found(std::string_view path) { return {false, fmt::format("File not found: {}", path)}; }

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// A .key file must hold a private key, every other one a certificate (PEM or DER): nothing
// else is installed under a certificate's name.
bool parses_as(std::string_view extension, const std::string& data) {
  Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
  if (!bio) return false;
  if (extension == "key") {
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return key != nullptr;
  }
  // It is published as it is: every PEM block must be a certificate (a private key kept in
  // the same file would be published with it), and a DER certificate must be the whole file.
  bool certificates = true;
  int blocks = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &body, &length) != 1) break;
    ++blocks;
    const unsigned char* at = body;
    const std::string_view kind(name);
    X509* cert = kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD ? d2i_X509(nullptr, &at, length) : nullptr;
    if (cert == nullptr) certificates = false;
    X509_free(cert);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(body);
  }
  ERR_clear_error();
  if (blocks > 0) return certificates;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(data.size()));
  const bool whole = cert != nullptr && bytes == reinterpret_cast<const unsigned char*>(data.data()) + data.size();
  X509_free(cert);
  ERR_clear_error();
  return whole;
}

}  // namespace

std::string file_extension(std::string_view file_path) {
  const std::string name = last_component(file_path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  if (!base::is_valid_utf8(extension)) return {};
  return extension;
}

Result<FileActionResult> apply_config_file(std::string_view file_path) {
  if (!exists(file_path)) return not_found(file_path);
  const std::string extension = file_extension(file_path);
  if (extension == "json") {
    auto text = os::read_regular_file(fs::path(std::string(file_path)), kMaxCopiedFileSize);
    if (!text) return fail(text.error());
    // Only checked: a file that is not JSON is not copied.
    if (auto parsed = base::parse_json_doc(*text); !parsed) return fail(AppError::json(parsed.error()));
  } else if (extension != "sql") {
    return FileActionResult{false,
                            fmt::format("Unsupported file extension: .{}. Expected .json or .sql", extension)};
  }
  auto copied = copy_file_to_base_dir(file_path);
  if (!copied) return fail(copied.error());
  return FileActionResult{true, std::move(*copied)};
}

Result<FileActionResult> install_certificate(std::string_view file_path) {
  if (!exists(file_path)) return not_found(file_path);
  const std::string extension = file_extension(file_path);
  if (std::find(kCertificateExtensions.begin(), kCertificateExtensions.end(), extension) ==
      kCertificateExtensions.end()) {
    return FileActionResult{
        false, fmt::format("Unsupported certificate extension: .{}. Expected .pem, .crt, .cer, or .key", extension)};
  }
  const fs::path certs = config::base_dir() / "certs";
  if (auto made = os::create_dirs(certs); !made) return fail(made.error());
  const std::string name = last_component(file_path);
  if (name.empty()) return fail(AppError::validation("Invalid file path"));
  // The file itself, never what a link at its name leads to (a root-only key elsewhere).
  auto data = os::read_regular_file_itself(fs::path(std::string(file_path)), kMaxCertificateFileSize);
  if (!data) return fail(data.error());
  if (!parses_as(extension, *data)) {
    return FileActionResult{false, fmt::format("{} does not hold a {}", name,
                                               extension == "key" ? "private key" : "certificate")};
  }
  const fs::path destination = certs / name;
  // A private key is a secret; certificates are public.
  const std::optional<unsigned> mode = extension == "key" ? std::optional<unsigned>(os::kOwnerOnly) : std::nullopt;
  if (auto written = os::write_file_atomic(destination, *data, mode); !written) return fail(written.error());
  return FileActionResult{true, "Certificate installed to " + destination.string()};
}

}  // namespace zentrix::messaging
