#include "secret/credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "config/store.h"
#include "support/test_env.h"

namespace zentrix::secret {
namespace {

constexpr std::string_view kKeyText =
    R"({"type":"service_account","project_id":"p1","private_key":"-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\n"})";

constexpr std::string_view kUnreadablePrefix =
    "the cloud key file can't be read on this machine (it was saved on different hardware, or is damaged).";

TEST(CredentialsFile, RoundTripIsFreshEveryWriteAndOwnerOnly) {
  test::TempDir dir;
  const auto path = dir / "nested" / "gcs-credentials.json";
  ASSERT_TRUE(write_encrypted_credentials(path, kKeyText));
  const std::string first = test::read_text(path);
  EXPECT_EQ(first.size(), 12 + kKeyText.size() + 16);
  EXPECT_EQ(first.find("service_account"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_encrypted_credentials(path), std::string(kKeyText));

  // The same text again: another nonce, another file, the same text back.
  ASSERT_TRUE(write_encrypted_credentials(path, kKeyText));
  const std::string second = test::read_text(path);
  EXPECT_NE(first, second);
  EXPECT_EQ(read_encrypted_credentials(path), std::string(kKeyText));

  // A shorter text replaces the file whole.
  ASSERT_TRUE(write_encrypted_credentials(path, "{}"));
  EXPECT_EQ(test::read_text(path).size(), 12u + 2 + 16);
  EXPECT_EQ(read_encrypted_credentials(path), "{}");
}

TEST(CredentialsFile, ShortEmptyAndTamperedFiles) {
  test::TempDir dir;
  test::write_text(dir / "short", std::string(27, 'x'));
  auto too_short = read_encrypted_credentials(dir / "short");
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), AppError::internal("ciphertext too short"));

  ASSERT_TRUE(write_encrypted_credentials(dir / "empty", ""));
  EXPECT_EQ(test::read_text(dir / "empty").size(), 28u);
  EXPECT_EQ(read_encrypted_credentials(dir / "empty"), "");

  ASSERT_TRUE(write_encrypted_credentials(dir / "good", kKeyText));
  const std::string good = test::read_text(dir / "good");
  for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, good.size() / 2, good.size() - 17,
                         good.size() - 1}) {
    SCOPED_TRACE(at);
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    test::write_text(dir / "bad", bad);
    auto read = read_encrypted_credentials(dir / "bad");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::Internal);
    EXPECT_TRUE(read.error().message.starts_with(kUnreadablePrefix)) << read.error().message;
    EXPECT_EQ(test::read_text(dir / "bad"), bad);  // left as it is
  }

  auto missing = read_encrypted_credentials(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

// Whoever could replace the key file would choose the cloud project whose commands and
// settings the program takes: it is read only as root's own file, in a folder of root's,
// never through a link, at each read.
TEST(CredentialsFile, OnlyRootsOwnFileIsRead) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to make files of another user");
  test::TempDir dir;
  ASSERT_TRUE(write_encrypted_credentials(dir / "real" / "gcs-credentials.json", kKeyText));
  const std::string sealed = test::read_text(dir / "real" / "gcs-credentials.json");
  const auto sealed_at = [&](const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    test::write_text(path, sealed);
    return path;
  };
  const auto owned_by_other = [](const std::filesystem::path& path) {
    EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    return path;
  };
  std::filesystem::create_directories(dir / "sticky");
  std::filesystem::permissions(dir / "sticky", std::filesystem::perms(01777));
  std::filesystem::create_symlink(dir / "real" / "gcs-credentials.json", dir / "real" / "link.json");
  const auto in_their_folder = sealed_at(dir / "home-u1" / "gcs-credentials.json");
  owned_by_other(dir / "home-u1");
  const auto open_file = sealed_at(dir / "real" / "open.json");
  std::filesystem::permissions(open_file, std::filesystem::perms(0666));
  const std::filesystem::path refused[] = {
      dir / "real" / "link.json",
      owned_by_other(sealed_at(dir / "real" / "theirs.json")),
      open_file,
      sealed_at(dir / "sticky" / "gcs-credentials.json"),
      in_their_folder,
  };
  for (const auto& path : refused) {
    auto read = read_encrypted_credentials(path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().kind, ErrorKind::PermissionDenied) << path << ": " << read.error().to_string();
  }
  EXPECT_EQ(read_encrypted_credentials(dir / "real" / "gcs-credentials.json"), std::string(kKeyText));
}

TEST(CredentialsFile, OnlyTheSameFingerprintAndPassphraseRead) {
  const std::string guid = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const std::string fp_a = fingerprint_of({0x02, 0xfc, 0, 0, 0, 0x0a}, guid);
  // SHA-256 of "02:fc:00:00:00:0a:3d1219c7c4c5404aaa1f6d2a48adfda4:Linux".
  EXPECT_EQ(fp_a, "5cce7bf56202bdba578d13db02f91e2d48d19139da0ced9b78b06cd91920bc3b");
  // Another adapter listed first, or another machine id.
  const std::string fp_b = fingerprint_of({0x02, 0xfc, 0, 0, 0, 0x0b}, guid);
  const std::string fp_c = fingerprint_of({0x02, 0xfc, 0, 0, 0, 0x0a}, "other");

  auto bytes = encrypt_credentials(credentials_key_from_fingerprint(fp_a), kKeyText);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(decrypt_credentials(credentials_key_from_fingerprint(fp_a), *bytes), std::string(kKeyText));
  for (const auto& other : {fp_b, fp_c}) {
    auto read = decrypt_credentials(credentials_key_from_fingerprint(other), *bytes);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with(kUnreadablePrefix));
  }

  // The passphrase setting is part of the key; the default is the built-in value.
  const auto default_key = credentials_key_from_fingerprint(fp_a);
  {
    test::ScopedEnv env(std::string(kPassphraseEnv), "another passphrase of this installation");
    EXPECT_NE(credentials_key_from_fingerprint(fp_a), default_key);
    EXPECT_FALSE(decrypt_credentials(credentials_key_from_fingerprint(fp_a), *bytes));
  }
  test::ScopedEnv unset(std::string(kPassphraseEnv), std::nullopt);
  EXPECT_EQ(kDefaultCredentialsPassphrase.size(), 56u);
  EXPECT_EQ(credentials_passphrase(), kDefaultCredentialsPassphrase);
  EXPECT_EQ(credentials_key_from_fingerprint(fp_a), default_key);
}

TEST(CredentialsFile, DecryptedTextMustBeUtf8) {
  const auto key = credentials_key_from_fingerprint("fp");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xff", "invalid utf-8 sequence at byte 0"},
      {"ok\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"{}\xed\xa0\x80", "invalid utf-8 sequence at byte 2"},
  };
  for (const auto& [text, where] : cases) {
    auto bytes = encrypt_credentials(key, text);
    ASSERT_TRUE(bytes);
    auto read = decrypt_credentials(key, *bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), AppError::internal("decrypted credentials not UTF-8: " + where));
  }
  EXPECT_EQ(decrypt_credentials(key, *encrypt_credentials(key, "h\xc3\xa9 \xf0\x9f\x94\x91")), "h\xc3\xa9 \xf0\x9f\x94\x91");
}

TEST(ServiceAccountKey, ValidationTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"type":"service_account","project_id":"p"})", ""},
      {R"({"type":"service_account","project_id":null,"extra":1})", ""},
      {"[1,2]", "Credentials must be a JSON object"},
      {R"("text")", "Credentials must be a JSON object"},
      {R"({"type":"service_account"})",
       "This doesn't look like a GCP service account key. Expected fields: type, project_id"},
      {R"({"project_id":"p"})", "This doesn't look like a GCP service account key. Expected fields: type, project_id"},
      {R"({"type":"authorized_user","project_id":"p"})",
       "Expected type \"service_account\", got \"authorized_user\". Make sure this is a GCP service account key."},
      {R"({"type":7,"project_id":"p"})",
       "Expected type \"service_account\", got \"\". Make sure this is a GCP service account key."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = validate_service_account_key(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
  auto broken = validate_service_account_key("{\"type\":");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Invalid JSON: ")) << broken.error();
}

TEST(ServiceAccountKey, RequiredPathFromTheConfiguration) {
  test::TempBaseDir base;
  EXPECT_EQ(credentials_file_path(), base.path() / "gcs-credentials.json");
  const auto none = AppError::gcs_connection("No GCS credentials configured. Set credentials in Settings.");
  EXPECT_EQ(require_credentials_path(config::load_config().value()).error(), none);

  auto cfg = config::load_config();
  ASSERT_TRUE(cfg);
  cfg->gcs_credentials_path = "";
  ASSERT_TRUE(config::write_config(*cfg));
  EXPECT_EQ(require_credentials_path(config::load_config().value()).error(), none);

  cfg->gcs_credentials_path = (base.path() / "key.bin").string();
  ASSERT_TRUE(config::write_config(*cfg));
  EXPECT_EQ(require_credentials_path(config::load_config().value()), (base.path() / "key.bin").string());
}

}  // namespace
}  // namespace zentrix::secret
