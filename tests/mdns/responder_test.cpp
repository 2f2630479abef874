// The advertisement with the real responder, queried from a neighbour on a veth link in
// the test's own network namespaces.

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <functional>
#include <set>
#include <thread>

#include "base/log.h"
#include "mdns/local_names.h"
#include "mdns/mdns.h"
#include "support/mdns_peer.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::mdns {
namespace {

using namespace std::chrono_literals;
using test::DnsRecord;
using test::MdnsNeighbour;

// The instance name h1.zelv is a single DNS label that contains a dot. The backslash marks that
// dot as part of the label and not as a separator.
constexpr const char* kH1Instance = "h1\\.zelv._http._tcp.local";

// The records of the responses that reach `fd`, asking again every second until `done`
// holds or ten seconds passed (probing and announcing take about two).
std::vector<DnsRecord> ask_until(MdnsNeighbour& peer, int fd, const std::string& query,
                                 const std::function<bool(const std::vector<DnsRecord>&)>& done,
                                 std::vector<MdnsNeighbour::Received>* raw = nullptr) {
  std::vector<DnsRecord> seen;
  // The condition is tested before each round, so the function returns as soon as one full round
  // has satisfied it, and at once if it holds for an empty list. Running out of rounds is no error
  // here; callers check what they got.
  for (int round = 0; round < 10 && !done(seen); ++round) {
    // With an empty query the round only listens, which is how unasked messages such as goodbyes
    // are observed.
    if (!query.empty()) EXPECT_TRUE(peer.send_multicast(fd, query));
    for (auto& got : peer.receive(fd, 1000ms)) {
      // Questions reach the same socket as responses, among them the probes of a responder;
      // counting their records would mistake a claim for an answer.
      if (!got.message.response) continue;
      seen.insert(seen.end(), got.message.records.begin(), got.message.records.end());
      // The message is moved away only after its records were copied into seen.
      if (raw != nullptr) raw->push_back(std::move(got));
    }
  }
  return seen;
}

// Gives the first match or null. A lifetime, when passed, must match exactly: 0 picks goodbyes and
// 4500 leaves them out. The pointer leads into the caller's vector and lasts only as long as that
// stays unchanged.
const DnsRecord* find(const std::vector<DnsRecord>& records, const std::string& name, std::uint16_t type,
                      std::optional<std::uint32_t> ttl = std::nullopt) {
  for (const auto& r : records) {
    if (r.name == name && r.type == type && (!ttl || r.ttl == *ttl)) return &r;
  }
  return nullptr;
}

class RealResponder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the neighbour is built, so its link and addresses are not set up outside the
    // test's own namespace.
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    peer_ = std::make_unique<MdnsNeighbour>();
    ASSERT_EQ(peer_->error(), "");
  }

  std::unique_ptr<MdnsNeighbour> peer_;
  // Both probes aim at the neighbour's end of the link, so the LAN address found is this side's
  // 192.0.2.1. They are members and therefore in force before SetUp and the test body run.
  test::ScopedEnv probe1_{"ZENTRIX_LAN_PROBE_1", "192.0.2.2"};
  test::ScopedEnv probe2_{"ZENTRIX_LAN_PROBE_2", "192.0.2.2"};
};

TEST_F(RealResponder, AnswersBrowsersAndLegacyQueriersWithTheAdvertisedRecords) {
  MdnsHandle handle;
  auto status = start_mdns(handle, "H1");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->advertised_ip, "192.0.2.1");

  const int mdns_fd = peer_->open_socket(5353);
  ASSERT_GE(mdns_fd, 0);
  // The three kinds of record may come in separate messages, so the wait goes on until a pointer,
  // a service and an address record have all been seen.
  const auto records = ask_until(*peer_, mdns_fd, test::dns_query(0, "_http._tcp.local", test::kDnsTypePtr),
                                 [](const auto& seen) {
                                   return find(seen, "_http._tcp.local", test::kDnsTypePtr) &&
                                          find(seen, kH1Instance, test::kDnsTypeSrv) &&
                                          find(seen, "h1.zelv.local", test::kDnsTypeA);
                                 });
  const DnsRecord* ptr = find(records, "_http._tcp.local", test::kDnsTypePtr);
  ASSERT_NE(ptr, nullptr);
  EXPECT_EQ(ptr->value, kH1Instance);
  EXPECT_EQ(ptr->ttl, 4500u);
  const DnsRecord* srv = find(records, kH1Instance, test::kDnsTypeSrv);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->value, "h1.zelv.local");
  EXPECT_EQ(srv->port, 80);
  // Only the address record has the short lifetime of 120 seconds; the service and pointer records
  // carry 4500.
  EXPECT_EQ(srv->ttl, 4500u);
  const DnsRecord* a = find(records, "h1.zelv.local", test::kDnsTypeA);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->value, "192.0.2.1");
  EXPECT_EQ(a->ttl, 120u);
  // The wait above does not ask for a text record, so its lifetime is checked only if one came
  // along.
  if (const DnsRecord* txt = find(records, kH1Instance, test::kDnsTypeTxt)) EXPECT_EQ(txt->ttl, 4500u);
  // Nothing of the responder's own: no host name, no reverse address.
  for (const auto& r : records) {
    EXPECT_TRUE(r.name == "h1.zelv.local" || r.name.ends_with("_tcp.local") || r.name == "_services._dns-sd._udp.local")
        << r.name;
  }

  // A legacy unicast querier gets its answer at its own port, with its id and the short TTL.
  const int legacy_fd = peer_->open_socket(0);
  ASSERT_GE(legacy_fd, 0);
  std::vector<MdnsNeighbour::Received> replies;
  ask_until(*peer_, legacy_fd, test::dns_query(0x4242, "h1.zelv.local", test::kDnsTypeA),
            [](const auto& seen) { return find(seen, "h1.zelv.local", test::kDnsTypeA) != nullptr; }, &replies);
  ASSERT_FALSE(replies.empty());
  // A multicast answer has no need of the id, but a simple resolver matches its reply by it, so
  // the value sent must come back.
  EXPECT_EQ(replies.front().message.id, 0x4242);
  EXPECT_EQ(replies.front().from_port, 5353);
  const DnsRecord* legacy_a = find(replies.front().message.records, "h1.zelv.local", test::kDnsTypeA);
  ASSERT_NE(legacy_a, nullptr);
  EXPECT_EQ(legacy_a->value, "192.0.2.1");
  // The record is the same one advertised with 120 seconds; multicast DNS tells responders to cap
  // lifetimes at 10 seconds for such queriers, which do not hear later goodbyes.
  EXPECT_EQ(legacy_a->ttl, 10u);
}

TEST_F(RealResponder, AnotherCodeSaysGoodbyeForTheOldNameAndOnlyTheNewIsAnswered) {
  MdnsHandle handle;
  ASSERT_TRUE(start_mdns(handle, "h1"));
  const int fd = peer_->open_socket(5353);
  ASSERT_GE(fd, 0);
  // Waits until h1 is really answered before it is replaced, since a service still probing would
  // have nothing to say goodbye for.
  ask_until(*peer_, fd, test::dns_query(0, "h1.zelv.local", test::kDnsTypeA),
            [](const auto& seen) { return find(seen, "h1.zelv.local", test::kDnsTypeA) != nullptr; });

  auto second = start_mdns(handle, "h2");
  ASSERT_TRUE(second) << second.error();
  // Listens without asking, so the goodbye with lifetime 0 and the announcement of h2 must both
  // come unprompted.
  const auto after = ask_until(*peer_, fd, "", [](const auto& seen) {
    return find(seen, "_http._tcp.local", test::kDnsTypePtr, 0u) != nullptr &&
           find(seen, "h2.zelv.local", test::kDnsTypeA) != nullptr;
  });
  const DnsRecord* goodbye = find(after, "_http._tcp.local", test::kDnsTypePtr, 0u);
  ASSERT_NE(goodbye, nullptr) << "no goodbye for the old service";
  EXPECT_EQ(goodbye->value, kH1Instance);

  const auto answers = ask_until(*peer_, fd, test::dns_query(0, "_http._tcp.local", test::kDnsTypePtr),
                                 [](const auto& seen) { return find(seen, "_http._tcp.local", test::kDnsTypePtr, 4500u); });
  bool saw_new = false;
  for (const auto& r : answers) {
    // Goodbyes for h1 can still be among the answers and are skipped; every live pointer must name
    // h2.
    if (r.type != test::kDnsTypePtr || r.name != "_http._tcp.local" || r.ttl == 0) continue;
    EXPECT_EQ(r.value, "h2\\.zelv._http._tcp.local");
    saw_new = true;
  }
  // Without this the loop would also pass when no live pointer arrived.
  EXPECT_TRUE(saw_new);
  EXPECT_EQ(mdns_status(handle).hostname, "h2.zelv.local");
}

TEST_F(RealResponder, OverlappingStartsLeaveOneAnsweredInstanceThatTheStatusNames) {
  MdnsHandle handle;
  std::thread other([&] { (void)start_mdns(handle, "a1"); });
  (void)start_mdns(handle, "b2");
  other.join();
  const auto status = mdns_status(handle);
  // Stops the test here if nothing runs, because the next line reads through the optional host
  // name.
  ASSERT_TRUE(status.running);
  // Which start comes last is not fixed, so the expected label is taken from the status:
  // "a1.zelv.local" gives "a1", and both codes are two characters long.
  const std::string label = status.hostname->substr(0, 2);

  const int fd = peer_->open_socket(5353);
  ASSERT_GE(fd, 0);
  const auto answers = ask_until(*peer_, fd, test::dns_query(0, "_http._tcp.local", test::kDnsTypePtr),
                                 [](const auto& seen) { return find(seen, "_http._tcp.local", test::kDnsTypePtr, 4500u); });
  std::set<std::string> live;
  for (const auto& r : answers) {
    if (r.type == test::kDnsTypePtr && r.name == "_http._tcp.local" && r.ttl != 0) live.insert(r.value);
  }
  // A set folds repeated answers into one, and the exact comparison fails if the losing start's
  // service is still answered as well.
  EXPECT_EQ(live, std::set<std::string>{label + "\\.zelv._http._tcp.local"});
}

TEST_F(RealResponder, ANewLanAddressIsReAdvertisedWithinATick) {
  auto logger = log::get("mdns");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::info);

  MdnsOptions options;
  // Shortens the period so the change is picked up within the ten seconds the loop below allows,
  // 100 rounds of 100 ms.
  options.follow_period = 200ms;
  MdnsHandle handle(options);
  ASSERT_TRUE(start_mdns(handle, "h1"));
  ASSERT_TRUE(peer_->change_our_address("192.0.2.1", "192.0.2.3")) << peer_->error();
  for (int i = 0; i < 100 && mdns_status(handle).advertised_ip != "192.0.2.3"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mdns_status(handle).advertised_ip, "192.0.2.3");

  const int fd = peer_->open_socket(5353);
  ASSERT_GE(fd, 0);
  // Asks for the new value and not just for the name, because an answer with the old address would
  // also match h1.zelv.local.
  const auto answers = ask_until(*peer_, fd, test::dns_query(0, "h1.zelv.local", test::kDnsTypeA), [](const auto& seen) {
    for (const auto& r : seen) {
      if (r.type == test::kDnsTypeA && r.value == "192.0.2.3" && r.ttl != 0) return true;
    }
    return false;
  });
  EXPECT_NE(find(answers, "h1.zelv.local", test::kDnsTypeA, 120u), nullptr);

  std::vector<std::string> lines;
  for (const auto& m : sink->last_raw()) lines.emplace_back(m.payload.data(), m.payload.size());
  std::erase(logger->sinks(), sink);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "mdns: re-advertised h1.zelv.local on new LAN IP 192.0.2.3 (was 192.0.2.1)"),
            lines.end());
}

TEST(LanAddress, OnlyLoopbackGivesNoAddressAndNoAdvertisement) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::ScopedEnv probe1("ZENTRIX_LAN_PROBE_1", "192.0.2.2");
  // The second probe does find a local address, but a loopback one, which is of no use to other
  // machines and must not be taken.
  test::ScopedEnv probe2("ZENTRIX_LAN_PROBE_2", "127.0.0.1");
  EXPECT_EQ(detect_lan_ip(), std::nullopt);
  MdnsHandle handle;
  auto status = start_mdns(handle, "h1");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Could not determine the server's LAN IP.");
  EXPECT_FALSE(mdns_status(handle).running);
}

}  // namespace
}  // namespace zentrix::mdns
