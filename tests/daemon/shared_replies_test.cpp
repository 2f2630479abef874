// Requests that share one run of a route's handler.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/shared_replies.h"

namespace zentrix::daemon {
namespace {

// For a request that leads: it makes the reply itself, so finish() must not deliver to it as well.
SharedReplies::Deliver never_called() {
  return [](const ApiResponse& reply) { ADD_FAILURE() << "a leader got a delivery: " << reply.body; };
}

TEST(SharedReplies, RequestsDuringARunGetItsReplyErrorsIncludedAndNothingIsKeptAfterIt) {
  SharedReplies shared;
  std::vector<std::string> delivered;
  // `who` is captured by copy because the parameter is gone by the time the delivery runs;
  // `delivered` is shared by reference.
  auto record = [&](std::string who) {
    return [&delivered, who](const ApiResponse& reply) {
      delivered.push_back(who + " " + std::to_string(reply.status) + " " + reply.body);
    };
  };

  // True means the caller leads and must call finish() for this key; false means its callback is
  // kept until then.
  ASSERT_TRUE(shared.join("api_services?", never_called()));
  EXPECT_FALSE(shared.join("api_services?", record("b")));
  EXPECT_FALSE(shared.join("api_services?", record("c")));
  // Another route, or the same with another query, is a run of its own.
  ASSERT_TRUE(shared.join("api_system?", never_called()));
  ASSERT_TRUE(shared.join("api_services?all=1", never_called()));
  EXPECT_TRUE(delivered.empty());

  shared.finish("api_services?", internal_error("Docker is not running"));
  EXPECT_EQ(delivered, (std::vector<std::string>{"b 500 Docker is not running", "c 500 Docker is not running"}));

  // The run has ended: the next request makes a new reply rather than getting the last one.
  delivered.clear();
  ASSERT_TRUE(shared.join("api_services?", never_called()));
  EXPECT_FALSE(shared.join("api_services?", record("d")));
  shared.finish("api_services?", json_reply(base::Json::array()));
  shared.finish("api_system?", json_reply(base::Json::object()));
  // Nobody waits on this run or the api_system one, so finishing them adds nothing to `delivered`.
  shared.finish("api_services?all=1", json_reply(base::Json::object()));
  EXPECT_EQ(delivered, (std::vector<std::string>{"d 200 []"}));
}

TEST(SharedReplies, JoinsFromManyThreadsAllGetTheOneReply) {
  SharedReplies shared;
  ASSERT_TRUE(shared.join("api_health?", never_called()));
  std::atomic<int> joined{0};
  // Atomic, like `joined`, so the counts do not depend on which thread makes a delivery.
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      const bool leads = shared.join("api_health?", [&](const ApiResponse& reply) {
        // Only the exact reply is counted, so a wrong one shows up as a total below 16.
        if (reply.status == 200 && reply.body == R"({"status":"ok"})") ++delivered;
      });
      EXPECT_FALSE(leads);
      ++joined;
    });
  }
  // All joins must be in before finish(): a thread that came later would find no run and lead one
  // of its own.
  for (auto& t : threads) t.join();
  ASSERT_EQ(joined, 16);
  shared.finish("api_health?", json_reply(base::Json{{"status", "ok"}}));
  EXPECT_EQ(delivered, 16);
}

}  // namespace
}  // namespace zentrix::daemon
