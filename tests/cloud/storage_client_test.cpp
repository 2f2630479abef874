/*
 * Tests listing and downloading from a storage bucket, and the error texts users see, against a
 * fake cloud service. The fixture sets up a base folder, the fake, its endpoints, the bucket
 * variable and a key; client() then goes the full way from configuration to a ready client. Tests
 * put objects into the fake or inject faults for chosen requests, call the client, and compare
 * both the result and the requests the fake recorded.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/storage_client.h"
#include "config/store.h"
#include "releases/manifests.h"
#include "secret/credentials.h"
#include "support/cloud_fake.h"
#include "support/test_env.h"

namespace zentrix::cloud {
namespace {

namespace fs = std::filesystem;

// The same name is given to the fake and to ZENTRIX_RELEASE_BUCKET, so the download_release_*
// calls, which take no bucket, find the objects put here.
constexpr const char* kBucket = "zelv-releases-test";

// The members are built in the order they are declared, and that order matters: the fake exists
// before its endpoints are taken from it, and the key is installed last.
class Bucket : public ::testing::Test {
 protected:
  // Follows the route from the stored configuration through the credentials path to the client,
  // and passes on the error when no path is found.
  Result<StorageClient> client() {
    auto path = secret::require_credentials_path(config::load_config().value());
    if (!path) return fail(path.error());
    return build_gcs_client(*path);
  }
  // Keeps the listing requests, recognised by their prefix query, so downloads and token requests
  // do not disturb the counts.
  std::vector<test::HttpExchange> list_requests() const { return cloud_.requests_to("/o?prefix="); }

  test::TempBaseDir base_;
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_ = cloud_.endpoints();
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kBucket};
  // Exists for its initialiser, which installs the key before the test body runs.
  bool key_ = cloud_.install_key();
};

TEST_F(Bucket, ListingIsFlatFollowsPagesAndSkipsPlaceholders) {
  // A name that ends in a slash is a folder placeholder and must not appear in the listing.
  cloud_.put_object(kBucket, "services/core/", "");
  cloud_.put_object(kBucket, "services/core/core-2.1.0.jar", "jar");
  cloud_.put_object(kBucket, "services/core/old/core-1.0.0.jar", "old jar");
  // Shares the letters but not the slash of the prefix "services/core/", so it must stay out.
  cloud_.put_object(kBucket, "services/corex/latest.json", "{}");
  // One object more than a page of 1000, which forces a second request. Padding to four digits
  // makes name order equal number order, so the last one is "many/1000+x".
  for (int i = 0; i < 1001; ++i) cloud_.put_object(kBucket, fmt::format("many/{:04}+x", i), "x");
  auto c = client();
  ASSERT_TRUE(c) << c.error().to_string();

  auto core = list_bucket_objects(*c, kBucket, "services/core/");
  ASSERT_TRUE(core) << core.error().to_string();
  ASSERT_EQ(core->size(), 2u);
  EXPECT_EQ((*core)[0].name, "services/core/core-2.1.0.jar");
  EXPECT_EQ((*core)[0].md5_hash, test::CloudFake::md5_base64("jar"));
  EXPECT_EQ((*core)[0].size, 3);
  EXPECT_GT((*core)[0].generation, 0);
  EXPECT_EQ((*core)[1].name, "services/core/old/core-1.0.0.jar");
  auto sent = list_requests();
  ASSERT_EQ(sent.size(), 1u);
  // With a delimiter the service would fold "old/" into a group, and the nested jar would be
  // missing from the list.
  EXPECT_FALSE(sent[0].query("delimiter"));
  EXPECT_FALSE(sent[0].query("maxResults"));
  EXPECT_EQ(sent[0].header("Authorization").value_or("").substr(0, 7), "Bearer ");

  // More than one page: the service's own page size, its own tokens.
  cloud_.clear_requests();
  auto many = list_bucket_objects(*c, kBucket, "many/");
  ASSERT_TRUE(many) << many.error().to_string();
  ASSERT_EQ(many->size(), 1001u);
  EXPECT_EQ(many->back().name, "many/1000+x");
  sent = list_requests();
  ASSERT_EQ(sent.size(), 2u);
  // The first request has no token; the second carries the one from the first answer and must
  // repeat the prefix.
  EXPECT_FALSE(sent[0].query("pageToken"));
  EXPECT_TRUE(sent[1].query("pageToken"));
  EXPECT_EQ(sent[1].query("prefix"), "many/");
}

TEST_F(Bucket, PagesAreKeptInTheServicesOrderAndAnEmptyTokenEnds) {
  auto c = client();
  ASSERT_TRUE(c) << c.error().to_string();
  // Composite objects have no MD5; a folder placeholder may come on any page.
  cloud_.inject(test::CloudFault::fail("GET", "pageToken=p%2F2", 200,
                                       R"({"items":[{"name":"z/b","size":"7","generation":"5"},{"name":"z/d/"}],)"
                                       R"("nextPageToken":""})"));
  // The follow-up request carries both the prefix and the token, so it fits this pattern as well
  // as the one for the token, which is registered first. The token "p/2" has to be encoded as
  // p%2F2 in the query.
  cloud_.inject(test::CloudFault::fail("GET", "prefix=z%2F", 200,
                                       R"({"items":[{"name":"z/"},{"name":"z/c","md5Hash":"AAA=","size":"1",)"
                                       R"("generation":"1700000000000001"}],"nextPageToken":"p/2"})"));
  auto objects = list_bucket_objects(*c, kBucket, "z/");
  ASSERT_TRUE(objects) << objects.error().to_string();
  // "z/c" stays before "z/b": pages are joined as they came, not sorted. The missing MD5 reads as
  // empty, the numbers arrive as strings, and the generation needs 64 bits.
  EXPECT_EQ(*objects, (std::vector<BucketObject>{{"z/c", "AAA=", 1, 1700000000000001}, {"z/b", "", 7, 5}}));
  EXPECT_EQ(list_requests().size(), 2u);
}

TEST_F(Bucket, DownloadsIntoMemoryAndIntoFiles) {
  // Unencoded, '#' would end the URL and '?' would start a query, so the service would be asked
  // for another object.
  const std::string name = "templates/nginx/zelv ostrel#1?.conf";  // every character survives the URL
  cloud_.put_object(kBucket, name, "server {}\n");
  // 1572864 bytes are exactly 1.5 times 1048576, which gives the 1.5 MB expected below.
  std::string big(1572864, '\0');
  // As 31 is odd, the pattern runs through all 256 byte values, including zero and line ends, so a
  // transfer that treats the data as text would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  cloud_.put_object(kBucket, "jres/big.tar.gz", big);
  auto c = client();
  ASSERT_TRUE(c) << c.error().to_string();

  auto text = download_release_object(*c, name);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "server {}\n");

  // Neither "new" nor "deeper" exists, so the download has to create the folders above its target.
  const fs::path dest = base_.path() / "new" / "deeper" / "big.tar.gz";
  auto mb = download_release_object_to_file(*c, "jres/big.tar.gz", dest);
  ASSERT_TRUE(mb) << mb.error().to_string();
  EXPECT_EQ(*mb, 1.5);
  EXPECT_EQ(test::read_text(dest), big);

  // An existing file is replaced whole.
  cloud_.put_object(kBucket, "jres/big.tar.gz", "small");
  // Five bytes replace 1.5 MB; if the old file were merely overwritten from the start, its tail
  // would still be there.
  mb = download_object_to_file(*c, kBucket, "jres/big.tar.gz", dest);
  ASSERT_TRUE(mb);
  EXPECT_EQ(test::read_text(dest), "small");
}

TEST_F(Bucket, ALocalFileThatCannotBeWrittenIsNoConnectionError) {
  cloud_.put_object(kBucket, "jars/zelv-pacs/latest/zelv-pacs.jar", std::string(4096, 'j'));
  auto c = client();
  ASSERT_TRUE(c) << c.error().to_string();
  // A folder where the file should go: the write fails here, whoever runs the test.
  const fs::path dest = base_.path() / "jars" / "zelv-pacs_new.jar";
  fs::create_directories(dest / "in-the-way");

  auto mb = download_release_object_to_file(*c, "jars/zelv-pacs/latest/zelv-pacs.jar", dest);
  ASSERT_FALSE(mb);
  EXPECT_EQ(mb.error().kind, ErrorKind::Io);
  EXPECT_TRUE(mb.error().to_string().starts_with("File operation failed: cannot write " + dest.string() + ": "))
      << mb.error().to_string();
  // user_message() must leave a local write error as it is, so the user looks at the disk and not
  // at the network.
  EXPECT_EQ(user_message(mb.error()), mb.error().to_string()) << "not \"Cannot connect to cloud storage\"";
}

TEST_F(Bucket, RefusedRequestsNameTheService) {
  auto c = client();
  ASSERT_TRUE(c) << c.error().to_string();

  // A missing object is said to be missing, on every way of reading one: not a connection
  // failure whose advice is to check the credentials.
  const fs::path dest = base_.path() / "dl" / "none.zip";
  const std::string missing_text = "The file 'jres/none.zip' is not in cloud storage (bucket 'zelv-releases-test').";
  // The ways of reading return different result types, so each entry drops the value and keeps
  // just the status. That lets one loop demand the same kind and text from each.
  const std::pair<const char*, std::function<Status()>> reads[] = {
      {"into memory", [&]() -> Status {
         auto r = download_release_object(*c, "jres/none.zip");
         return r ? Status{} : fail(r.error());
       }},
      {"into a file", [&]() -> Status {
         auto r = download_release_object_to_file(*c, "jres/none.zip", dest);
         return r ? Status{} : fail(r.error());
       }},
      {"streamed", [&] { return stream_object(*c, kBucket, "jres/none.zip", [](std::string_view) { return true; }); }},
  };
  for (const auto& [how, read] : reads) {
    SCOPED_TRACE(how);
    const auto missing = read();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.error().to_string(), missing_text);
    EXPECT_EQ(user_message(missing.error()), missing_text);
  }
  // A refused download must not leave an empty or partial file at the target.
  EXPECT_FALSE(fs::exists(dest));
  // Another refusal is still one of the service.
  cloud_.put_object(kBucket, "jres/some.zip", "zip");
  // The object was stored just above, so the refusal can come from the injected 403 alone and not
  // from a missing file.
  cloud_.inject(test::CloudFault::fail("GET", "jres%2Fsome.zip", 403));
  auto forbidden = download_release_object(*c, "jres/some.zip");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().kind, ErrorKind::GcsConnection);
  EXPECT_TRUE(forbidden.error().message.starts_with("GCS download failed: 403 Forbidden")) << forbidden.error().message;
  EXPECT_TRUE(forbidden.error().to_string().starts_with("Failed to connect to GCS: GCS download failed: "));

  // A 404 on a listing concerns the bucket, as no object was named, and therefore gets its own
  // message.
  cloud_.inject(test::CloudFault::fail("GET", "/o?prefix=", 404));
  auto gone = list_bucket_objects(*c, kBucket, "jres/");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(user_message(gone.error()), "The cloud storage bucket 'zelv-releases-test' does not exist.");

  cloud_.inject(test::CloudFault::fail("GET", "/o?prefix=", 403));
  auto list = list_bucket_objects(*c, kBucket, "jres/");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, ErrorKind::GcsConnection);
  EXPECT_TRUE(list.error().message.starts_with("GCS list failed: ")) << list.error().message;

  // A success status with a body that is not JSON still counts as a failed listing and must not
  // pass for an empty bucket.
  cloud_.inject(test::CloudFault::fail("GET", "/o?prefix=", 200, "<html>"));
  list = list_bucket_objects(*c, kBucket, "jres/");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message.starts_with("GCS list failed: "));
}

// The access token is fetched while the client is built, so these failures appear in
// build_gcs_client() before any bucket is touched. Refused grants, and a 200 answer without a
// token, are blamed on the credentials; a 503 gets the general configuration message.
TEST_F(Bucket, ClientFailuresTable) {
  const std::string rejected_prefix = "Google rejected the service-account credentials while obtaining an access token (";
  struct Case {
    const char* what;
    int status;
    const char* body;
    std::string starts_with;
    const char* contains;
  };
  const Case cases[] = {
      {"invalid_grant", 400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})",
       rejected_prefix, "invalid_grant"},
      {"unauthorized_client", 401, R"({"error":"unauthorized_client"})", rejected_prefix,
       "). Likely causes: (1) the GCS service-account key is invalid, expired, or revoked — re-download it"},
      {"no token in the answer", 200, R"({"token_type":"Bearer"})", rejected_prefix, "access_token"},
      {"other", 503, R"({"error":"backend"})", "Failed to configure GCS client: ", "backend"},
  };
  auto path = secret::require_credentials_path(config::load_config().value());
  ASSERT_TRUE(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the fault of the previous case, so that it cannot answer in place of the new one.
    cloud_.clear_faults();
    cloud_.inject(test::CloudFault::fail("POST", "/token", c.status, c.body));
    auto client = build_gcs_client(*path);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ErrorKind::GcsConnection);
    EXPECT_TRUE(client.error().message.starts_with(c.starts_with)) << client.error().message;
    EXPECT_NE(client.error().message.find(c.contains), std::string::npos) << client.error().message;
  }
  cloud_.clear_faults();

  // A key file from another machine does not decrypt here.
  {
    // The passphrase takes part in decrypting the key file, so changing it makes the same file
    // unreadable. The expected text is built from the error of a direct read, which ties the
    // wrapper to its cause without fixing the wording.
    test::ScopedEnv other("ZENTRIX_CREDENTIALS_PASSPHRASE", "another machine");
    auto client = build_gcs_client(*path);
    ASSERT_FALSE(client);
    auto direct = secret::read_encrypted_credentials(*path);
    ASSERT_FALSE(direct);
    EXPECT_EQ(client.error().message, "Failed to load credentials: " + direct.error().to_string());
  }

  // The JSON lacks its closing brace. The key is installed normally, and the failure comes from
  // its content.
  ASSERT_TRUE(cloud_.install_key("H1", std::string("{\"type\": \"service_account\"")));
  auto client = build_gcs_client(*path);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().message.starts_with("Failed to load credentials: ")) << client.error().message;
}

TEST_F(Bucket, InfraManifestComesFromTheReleaseBucket) {
  auto c = client();
  ASSERT_TRUE(c) << c.error().to_string();
  cloud_.put_object(kBucket, "infra/infra-manifest.json",
                    R"({"nginx":{"version":"1.27","platforms":{"linux-x64":{"file":"nginx.tar.gz"}}}})");
  auto m = releases::fetch_infra_manifest(*c);
  ASSERT_TRUE(m) << m.error().to_string();
  // The manifest names the file relative to its own folder, so "nginx.tar.gz" becomes
  // "infra/nginx.tar.gz" in the bucket.
  EXPECT_EQ(releases::find_infra_artifact(*m, "nginx")->object_path, "infra/nginx.tar.gz");

  // An empty array is valid JSON but not the object a manifest has to be, so it is a validation
  // error and not an empty manifest.
  cloud_.put_object(kBucket, "infra/infra-manifest.json", "[]");
  m = releases::fetch_infra_manifest(*c);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::Validation);
  EXPECT_TRUE(m.error().message.starts_with("infra manifest parse error: ")) << m.error().message;

  cloud_.put_object(kBucket, "other", "");
  // The client is the one built earlier, so the bucket name must be read from the variable on each
  // fetch and not be kept in the client.
  test::ScopedEnv elsewhere("ZENTRIX_RELEASE_BUCKET", "empty-bucket");
  m = releases::fetch_infra_manifest(*c);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(m.error().to_string(), "The file 'infra/infra-manifest.json' is not in cloud storage (bucket 'empty-bucket').");
}

}  // namespace
}  // namespace zentrix::cloud
