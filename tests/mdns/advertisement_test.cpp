// The advertisement's bookkeeping with a responder that records what it is asked.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "mdns/mdns.h"

namespace zentrix::mdns {
namespace {

using namespace std::chrono_literals;

// What every responder of one test was asked, in order.
struct Journal {
  // Every method here takes this lock, because the starter threads of one test and the handle's
  // own re-registering can reach the journal while the test reads it.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::optional<std::string> fail_create;
  std::optional<std::string> fail_register;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  void set_fail_register(std::optional<std::string> v) {
    std::lock_guard lock(mutex);
    fail_register = std::move(v);
  }
  std::optional<std::string> register_failure() {
    std::lock_guard lock(mutex);
    return fail_register;
  }
  // Returns a copy, so a test can walk the calls without holding the lock while further ones
  // arrive.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class RecordingResponder final : public Responder {
 public:
  explicit RecordingResponder(Journal& journal) : journal_(journal) {}
  // Writes the journal entry before looking for a planned failure, so a refused registration is
  // recorded too. The entry ends with the two lifetimes, as in 120/4500.
  TextResult<std::string> register_service(const ServiceRecord& r) override {
    journal_.add("register " + r.instance + " " + r.host + " " + r.address + " " + std::to_string(r.port) + " " +
                 std::to_string(r.host_ttl) + "/" + std::to_string(r.other_ttl));
    if (auto why = journal_.register_failure()) return std::unexpected(*why);
    return full_service_name(r);
  }
  TextResult<void> withdraw(const std::string& full_name) override {
    journal_.add("withdraw " + full_name);
    return {};
  }
  // Records just the first shutdown of this responder, so the number of shutdown entries equals
  // the number of responders shut down, even if one is told twice.
  void shutdown() override {
    if (!down_) journal_.add("shutdown");
    down_ = true;
  }

 private:
  // Held by reference, so the journal has to outlive every responder that writes to it.
  Journal& journal_;
  bool down_ = false;
};

struct Fixture {
  Journal journal;
  std::mutex ip_mutex;
  std::optional<std::string> ip = "10.1.2.3";
  // Declared last and so destroyed first, while the journal, the mutex and the address its
  // callbacks use still exist. The callbacks capture this, so a Fixture must not be moved or
  // copied. The last option is the period at which the address is looked up again.
  MdnsHandle handle{MdnsOptions{
      [this]() -> TextResult<std::unique_ptr<Responder>> {
        journal.add("create");
        if (journal.fail_create) return std::unexpected(*journal.fail_create);
        return std::make_unique<RecordingResponder>(journal);
      },
      [this] {
        std::lock_guard lock(ip_mutex);
        return ip;
      },
      20ms}};
  // Takes the mutex of the lookup callback, which can run at any tick while the test changes the
  // address.
  void set_ip(std::optional<std::string> v) {
    std::lock_guard lock(ip_mutex);
    ip = std::move(v);
  }
};

TEST(Advertisement, StatusBeforeAnyStartIsNotRunningWithNulls) {
  Fixture f;
  const auto status = mdns_status(f.handle);
  EXPECT_EQ(mdns_status_to_json(status).dump(), R"({"running":false,"hostname":null,"advertised_ip":null})");
}

TEST(Advertisement, CodeIsTrimmedAndLoweredAndASecondSameStartRegistersNothing) {
  Fixture f;
  auto first = start_mdns(f.handle, "  H1 ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(mdns_status_to_json(*first).dump(),
            R"({"running":true,"hostname":"h1.zelv.local","advertised_ip":"10.1.2.3"})");
  auto second = start_mdns(f.handle, "h1");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->hostname, first->hostname);
  // One create and one register for two starts: "  H1 " and "h1" both come down to h1, so the
  // second start finds its advertisement already running.
  EXPECT_EQ(f.journal.snapshot(), (std::vector<std::string>{"create", "register h1.zelv h1.zelv.local 10.1.2.3 80 120/4500"}));
}

TEST(Advertisement, AnotherCodeWithdrawsAndShutsTheOldOneDownBeforeCreatingTheNew) {
  Fixture f;
  ASSERT_TRUE(start_mdns(f.handle, "h1"));
  ASSERT_TRUE(start_mdns(f.handle, "h2"));
  // The whole list is compared, so the order counts: the old service is withdrawn while its
  // responder is still up, and the second responder is created only after the first has gone.
  EXPECT_EQ(f.journal.snapshot(),
            (std::vector<std::string>{"create", "register h1.zelv h1.zelv.local 10.1.2.3 80 120/4500",
                                      "withdraw h1.zelv._http._tcp.local.", "shutdown", "create",
                                      "register h2.zelv h2.zelv.local 10.1.2.3 80 120/4500"}));
  EXPECT_EQ(mdns_status(f.handle).hostname, "h2.zelv.local");
}

TEST(Advertisement, FailuresLeaveTheHandleEmpty) {
  struct Case {
    const char* code;
    std::optional<std::string> ip;
    std::optional<std::string> fail_create, fail_register;
    std::string error;
  };
  const Case cases[] = {
      {"", "10.1.2.3", {}, {}, "hospital code is not set — nothing to advertise"},
      {"h 1", "10.1.2.3", {}, {}, "hospital code is not usable as a host name: 'h 1'"},
      {"h1", std::nullopt, {}, {}, "Could not determine the server's LAN IP."},
      {"h1", "10.1.2.3", "no sockets", {}, "mdns daemon init failed: no sockets"},
      {"h1", "10.1.2.3", {}, "name taken", "mdns register failed: name taken"},
      {"h1", "10.1.2.300", {}, {}, "mdns ServiceInfo build failed: invalid IPv4 address '10.1.2.300'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Fixture f;
    // A running advertisement for another code is given up first, whatever fails after.
    ASSERT_TRUE(start_mdns(f.handle, "old"));
    // The failing conditions are set only after the first start succeeded, so they meet the second
    // start and not the one for "old".
    f.set_ip(c.ip);
    f.journal.fail_create = c.fail_create;
    f.journal.set_fail_register(c.fail_register);
    auto result = start_mdns(f.handle, c.code);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    const bool got_past_checks = c.ip && std::string(c.code) == "h1";
    EXPECT_EQ(mdns_status(f.handle).running, !got_past_checks);
    // A responder whose registration was refused is not kept; its shutdown is the last thing the
    // journal shows.
    if (c.fail_register) EXPECT_EQ(f.journal.snapshot().back(), "shutdown");
  }
}

TEST(Advertisement, OverlappingStartsLeaveOneAdvertisementAndNoneLost) {
  Fixture f;
  std::vector<std::thread> starters;
  std::atomic<int> ok{0};
  for (const char* code : {"a1", "b2", "c3", "d4"}) {
    // The code is captured by value because the loop variable changes while the threads run; ok is
    // shared by reference and therefore atomic.
    starters.emplace_back([&, code] { ok += start_mdns(f.handle, code).has_value() ? 1 : 0; });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(ok, 4);
  // Every responder but the last was shut down after its service was withdrawn.
  int creates = 0, shutdowns = 0, registers = 0, withdraws = 0;
  // Comparisons count as 0 or 1. Register and withdraw entries carry a name after the verb, so
  // they are matched by their beginning.
  for (const auto& call : f.journal.snapshot()) {
    creates += call == "create";
    shutdowns += call == "shutdown";
    registers += call.starts_with("register");
    withdraws += call.starts_with("withdraw");
  }
  // The four codes differ, so no start can reuse what another one set up, whatever order the
  // threads run in.
  EXPECT_EQ(creates, 4);
  EXPECT_EQ(registers, 4);
  EXPECT_EQ(withdraws, 3);
  EXPECT_EQ(shutdowns, 3);
  EXPECT_TRUE(mdns_status(f.handle).running);
}

TEST(Advertisement, FollowsTheLanAddressAndLogsTheMove) {
  auto logger = log::get("mdns");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  logger->sinks().push_back(sink);
  // The logger is shared by name with the rest of the program, so its level and its list of sinks
  // are put back at the end.
  const auto old_level = logger->level();
  logger->set_level(spdlog::level::info);
  {
    // The fixture lives in an inner scope, so the handle is gone before the sink is read and taken
    // off the logger.
    Fixture f;
    ASSERT_TRUE(start_mdns(f.handle, "h1"));
    f.set_ip("10.1.2.9");
    // Polls for up to 500 times 10 ms, about five seconds, so a slow machine does not fail the
    // test and a quick one does not wait.
    for (int i = 0; i < 500 && mdns_status(f.handle).advertised_ip != "10.1.2.9"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(mdns_status(f.handle).advertised_ip, "10.1.2.9");
    const auto calls = f.journal.snapshot();
    ASSERT_GE(calls.size(), 4u);
    // Entries 0 and 1 are the create and register of the start. A move withdraws and registers on
    // the same responder, with no second create between them.
    EXPECT_EQ(calls[2], "withdraw h1.zelv._http._tcp.local.");
    EXPECT_EQ(calls[3], "register h1.zelv h1.zelv.local 10.1.2.9 80 120/4500");
    // No address for a while changes nothing.
    f.set_ip(std::nullopt);
    // 100 ms covers about five ticks of 20 ms, enough for the missing address to be noticed.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(mdns_status(f.handle).advertised_ip, "10.1.2.9");
  }
  std::vector<std::string> lines;
  for (const auto& m : sink->last_raw()) lines.emplace_back(m.payload.data(), m.payload.size());
  std::erase(logger->sinks(), sink);
  logger->set_level(old_level);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "mdns: re-advertised h1.zelv.local on new LAN IP 10.1.2.9 (was 10.1.2.3)"),
            lines.end());
}

TEST(Advertisement, AFailedReRegisterIsRetriedOnTheNextTick) {
  Fixture f;
  ASSERT_TRUE(start_mdns(f.handle, "h1"));
  // The refusal is set before the address changes; the other way round, a tick in between could
  // register the new address.
  f.journal.set_fail_register("busy");
  f.set_ip("10.1.2.9");
  std::this_thread::sleep_for(100ms);
  // Several ticks have failed by now, and the status still names the address of the last
  // successful registration.
  EXPECT_EQ(mdns_status(f.handle).advertised_ip, "10.1.2.3");
  f.journal.set_fail_register(std::nullopt);
  // Neither a new start nor another address change happens here, so only the retry at a later tick
  // can bring the new address.
  for (int i = 0; i < 500 && mdns_status(f.handle).advertised_ip != "10.1.2.9"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mdns_status(f.handle).advertised_ip, "10.1.2.9");
}

}  // namespace
}  // namespace zentrix::mdns
