/*
 * Checks that write_cloud_record_value changes one field of a hospital document and leaves an
 * audit entry when the write succeeds. The tests judge a call by the stored document, the requests
 * the test cloud recorded and the audit log in the base directory. A bad code or field must be
 * refused before a request goes out.
 */
#include "existing_site/cloud_record.h"

#include <gtest/gtest.h>

#include "tests/firestore/firestore_fixture.h"

namespace zentrix::existing_site {
namespace {

using firestore::CloudTest;
using test::CloudFault;

class CloudRecordWrite : public CloudTest {
 protected:
  // GoogleTest calls just the most derived SetUp, so the base one has to be called here. Two
  // fields are stored so that a test can change one and see the other survive.
  void SetUp() override {
    CloudTest::SetUp();
    cloud.put_document("hospital/H1", {{"name", {{"stringValue", "City Hospital"}}},
                                       {"serverIp", {{"stringValue", "10.0.0.1"}}}});
  }
  std::string audit_text() const {
    const auto path = base.path() / "audit.log";
    // A log that was never created reads as empty text, which lets tests compare "nothing audited"
    // with "".
    return std::filesystem::exists(path) ? test::read_text(path) : std::string();
  }
  std::size_t patches() const {
    return cloud.requests_with_method("PATCH").size();
  }
};

TEST_F(CloudRecordWrite, OneFieldMaskedOthersKeptThenAudited) {
  auto client = connect();
  // The new value comes before the old one in the arguments, while the audit line below shows old
  // before new.
  ASSERT_TRUE(write_cloud_record_value(client, "H1", "serverIp", "10.0.0.7", "10.0.0.1", "sync"));

  const auto fields = cloud.document_fields("hospital/H1").value();
  EXPECT_EQ(fields["serverIp"]["stringValue"], "10.0.0.7");
  EXPECT_EQ(fields["name"]["stringValue"], "City Hospital");
  const auto patch = cloud.requests_to("hospital/H1");
  ASSERT_FALSE(patch.empty());
  // In Firestore, a PATCH without an update mask replaces the whole document, which would lose the
  // name field.
  EXPECT_EQ(patch.back().query_all("updateMask.fieldPaths"), std::vector<std::string>{"serverIp"});

  const std::string audit = audit_text();
  EXPECT_NE(audit.find("\tsync\tfirebase\tserverIp\t\"10.0.0.1\" \u2192 \"10.0.0.7\"\t"), std::string::npos) << audit;
}

TEST_F(CloudRecordWrite, RefusedPatchShowsTheUserMessageAndAuditsNothing) {
  cloud.inject(CloudFault::fail("PATCH", "hospital/H1", 403));
  auto client = connect();
  auto written = write_cloud_record_value(client, "H1", "name", "New Name", "City Hospital", "sync");
  ASSERT_FALSE(written);
  // This is the user text of a Firestore query error, so the caller never sees the raw status 403.
  EXPECT_EQ(written.error(), "Failed to read data from cloud. Try again.");
  EXPECT_EQ(cloud.document_fields("hospital/H1").value()["name"]["stringValue"], "City Hospital");
  EXPECT_EQ(audit_text(), "");
}

TEST_F(CloudRecordWrite, CodeAndFieldAreCheckedBeforeAnythingIsSent) {
  // The first four rows have a field that is not accepted, including two names joined by a comma.
  // The rest have codes that would change the request path, such as a slash, "..", or a question
  // mark.
  const struct {
    const char* code;
    const char* field;
  } cases[] = {
      {"H1", "credentials"},     {"H1", "zentrix.api_key"}, {"H1", "serverIp,name"}, {"H1", ""},
      {"H1/alerts/x", "name"},  {"..", "name"},            {"", "name"},             {"H1?x=1", "name"},
  };
  auto client = connect();
  // Drops whatever connecting has sent, so the empty list below speaks for the refused writes
  // alone.
  cloud.clear_requests();
  for (const auto& c : cases) {
    auto written = write_cloud_record_value(client, c.code, c.field, "v", "", "sync");
    ASSERT_FALSE(written) << c.code << " " << c.field;
    EXPECT_TRUE(written.error().starts_with("Validation failed: ")) << written.error();
  }
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(audit_text(), "");
}

}  // namespace
}  // namespace zentrix::existing_site
