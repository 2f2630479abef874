#pragma once

// A base directory holding the cloud fake's key, Firestore pointed at the fake, and a
// connected client.

#include <gtest/gtest.h>

#include "config/store.h"
#include "firestore/client.h"
#include "support/cloud_fake.h"
#include "support/test_env.h"

namespace zentrix::firestore {

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud.install_key("H1")); }

  FirestoreClient connect() {
    auto client = connect_firestore(config::load_config().value());
    if (!client) {
      ADD_FAILURE() << client.error().to_string();
      std::abort();
    }
    return std::move(*client);
  }

  test::TempBaseDir base;
  test::CloudFake cloud;
  std::unique_ptr<test::CloudFake::Endpoints> env = cloud.endpoints();
};

}  // namespace zentrix::firestore
