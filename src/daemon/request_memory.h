#pragma once

// The daemon's memory of the changes it was asked for under a request identity (the
// `Idempotency-Key` header a page sends with every change, one per click). A browser
// resends a POST whose keep-alive connection closed before the answer, and a page may
// ask again after a lost answer: such a repeat must never run the change a second time.
//
// The first request of an identity runs; a repeat that comes while it runs waits for it
// and gets its reply; a repeat after it ended gets the reply it gave. The same identity
// with another method, path or body is refused (422): it is not a repeat. Requests
// without an identity run as they always did.
//
// Remembered requests are kept in a file of the base folder (owner-only, written
// atomically), so that a repeat that comes after a restart of the daemon still finds
// them: one that was running when the daemon stopped is answered as interrupted (409),
// never run again. The memory is bounded: at most kMaxRemembered requests, none older
// than kRememberFor; a reply body larger than kMaxKeptBody is kept as its status only.
// While the file is there but does not read, a request with an identity is not run
// (503): whether it is a repeat cannot be told. Removing the file lets them run again.

#include <chrono>
#include <expected>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/api.h"

namespace zentrix::daemon {

// The file of the base folder that keeps them.
inline constexpr std::string_view kRequestsFile = "remembered-requests.json";
inline constexpr std::string_view kRequestIdHeader = "idempotency-key";
// Set on every reply that a remembered request gave before, rather than a new run.
inline constexpr std::string_view kReplayedHeader = "idempotent-replayed";
inline constexpr std::size_t kMaxRemembered = 200;
inline constexpr std::chrono::hours kRememberFor{24};
inline constexpr std::size_t kMaxKeptBody = 16 * 1024;

// The identity of a request, or an error reply: none when it carries no identity; an
// identity is 8 to 128 characters of letters, digits and "-_.:".
struct RequestIdentity {
  std::string key;          // the header's value
  std::string fingerprint;  // of the method, path, query and body
};
[[nodiscard]] std::expected<std::optional<RequestIdentity>, ApiResponse> request_identity(const ApiRequest& request);

class RequestMemory {
 public:
  using Deliver = std::function<void(const ApiResponse&)>;
  using Clock = std::chrono::system_clock;

  // An empty path keeps the memory in this process only. The file's requests that were
  // running are taken as interrupted.
  explicit RequestMemory(std::filesystem::path file = {});

  struct Lead {};                      // run it, then finish()
  struct Waiting {};                   // the run in progress will call `deliver`
  struct Known { ApiResponse reply; }; // answer this now
  using Turn = std::variant<Lead, Waiting, Known>;

  // What to do with a request of this identity; `route` names the handler, for the file.
  [[nodiscard]] Turn begin(const RequestIdentity& id, std::string_view route, Deliver deliver,
                           Clock::time_point now = Clock::now());
  // The run of `id` gave `reply`: every repeat waiting for it gets it, later ones too.
  void finish(const RequestIdentity& id, const ApiResponse& reply, Clock::time_point now = Clock::now());

  // The request of `id` was not run (`reply` says why): those waiting for it get that
  // reply, and the identity is forgotten, so that a later repeat runs.
  void forget(const RequestIdentity& id, const ApiResponse& reply);

  // The run of `id` ended without a reply (abandoned when the daemon stopped): it and every
  // repeat is answered as interrupted.
  void interrupt(const RequestIdentity& id);

  // Writes the file now (what begin() and finish() changed); a write that fails is logged
  // and answered false. Called before a run begins, so that a crash during it leaves it
  // known as interrupted: a run whose identity could not be kept is not begun (a repeat
  // after a restart would not be told from a new request).
  [[nodiscard]] bool save();
  // The reply to a request whose identity could not be kept, in place of its run.
  [[nodiscard]] ApiResponse not_kept_reply() const;

 private:
  struct Entry {
    std::string fingerprint;
    std::string route;
    Clock::time_point at;
    bool running = true;
    bool interrupted = false;
    unsigned status = 0;
    std::string content_type;
    std::string body;
    bool body_kept = true;
    std::vector<Deliver> waiting;
  };
  // Ends the run of `id` as `end` says (which gives the waiters' reply), keeps it, then
  // answers the waiters.
  void settle(const RequestIdentity& id, const std::function<ApiResponse(Entry&)>& end);
  void load();
  void prune(Clock::time_point now);
  [[nodiscard]] std::string serialise() const;
  [[nodiscard]] static ApiResponse replay(const Entry& entry);

  std::filesystem::path file_;
  // Why the file is there but does not read: no keyed request runs then, as none can be
  // told from a repeat of one it kept.
  std::optional<std::string> unreadable_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::mutex save_mutex_;  // one save at a time, each of the latest state
};

}  // namespace zentrix::daemon
