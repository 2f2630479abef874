// The cloud fake's Cloud Storage side, as later clients will use it.

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "cloud/token_source.h"
#include "support/cloud_fake.h"

namespace zentrix::test {
namespace {

// Signs in with the fake's own service account key before each test, so requests carry a token the
// fake issued until a test overwrites it.
class FakeStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto creds = cloud::parse_google_credentials(cloud.service_account_key());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // token.
    ASSERT_TRUE(creds) << creds.error();
    auto source = cloud::TokenSource::create(*creds, "https://www.googleapis.com/auth/devstorage.read_write");
    ASSERT_TRUE(source) << source.error();
    auto t = source->token();
    ASSERT_TRUE(t) << t.error();
    token = *t;
  }

  // Sends one request with the current token. A transport failure is recorded without ending the
  // test, and the caller gets a default response, so its own status or body checks still run.
  net::HttpResponse call(std::string method, const std::string& target, std::string body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = cloud.base_url() + target;
    req.bearer_token = token;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto res = net::http_request(req);
    EXPECT_TRUE(res) << res.error().to_string();
    return res ? *res : net::HttpResponse{};
  }

  CloudFake cloud;
  std::string token;
};

TEST_F(FakeStorage, UploadDownloadAndMetadata) {
  // The object name travels percent-encoded in the query: jars%2Fa.jar is stored as jars/a.jar.
  // The size comes back as a JSON string, "7" for the seven bytes of JARDATA.
  auto media = call("POST", "/upload/storage/v1/b/rel/o?uploadType=media&name=jars%2Fa.jar", "JARDATA",
                    {{"Content-Type", "application/java-archive"}});
  ASSERT_EQ(media.status, 200) << media.body;
  auto meta = nlohmann::json::parse(media.body);
  EXPECT_EQ(meta["name"], "jars/a.jar");
  EXPECT_EQ(meta["size"], "7");
  EXPECT_EQ(meta["md5Hash"], CloudFake::md5_base64("JARDATA"));
  EXPECT_EQ(meta["contentType"], "application/java-archive");

  // The second part's data holds a CRLF of its own, which must survive. The CRLF before the
  // closing --b1-- belongs to the delimiter, so ten bytes are stored.
  const std::string multipart =
      "--b1\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
      R"({"name":"backups/H1/db.zip","contentType":"application/zip"})"
      "\r\n--b1\r\nContent-Type: application/zip\r\n\r\nZIP\r\nBYTES\r\n--b1--\r\n";
  auto mp = call("POST", "/upload/storage/v1/b/bak/o?uploadType=multipart", multipart,
                 {{"Content-Type", "multipart/related; boundary=b1"}});
  ASSERT_EQ(mp.status, 200) << mp.body;
  EXPECT_EQ(cloud.object_data("bak", "backups/H1/db.zip"), "ZIP\r\nBYTES");
  EXPECT_EQ(cloud.object_content_type("bak", "backups/H1/db.zip"), "application/zip");

  auto download = call("GET", "/storage/v1/b/rel/o/jars%2Fa.jar?alt=media");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "JARDATA");
  auto metadata = call("GET", "/storage/v1/b/rel/o/jars%2Fa.jar");
  EXPECT_EQ(nlohmann::json::parse(metadata.body)["md5Hash"], CloudFake::md5_base64("JARDATA"));

  auto missing = call("GET", "/storage/v1/b/rel/o/none?alt=media");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body)["error"]["errors"][0]["reason"], "notFound");

  EXPECT_EQ(call("DELETE", "/storage/v1/b/rel/o/jars%2Fa.jar").status, 204);
  EXPECT_FALSE(cloud.object_data("rel", "jars/a.jar"));

  // call() reads the member for each request, so this affects just the one below.
  token = "forged";
  EXPECT_EQ(call("GET", "/storage/v1/b/rel/o").status, 401);
}

TEST_F(FakeStorage, ListingPagesPrefixesAndDelimiters) {
  // Each object's content is its own name. Four names start with a/, so pages of two end after the
  // second, which must carry no nextPageToken.
  for (const char* name : {"a/1", "a/2", "a/3", "a/sub/4", "b/5"}) cloud.put_object("bkt", name, name);
  std::vector<std::string> names;
  std::string target = "/storage/v1/b/bkt/o?prefix=a%2F&maxResults=2";
  int pages = 0;
  for (;;) {
    auto page = nlohmann::json::parse(call("GET", target).body);
    ++pages;
    for (const auto& item : page.value("items", nlohmann::json::array())) names.push_back(item["name"]);
    if (!page.contains("nextPageToken")) break;
    // The token is opaque and may hold characters with a meaning in a query, hence the encoding.
    target = "/storage/v1/b/bkt/o?prefix=a%2F&maxResults=2&pageToken=" +
             base::percent_encode(page["nextPageToken"].get<std::string>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a/1", "a/2", "a/3", "a/sub/4"}));
  EXPECT_EQ(pages, 2);

  // With the delimiter, a/sub/4 folds into the prefix a/sub/, which leaves a/1, a/2 and a/3 as
  // items.
  auto shallow = nlohmann::json::parse(call("GET", "/storage/v1/b/bkt/o?prefix=a%2F&delimiter=%2F").body);
  EXPECT_EQ(shallow["prefixes"], nlohmann::json::array({"a/sub/"}));
  EXPECT_EQ(shallow["items"].size(), 3u);
  // An empty listing leaves the items key out, which is why the loop above reads it with a
  // default.
  auto empty = nlohmann::json::parse(call("GET", "/storage/v1/b/other/o").body);
  EXPECT_FALSE(empty.contains("items"));
}

}  // namespace
}  // namespace zentrix::test
