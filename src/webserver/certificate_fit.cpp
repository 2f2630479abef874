/*
 * Parses a PEM certificate with OpenSSL and collects findings as sentences ready for a log line.
 * An unreadable certificate ends the check with that one finding, since the later checks need the
 * parsed object. After that, dates, address and key are judged independently, so one call can
 * return several findings.
 */
#include "webserver/certificate_fit.h"

#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "os/file.h"

namespace zentrix::webserver {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// tm counts years from 1900 and months from 0: 125, 2, 9 becomes 2025-03-09.
std::string day_of(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

std::vector<std::string> certificate_problems(const std::filesystem::path& cert, const std::filesystem::path& key,
                                              std::string_view server_ip, base::SysTime now) {
  auto text = os::read_file(cert);
  if (!text) return {fmt::format("the certificate cannot be read: {}", text.error().message)};
  // The BIO reads text's buffer without copying it, so text must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  std::unique_ptr<X509, X509Free> x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!x509) return {"the certificate cannot be read: it is not a PEM certificate"};

  std::vector<std::string> problems;
  std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  const ASN1_TIME* not_after = X509_get0_notAfter(x509.get());
  const ASN1_TIME* not_before = X509_get0_notBefore(x509.get());
  // X509_cmp_time returns 0 on error, so a date it cannot interpret counts as a problem in both
  // comparisons.
  if (X509_cmp_time(not_after, &at) <= 0) {
    problems.push_back(fmt::format("the certificate expired on {}", day_of(not_after)));
  } else if (X509_cmp_time(not_before, &at) >= 0) {
    problems.push_back(fmt::format("the certificate is not valid before {}", day_of(not_before)));
  }
  // The copy supplies the terminating null that a string_view does not promise. A malformed
  // address also gives a result other than 1 and is reported.
  if (!server_ip.empty() && X509_check_ip_asc(x509.get(), std::string(server_ip).c_str(), 0) != 1) {
    problems.push_back(fmt::format("the certificate does not name the server address {}", server_ip));
  }
  // A key file that cannot be read adds no finding; one that reads but does not parse counts as a
  // mismatch.
  if (auto key_text = os::read_file(key)) {
    std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
    std::unique_ptr<EVP_PKEY, KeyFree> pkey(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)
                                                    : nullptr);
    if (!pkey || X509_check_private_key(x509.get(), pkey.get()) != 1) {
      problems.emplace_back("the key beside the certificate is not its own");
    }
  }
  // A failed key parse or match leaves entries in this thread's OpenSSL error queue, where later
  // calls could mistake them for their own.
  ERR_clear_error();
  return problems;
}

}  // namespace zentrix::webserver
