// The daemon's memory of changes asked for under a request identity: a repeat never runs
// the change again, before or after a restart.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/request_memory.h"
#include "support/test_env.h"

namespace zentrix::daemon {
namespace {

namespace fs = std::filesystem;

// An empty key adds no Idempotency-Key header at all, so the same helper also makes a request
// without an identity. The default body is fixed, so two calls with the same key describe the same
// request.
ApiRequest restore_request(std::string key, std::string body = R"({"backup_id":"H1-1"})") {
  ApiRequest r;
  r.method = "POST";
  r.path = "/api/restore";
  r.body = std::move(body);
  if (!key.empty()) r.headers.emplace_back("Idempotency-Key", std::move(key));
  return r;
}

// Unwraps two layers: the outer result fails when the header is refused, and the inner optional is
// empty when there is no header. Either one is recorded as a non-fatal failure and a default
// identity is returned, because gtest's ASSERT macros cannot be used in a function that returns a
// value.
RequestIdentity id_of(const ApiRequest& request) {
  auto id = request_identity(request);
  EXPECT_TRUE(id && *id) << (id ? "no identity" : id.error().body);
  return id && *id ? **id : RequestIdentity{};
}

ApiResponse reply(unsigned status, std::string body) {
  ApiResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// A missing header gives an empty string, so comparing the result with "true" also fails when the
// header is not there at all.
std::string replayed(const ApiResponse& r) {
  for (const auto& [name, value] : r.headers) {
    if (name == kReplayedHeader) return value;
  }
  return "";
}

// Given to begin() where the caller should lead or be answered at once. It fails the test whenever
// it is called, so it also catches a later finish() that delivers to the leader itself.
RequestMemory::Deliver no_delivery() {
  return [](const ApiResponse& r) { ADD_FAILURE() << "a delivery that should not come: " << r.body; };
}

// The pointer points into `turn`, so the turn must outlive it: the tests keep it in a local before
// reading the reply, or only test the pointer for null within the same expression.
const ApiResponse* known(const RequestMemory::Turn& turn) {
  const auto* k = std::get_if<RequestMemory::Known>(&turn);
  return k ? &k->reply : nullptr;
}

TEST(RequestIdentity, TheHeaderIsTheIdentityWhenItIsOneAndTheRequestIsItsFingerprint) {
  struct Case {
    std::string key;
    int status;  // 0: an identity; -1: none; else the refusal
  };
  // The two keys refused for their characters, the one with spaces and the one with a line break,
  // are 16 characters long. That lies between the accepted lengths 13 and 32, so their length
  // cannot be the cause. The 5 and 129 character keys use only plain letters, so there it is the
  // length that is refused.
  for (const auto& c : std::vector<Case>{{"", -1},
                                         {"3f2c9a7e0b1d4e5f8a6b7c8d9e0f1a2b", 0},
                                         {"click-1:a.b_c", 0},
                                         {"short", 400},
                                         {std::string(129, 'a'), 400},
                                         {"with space in it", 400},
                                         {"line\r\nbreak-0000", 400}}) {
    SCOPED_TRACE(c.key);
    const auto id = request_identity(restore_request(c.key));
    // A refusal is an error in the outer result. Cases 0 and -1 both succeed there and differ only
    // in whether the optional holds an identity.
    if (c.status > 0) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().status, static_cast<unsigned>(c.status));
    } else {
      ASSERT_TRUE(id);
      EXPECT_EQ(id->has_value(), c.status == 0);
    }
  }
  // The same identity over another body or path is another request.
  const auto a = id_of(restore_request("key-00000001"));
  const auto b = id_of(restore_request("key-00000001", R"({"backup_id":"H1-2"})"));
  // Only the path is changed after the request is built. Key and body stay equal, so the path
  // alone must account for the different fingerprint.
  auto other_path = restore_request("key-00000001");
  other_path.path = "/api/backup";
  EXPECT_NE(a.fingerprint, b.fingerprint);
  EXPECT_NE(a.fingerprint, id_of(other_path).fingerprint);
  EXPECT_EQ(a.fingerprint, id_of(restore_request("key-00000001")).fingerprint);
}

TEST(RequestMemory, ARepeatWaitsForTheRunOrGetsItsReplyAndAnotherRequestUnderTheSameIdentityIsRefused) {
  RequestMemory memory;
  const auto id = id_of(restore_request("click-00000001"));
  // Lead means this caller has to do the work and then end it with finish() or interrupt(). Until
  // then the identity counts as running.
  ASSERT_TRUE(std::holds_alternative<RequestMemory::Lead>(memory.begin(id, "api_restore", no_delivery())));

  // Repeats while it runs wait for it: none of them runs.
  std::vector<ApiResponse> delivered;
  // The callbacks hold `delivered` by reference and run later, from finish(), so the vector has to
  // outlive that call.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<RequestMemory::Waiting>(
        memory.begin(id, "api_restore", [&](const ApiResponse& r) { delivered.push_back(r); })));
  }
  // The key is the same but the body is "{}", so the fingerprint differs. The answer is an
  // immediate 422 although the first run has not ended, and this request does not join the waiting
  // ones.
  const auto misused = memory.begin(id_of(restore_request("click-00000001", "{}")), "api_restore", no_delivery());
  ASSERT_TRUE(known(misused));
  EXPECT_EQ(known(misused)->status, 422u);

  // The deliveries are made before finish() returns: the count of three is checked straight after
  // it, with no waiting in between.
  memory.finish(id, reply(200, R"({"backup_id":"H1-1","ok":true})"));
  ASSERT_EQ(delivered.size(), 3u);
  for (const auto& r : delivered) {
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"backup_id":"H1-1","ok":true})");
    // The reply handed to finish() carried no such header. It is added for those who did not run
    // the change, while status and body pass through unaltered.
    EXPECT_EQ(replayed(r), "true");
  }
  // And after it: the same reply, a failure as much as a success.
  const auto after = memory.begin(id, "api_restore", no_delivery());
  ASSERT_TRUE(known(after));
  EXPECT_EQ(known(after)->body, R"({"backup_id":"H1-1","ok":true})");
  EXPECT_EQ(known(after)->content_type, "application/json");
  EXPECT_EQ(replayed(*known(after)), "true");

  const auto failed_id = id_of(restore_request("click-00000002"));
  ASSERT_TRUE(std::holds_alternative<RequestMemory::Lead>(memory.begin(failed_id, "api_restore", no_delivery())));
  memory.finish(failed_id, reply(500, "Cannot connect to MySQL. Check database settings."));
  const auto failed = memory.begin(failed_id, "api_restore", no_delivery());
  ASSERT_TRUE(known(failed));
  EXPECT_EQ(known(failed)->status, 500u);
  EXPECT_EQ(known(failed)->body, "Cannot connect to MySQL. Check database settings.");

  // A run abandoned without a reply (the daemon stopping): its repeats hear it was interrupted.
  const auto cut_id = id_of(restore_request("click-00000003"));
  ASSERT_TRUE(std::holds_alternative<RequestMemory::Lead>(memory.begin(cut_id, "api_restore", no_delivery())));
  std::vector<unsigned> cut_statuses;
  EXPECT_TRUE(std::holds_alternative<RequestMemory::Waiting>(
      memory.begin(cut_id, "api_restore", [&](const ApiResponse& r) { cut_statuses.push_back(r.status); })));
  // interrupt() ends a run that has no reply to give. The waiting repeat gets 409 at once, and the
  // identity stays remembered, so the next begin() is answered with 409 too and does not become a
  // new Lead.
  memory.interrupt(cut_id);
  EXPECT_EQ(cut_statuses, std::vector<unsigned>{409u});
  const auto cut_later = memory.begin(cut_id, "api_restore", no_delivery());
  ASSERT_TRUE(known(cut_later));
  EXPECT_EQ(known(cut_later)->status, 409u);
}

TEST(RequestMemory, TheFileKeepsRepliesAcrossARestartAndARunCutOffIsInterruptedNeverRunAgain) {
  test::TempDir dir;
  const auto file = dir / "remembered-requests.json";
  const auto done = id_of(restore_request("done-00000001"));
  const auto big = id_of(restore_request("big-000000001"));
  const auto cut = id_of(restore_request("cut-000000001"));
  {
    // The inner block destroys this object before another one opens the same file, which stands
    // for the daemon going away. `cut` is neither finished nor interrupted by then.
    RequestMemory memory(file);
    for (const auto* id : {&done, &big, &cut}) {
      ASSERT_TRUE(std::holds_alternative<RequestMemory::Lead>(memory.begin(*id, "api_restore", no_delivery())));
    }
    memory.finish(done, reply(200, R"({"ok":true})"));
    // One byte over the limit, so the body is not kept but the status is. After the restart the
    // repeat gets 409 with a text naming HTTP 200, rather than a shortened body or a second run.
    memory.finish(big, reply(200, std::string(kMaxKeptBody + 1, 'x')));
    ASSERT_TRUE(memory.save());  // `cut` is on record as running when the daemon dies
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits, here read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // replies may hold what a caller alone should read

  RequestMemory restarted(file);
  const auto again = restarted.begin(done, "api_restore", no_delivery());
  ASSERT_TRUE(known(again));
  EXPECT_EQ(known(again)->status, 200u);
  EXPECT_EQ(known(again)->body, R"({"ok":true})");

  const auto too_big = restarted.begin(big, "api_restore", no_delivery());
  ASSERT_TRUE(known(too_big));
  EXPECT_EQ(known(too_big)->status, 409u);
  EXPECT_NE(known(too_big)->body.find("already run (it answered HTTP 200)"), std::string::npos) << known(too_big)->body;

  for (int i = 0; i < 2; ++i) {  // and it stays so for later repeats
    const auto interrupted = restarted.begin(cut, "api_restore", no_delivery());
    ASSERT_TRUE(known(interrupted));
    EXPECT_EQ(known(interrupted)->status, 409u);
    EXPECT_NE(known(interrupted)->body.find("interrupted"), std::string::npos) << known(interrupted)->body;
    EXPECT_NE(known(interrupted)->body.find("run it again"), std::string::npos) << known(interrupted)->body;
  }
}

// A file that is there but does not read may have held any identity: none is run (503,
// "could not tell") until the file is mended or removed; then they run again.
TEST(RequestMemory, WhileItsFileDoesNotReadNoRequestWithAnIdentityRuns) {
  const auto done = id_of(restore_request("done-00000001"));
  struct Case {
    const char* what;
    // Puts the unreadable thing at the path before the RequestMemory is made.
    std::function<void(const fs::path&)> make;
    // A piece of the refusal's text that tells this cause from the others.
    const char* why;
  };
  // Opening a FIFO for reading blocks until a writer comes, and /dev/zero has no end, so these two
  // must be refused by their type: simply reading them would hang the test.
  for (const Case& c : std::initializer_list<Case>{
           {"not JSON", [](const fs::path& f) { test::write_text(f, "{not json"); }, "it is not a record of requests"},
           {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
           {"a link to a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "is a link"},
           {"another user's file",
            [](const fs::path& f) {
              // The content is a valid, empty record, which leaves the owner as the only ground
              // for refusal.
              test::write_text(f, R"({"requests":[]})");
              // Giving a file away needs privilege, so this case depends on the test running as
              // root or with that capability. A failed ASSERT here returns from the lambda only,
              // not from the test.
              ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
            },
            "belongs to another user"},
       }) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto file = dir / "remembered-requests.json";
    c.make(file);
    RequestMemory memory(file);
    const auto refused = memory.begin(done, "api_restore", no_delivery());
    ASSERT_TRUE(known(refused));
    EXPECT_EQ(known(refused)->status, 503u);
    EXPECT_NE(known(refused)->body.find("could not tell whether it already ran it"), std::string::npos)
        << known(refused)->body;
    EXPECT_NE(known(refused)->body.find(c.why), std::string::npos) << known(refused)->body;
    // Removing the file is enough for the same object to lead again, so the unreadable state is
    // looked at anew in begin() and not fixed when the object is made. For the link, this removes
    // the link and not the device.
    fs::remove(file);
    EXPECT_TRUE(std::holds_alternative<RequestMemory::Lead>(memory.begin(done, "api_restore", no_delivery())));
  }
}

// A daemon killed -9 the moment a waiting repeat hears the end: a restarted daemon must
// answer the next repeat as that one heard, never "interrupted" for a run that completed.
TEST(RequestMemory, TheEndIsOnFileBeforeAWaitingRepeatHearsIt) {
  struct Case {
    const char* name;
    std::function<void(RequestMemory&, const RequestIdentity&)> end;
    unsigned heard;
  };
  const std::vector<Case> cases{
      {"completed", [](RequestMemory& m, const RequestIdentity& id) { m.finish(id, reply(200, R"({"ok":true})")); },
       200u},
      {"abandoned", [](RequestMemory& m, const RequestIdentity& id) { m.interrupt(id); }, 409u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto file = dir / "remembered-requests.json";
    const auto id = id_of(restore_request("wait-00000001"));
    RequestMemory memory(file);
    ASSERT_TRUE(std::holds_alternative<RequestMemory::Lead>(memory.begin(id, "api_restore", no_delivery())));
    // Puts the run on file as running. The restarted memory below can then only answer with the
    // outcome if ending the run has rewritten the file.
    ASSERT_TRUE(memory.save());
    std::optional<unsigned> after_restart;
    // This delivery runs while finish() or interrupt() is still under way. Opening a second memory
    // on the file here shows what a daemon restarted at that very moment would know.
    ASSERT_TRUE(std::holds_alternative<RequestMemory::Waiting>(memory.begin(id, "api_restore", [&](const ApiResponse&) {
      RequestMemory restarted(file);  // what the file says at this instant
      const auto turn = restarted.begin(id, "api_restore", no_delivery());
      // If the restarted memory would lead, the value stays empty and the comparison at the end
      // fails, rather than passing unnoticed.
      if (known(turn)) after_restart = known(turn)->status;
    })));
    c.end(memory, id);
    EXPECT_EQ(after_restart, std::optional<unsigned>(c.heard));
  }
}

TEST(RequestMemory, ItIsBoundedOldestFinishedFirstAndARunningRequestIsNeverDropped) {
  RequestMemory memory;
  // Times are passed in explicitly, so the order of age and the expiry do not depend on how fast
  // the test runs.
  const auto t0 = RequestMemory::Clock::now();
  const auto running = id_of(restore_request("running-0000"));
  // Started at t0, before all the others, so dropping purely by age would take this one first.
  ASSERT_TRUE(std::holds_alternative<RequestMemory::Lead>(memory.begin(running, "api_restore", no_delivery(), t0)));
  std::vector<RequestIdentity> ids;
  // Five more than the limit, each begun and finished at its own second from t0 + 1 on, so the
  // earliest finished ones have to make room.
  for (std::size_t i = 0; i < kMaxRemembered + 5; ++i) {
    ids.push_back(id_of(restore_request("finished-" + std::to_string(1000 + i))));
    const auto at = t0 + std::chrono::seconds(i + 1);
    ASSERT_TRUE(std::holds_alternative<RequestMemory::Lead>(memory.begin(ids.back(), "api_backup", no_delivery(), at)));
    memory.finish(ids.back(), reply(200, "{}"), at);
  }
  const auto later = t0 + std::chrono::seconds(kMaxRemembered + 10);
  // The oldest finished identity has been dropped, so it leads again, while the newest is still
  // answered from memory.
  EXPECT_TRUE(std::holds_alternative<RequestMemory::Lead>(memory.begin(ids.front(), "api_backup", no_delivery(), later)));
  EXPECT_TRUE(known(memory.begin(ids.back(), "api_backup", no_delivery(), later)));
  // The delivery is an empty function and not no_delivery(), because finishing `running` at the
  // end of the test does call it.
  EXPECT_TRUE(std::holds_alternative<RequestMemory::Waiting>(
      memory.begin(running, "api_restore", [](const ApiResponse&) {}, later)));
  // A day on, the finished ones are forgotten.
  const auto day_on = later + kRememberFor + std::chrono::seconds(kMaxRemembered + 10);
  EXPECT_TRUE(std::holds_alternative<RequestMemory::Lead>(memory.begin(ids.back(), "api_backup", no_delivery(), day_on)));
  memory.finish(running, reply(200, "{}"));
}

}  // namespace
}  // namespace zentrix::daemon
