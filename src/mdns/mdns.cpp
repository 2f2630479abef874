#include "mdns/mdns.h"

#include <fmt/format.h>

#include <condition_variable>
#include <stop_token>
#include <thread>

#include "base/json_write.h"
#include "base/log.h"
#include "base/record_reader.h"
#include "mdns/avahi_responder.h"
#include "mdns/local_names.h"
#include "mdns/logger.h"

namespace zentrix::mdns {

struct Advertisement {
  std::string full_name;
  std::string address;
  std::string host_name;
  std::string instance;
  std::unique_ptr<Responder> responder;
  // Last, so that it is stopped and joined before the responder goes.
  std::jthread follower;
};

namespace {

// Ends `ad`: its service is withdrawn, its responder shut down (goodbyes sent) and its
// address follower stopped. The caller has already taken it out of the handle.
void retire(std::unique_ptr<Advertisement> ad) {
  if (!ad) return;
  (void)ad->responder->withdraw(ad->full_name);
  ad->responder->shutdown();
  ad.reset();
}

// One tick of the follower: re-registers the service when the LAN address moved.
// False when the handle no longer holds this advertisement (the follower ends).
bool follow_tick(MdnsHandle& handle, const Advertisement* self) {
  const auto ip = handle.options.lan_ip();
  std::lock_guard lock(handle.mutex);
  if (handle.advertisement.get() != self) return false;
  if (!ip || *ip == self->address) return true;
  Advertisement& ad = *handle.advertisement;
  (void)ad.responder->withdraw(ad.full_name);
  // Until a register succeeds the stored address stays the old one, so the next tick
  // tries again.
  auto record = build_service_record(ad.instance, ad.host_name, *ip);
  if (!record) {
    logger()->warn("mdns: rebuild ServiceInfo on IP change failed: {}", record.error());
    return true;
  }
  auto full = ad.responder->register_service(*record);
  if (!full) {
    logger()->warn("mdns: re-register on IP change failed: {}", full.error());
    return true;
  }
  logger()->info("mdns: re-advertised {} on new LAN IP {} (was {})", ad.host_name, *ip, ad.address);
  ad.full_name = std::move(*full);
  ad.address = *ip;
  return true;
}

void readvertise_on_ip_change(std::stop_token stop, MdnsHandle& handle, const Advertisement* self) {
  std::mutex wait_mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    if (!follow_tick(handle, self)) return;
    std::unique_lock lock(wait_mutex);
    wake.wait_for(lock, stop, handle.options.follow_period, [] { return false; });
  }
}

MdnsStatus status_of(const Advertisement* ad) {
  if (ad == nullptr) return {};
  return {true, ad->host_name, ad->address};
}

}  // namespace

MdnsHandle::MdnsHandle(MdnsOptions opts) : options(std::move(opts)) {
  if (!options.create_responder) options.create_responder = create_avahi_responder;
  if (!options.lan_ip) options.lan_ip = detect_lan_ip;
}

MdnsHandle::~MdnsHandle() {
  std::unique_ptr<Advertisement> ad;
  {
    std::lock_guard lock(mutex);
    ad = std::move(advertisement);
  }
  retire(std::move(ad));
}

TextResult<MdnsStatus> start_mdns(MdnsHandle& handle, std::string_view hospital_code) {
  std::lock_guard serial(handle.start_mutex);
  if (auto why = unusable_code_error(hospital_code)) return std::unexpected(*why);
  const auto names = local_names(hospital_code);
  if (!names) return std::unexpected(std::string("hospital code is not set — nothing to advertise"));
  const auto ip = handle.options.lan_ip();
  if (!ip) return std::unexpected(std::string("Could not determine the server's LAN IP."));

  std::unique_ptr<Advertisement> old;
  {
    std::lock_guard lock(handle.mutex);
    const Advertisement* running = handle.advertisement.get();
    if (running != nullptr && running->host_name == names->mdns_name && running->address == *ip) {
      return status_of(running);
    }
    old = std::move(handle.advertisement);
  }
  retire(std::move(old));

  auto responder = handle.options.create_responder();
  if (!responder) return std::unexpected(fmt::format("mdns daemon init failed: {}", responder.error()));
  auto record = build_service_record(names->router_name, names->mdns_name, *ip);
  if (!record) return std::unexpected(fmt::format("mdns ServiceInfo build failed: {}", record.error()));
  auto full = (*responder)->register_service(*record);
  if (!full) {
    (*responder)->shutdown();
    return std::unexpected(fmt::format("mdns register failed: {}", full.error()));
  }

  auto ad = std::make_unique<Advertisement>();
  ad->full_name = std::move(*full);
  ad->address = *ip;
  ad->host_name = names->mdns_name;
  ad->instance = names->router_name;
  ad->responder = std::move(*responder);
  std::lock_guard lock(handle.mutex);
  handle.advertisement = std::move(ad);
  // Started under the lock, so its first tick finds its own advertisement in the handle.
  Advertisement* stored = handle.advertisement.get();
  stored->follower = std::jthread(readvertise_on_ip_change, std::ref(handle), stored);
  return status_of(stored);
}

MdnsStatus mdns_status(MdnsHandle& handle) {
  std::lock_guard lock(handle.mutex);
  return status_of(handle.advertisement.get());
}

base::Json mdns_status_to_json(const MdnsStatus& status) {
  return {{"running", status.running},
          {"hostname", base::optional_json(status.hostname)},
          {"advertised_ip", base::optional_json(status.advertised_ip)}};
}

}  // namespace zentrix::mdns
