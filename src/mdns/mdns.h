#pragma once

// The multicast DNS advertisement of this server: service "{code}.zelv" of type
// "_http._tcp" on port 80 at host "{code}.zelv.local", pointing at the LAN address and
// following it when it changes. One handle per GUI process holds the running
// advertisement; the responder itself is in responder.h.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "error/app_error.h"
#include "mdns/responder.h"

namespace zentrix::mdns {

struct MdnsStatus {
  bool running = false;
  std::optional<std::string> hostname;
  std::optional<std::string> advertised_ip;
};

[[nodiscard]] base::Json mdns_status_to_json(const MdnsStatus& status);

// What the advertisement uses of the world; tests replace parts of it.
struct MdnsOptions {
  ResponderFactory create_responder;                        // default: the Avahi responder
  std::function<std::optional<std::string>()> lan_ip;       // default: detect_lan_ip
  std::chrono::milliseconds follow_period{std::chrono::seconds(60)};  // LAN address re-check
};

struct Advertisement;

// Created empty; ending it withdraws the running advertisement (goodbyes sent).
struct MdnsHandle {
  explicit MdnsHandle(MdnsOptions opts = {});
  ~MdnsHandle();
  MdnsHandle(const MdnsHandle&) = delete;
  MdnsHandle& operator=(const MdnsHandle&) = delete;

  MdnsOptions options;
  // Held for the whole of a start, so that two starts at once (GUI start-up and the
  // local-domain command) never leave an advertisement running that the handle lost.
  std::mutex start_mutex;
  // Held only to read, take out or store the advertisement (and by the address follower
  // while it re-registers).
  std::mutex mutex;
  std::unique_ptr<Advertisement> advertisement;
};

// Starts the advertisement of the code, or keeps the running one when its name and
// address are unchanged. A running one for another name or address is withdrawn first;
// when anything after that fails, the handle holds none. Logs nothing.
[[nodiscard]] TextResult<MdnsStatus> start_mdns(MdnsHandle& handle, std::string_view hospital_code);

[[nodiscard]] MdnsStatus mdns_status(MdnsHandle& handle);

}  // namespace zentrix::mdns
