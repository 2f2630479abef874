/*
 * Recognises repeats of a keyed request and answers them from a map of past runs, mirrored in a
 * JSON file. request_identity() checks the key and fingerprints the request; begin() then looks
 * the key up under mutex_ and says whether to run, wait or answer at once. A run told to go ahead
 * must end in finish(), interrupt() or forget(), since an entry left running is not pruned and
 * holds its waiters. The first two go through settle(), which updates the entry, saves the file
 * and then calls the waiters with no lock held.
 */
#include "daemon/request_memory.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "os/file.h"

namespace zentrix::daemon {

namespace {

bool identity_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

// Each part after the method is preceded by its length, so text cannot move from one part to the
// next and give the same digest. POST /a with no query and the body "x" hashes
// "POST\n2:/a\n0:\n1:x".
std::string fingerprint_of(const ApiRequest& request) {
  std::string text = request.method;
  for (const std::string* part : {&request.path, &request.query, &request.body}) {
    text += '\n';
    text += fmt::format("{}:", part->size());
    text += *part;
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::int64_t epoch_seconds(RequestMemory::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

constexpr std::string_view kInterruptedText =
    "This request was interrupted: the daemon stopped before it finished. Whether it was done is not known; "
    "run it again.";

}  // namespace

std::expected<std::optional<RequestIdentity>, ApiResponse> request_identity(const ApiRequest& request) {
  const auto key = request.header(kRequestIdHeader);
  // No header is a success holding an empty optional, not an error: the caller can tell "no
  // identity" from "bad identity".
  if (!key) return std::optional<RequestIdentity>();
  if (key->size() < 8 || key->size() > 128 || !std::all_of(key->begin(), key->end(), identity_char)) {
    return std::unexpected(
        text_reply(400, "Idempotency-Key must be 8 to 128 letters, digits or the characters - _ . :"));
  }
  return std::optional<RequestIdentity>(RequestIdentity{std::string(*key), fingerprint_of(request)});
}

RequestMemory::RequestMemory(std::filesystem::path file) : file_(std::move(file)) { load(); }

// The interrupted case must be tested first: such an entry still has status 0 and body_kept true,
// and would otherwise be replayed as an empty reply with status 0.
ApiResponse RequestMemory::replay(const Entry& entry) {
  ApiResponse reply;
  if (entry.interrupted) {
    reply = text_reply(409, std::string(kInterruptedText));
  } else if (!entry.body_kept) {
    reply = text_reply(409, fmt::format("This request was already run (it answered HTTP {}); its answer is no longer "
                                        "kept. Read the current state before running it again.",
                                        entry.status));
  } else {
    reply.status = entry.status;
    reply.content_type = entry.content_type;
    reply.body = entry.body;
  }
  reply.headers.emplace_back(std::string(kReplayedHeader), "true");
  return reply;
}

RequestMemory::Turn RequestMemory::begin(const RequestIdentity& id, std::string_view route, Deliver deliver,
                                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // load() takes no lock itself, because it runs here with mutex_ held and in the constructor
  // before the object is shared.
  if (unreadable_) load();  // mended (or removed) since?
  if (unreadable_) {
    return Known{text_reply(503, fmt::format("This change was not run: the daemon could not tell whether it already "
                                             "ran it, because its record of requests {} does not read ({}). Remove "
                                             "that file to go on; a request sent before it broke may then run again.",
                                             file_.string(), *unreadable_))};
  }
  // Pruning comes before the lookup, so an expired entry is not replayed and the iterator found
  // below stays valid.
  prune(now);
  if (auto it = entries_.find(id.key); it != entries_.end()) {
    Entry& entry = it->second;
    // Compared before the running check, so a different request under the same key neither waits
    // for nor receives this one's reply.
    if (entry.fingerprint != id.fingerprint) {
      return Known{text_reply(422, "This Idempotency-Key was already used for another request")};
    }
    if (entry.running) {
      entry.waiting.push_back(std::move(deliver));
      return Waiting{};
    }
    return Known{replay(entry)};
  }
  // The entry starts as running and is added under the same lock as the lookup, so of two equal
  // requests arriving together just one gets Lead. Its own `deliver` is dropped: the caller that
  // leads sends its reply itself.
  Entry entry;
  entry.fingerprint = id.fingerprint;
  entry.route = std::string(route);
  entry.at = now;
  entries_.emplace(id.key, std::move(entry));
  return Lead{};
}

void RequestMemory::finish(const RequestIdentity& id, const ApiResponse& reply, Clock::time_point now) {
  settle(id, [&](Entry& entry) {
    // The time is reset to the end of the run, so kRememberFor counts from the answer and not from
    // the request.
    entry.at = now;
    entry.status = reply.status;
    entry.content_type = reply.content_type;
    // A body of exactly 16384 bytes is kept, one of 16385 is not. The waiters below still get the
    // full reply, headers included, while a later replay() has just the status, content type and
    // body.
    entry.body_kept = reply.body.size() <= kMaxKeptBody;
    if (entry.body_kept) entry.body = reply.body;
    // Those who waited get the run's own reply, marked as not theirs.
    ApiResponse replayed = reply;
    replayed.headers.emplace_back(std::string(kReplayedHeader), "true");
    return replayed;
  });
}

void RequestMemory::interrupt(const RequestIdentity& id) {
  settle(id, [](Entry& entry) {
    entry.interrupted = true;
    return replay(entry);
  });
}

void RequestMemory::forget(const RequestIdentity& id, const ApiResponse& reply) {
  std::vector<Deliver> waiting;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id.key);
    if (it == entries_.end()) return;
    // The waiters are taken out before the erase destroys them, and called after the lock is
    // released, so a callback may use this object again.
    waiting = std::move(it->second.waiting);
    entries_.erase(it);
  }
  for (const auto& deliver : waiting) deliver(reply);
}

void RequestMemory::settle(const RequestIdentity& id, const std::function<ApiResponse(Entry&)>& end) {
  std::vector<Deliver> waiting;
  ApiResponse reply;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id.key);
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    entry.running = false;
    // `end` runs with mutex_ held, so it must not call a method that locks it.
    reply = end(entry);
    waiting = std::move(entry.waiting);
    entry.waiting.clear();
  }
  // The end is on record before anyone hears of it: a daemon killed in between leaves a
  // reply nobody got, never a run that completed kept as interrupted. One that cannot be
  // written is kept by the next save that can; until then a repeat after a restart would
  // be answered as interrupted.
  if (!save()) {
    log::get("daemon")->warn("The end of the request {} could not be kept: until the remembered requests are "
                             "written again, a repeat of it after a restart is answered as interrupted",
                             base::printable(id.key));
  }
  for (const auto& deliver : waiting) deliver(reply);
}

// The caller holds mutex_. An entry exactly 24 hours old stays, as the comparison is strict.
void RequestMemory::prune(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.running && now - it->second.at > kRememberFor) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // Over the bound, the finished requests go oldest first; one that runs stays.
  while (entries_.size() >= kMaxRemembered) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->second.running && (oldest == entries_.end() || it->second.at < oldest->second.at)) oldest = it;
    }
    // With nothing but running entries there is none to drop; the map then grows past the bound
    // rather than lose a run.
    if (oldest == entries_.end()) break;
    entries_.erase(oldest);
  }
}

std::string RequestMemory::serialise() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, entry] : entries_) {
    nlohmann::json row{{"key", key},
                       {"fingerprint", entry.fingerprint},
                       {"route", entry.route},
                       {"at", epoch_seconds(entry.at)},
                       {"state", entry.running ? "running" : entry.interrupted ? "interrupted" : "done"}};
    if (!entry.running && !entry.interrupted) {
      row["status"] = entry.status;
      if (entry.body_kept) {
        row["content_type"] = entry.content_type;
        row["body"] = entry.body;
      }
    }
    list.push_back(std::move(row));
  }
  // Bytes that are not valid UTF-8 are replaced instead of making dump() throw, so one odd reply
  // body cannot stop the whole record from being written.
  return nlohmann::json{{"requests", std::move(list)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool RequestMemory::save() {
  if (file_.empty()) return true;
  // Held from the snapshot to the end of the write, so an older snapshot cannot overwrite a newer
  // one. mutex_ is held for the snapshot alone, which lets begin() go on during the disk write.
  // Nothing may take save_mutex_ while holding mutex_.
  std::lock_guard saving(save_mutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = serialise();
  }
  if (auto written = os::write_file_atomic(file_, text, os::kOwnerOnly); !written) {
    log::get("daemon")->warn("Could not keep the remembered requests in {}: {}", file_.string(),
                             written.error().message);
    return false;
  }
  return true;
}

ApiResponse RequestMemory::not_kept_reply() const {
  return text_reply(503, fmt::format("This change was not run: the daemon could not keep a record of it in {} (is the "
                                     "disk full?), so a repeat of it could not be told from a new request. Free "
                                     "space there and run it again.",
                                     file_.string()));
}

void RequestMemory::load() {
  unreadable_.reset();
  if (file_.empty()) return;
  // Its own record: a regular file, no link, of root (or this user), nobody else may write.
  auto text = os::read_trusted_file(file_);
  // A missing file is an empty memory, not a fault; other read errors block keyed requests.
  if (!text && text.error().kind == ErrorKind::NotFound) return;
  nlohmann::json doc;
  if (!text) {
    unreadable_ = text.error().message;
  } else {
    // With exceptions off, bad JSON gives a discarded value, which is_object() rejects before the
    // key is looked up.
    doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("requests") || !doc["requests"].is_array()) {
      unreadable_ = "it is not a record of requests";
    }
  }
  if (unreadable_) {
    log::get("daemon")->error("The remembered requests in {} do not read ({}): no change sent with an identity runs "
                              "until the file is mended or removed",
                              file_.string(), *unreadable_);
    return;
  }
  for (const auto& row : doc["requests"]) {
    if (!row.is_object()) continue;
    const auto text_of = [&](const char* name) {
      return row.contains(name) && row[name].is_string() ? row[name].get<std::string>() : std::string();
    };
    const std::string key = text_of("key");
    const std::string state = text_of("state");
    if (key.empty() || !row.contains("at") || !row["at"].is_number_integer()) continue;
    Entry entry;
    entry.fingerprint = text_of("fingerprint");
    entry.route = text_of("route");
    entry.at = Clock::time_point(std::chrono::seconds(row["at"].get<std::int64_t>()));
    // Entry starts as running, so this must be cleared: a repeat would otherwise wait for a run
    // that no thread will end.
    entry.running = false;
    // A request that was running when the daemon stopped never finished: nobody runs it now.
    entry.interrupted = state != "done";
    if (!entry.interrupted) {
      entry.status = row.contains("status") && row["status"].is_number_unsigned() ? row["status"].get<unsigned>() : 500;
      entry.body_kept = row.contains("body") && row["body"].is_string();
      if (entry.body_kept) {
        entry.body = row["body"].get<std::string>();
        entry.content_type = text_of("content_type");
      }
    }
    entries_.insert_or_assign(key, std::move(entry));
  }
}

}  // namespace zentrix::daemon
