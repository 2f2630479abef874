/*
 * Advertises services over multicast DNS from inside the process. create_avahi_responder sets up
 * an event loop and a server attached to it, starts the loop's thread and hands both to an
 * AvahiResponder, which owns them from then on. Registering turns a ServiceRecord into one group
 * of DNS records, withdrawing frees that group, and shutdown takes down what is left. The group
 * table and the two library pointers are guarded by one mutex; work on the running server also
 * needs the poll lock, taken after the mutex.
 */
#include "mdns/avahi_responder.h"

#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <avahi-core/rr.h>
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/log.h"
#include "os/thread_name.h"
#include "mdns/logger.h"

namespace zentrix::mdns {

namespace {

constexpr const char* kThreadName = "mDNS_daemon";
constexpr const char* kDomain = "local";

std::string avahi_text(int error) { return avahi_strerror(error); }

// The library creates the loop's thread, so the name can only be set from a callback running on
// it. This one runs as a timeout that frees itself, with the poll interface passed as userdata
// because freeing goes through it.
void name_poll_thread(AvahiTimeout* timeout, void* userdata) {
  os::name_this_thread(kThreadName);
  static_cast<const AvahiPoll*>(userdata)->timeout_free(timeout);
}

// The stack's own chatter (interfaces joined and left) is for debugging; its errors and
// warnings are ours to show.
void forward_avahi_log(AvahiLogLevel level, const char* text) {
  switch (level) {
    case AVAHI_LOG_ERROR: logger()->error("mdns: {}", text); break;
    case AVAHI_LOG_WARN: logger()->warn("mdns: {}", text); break;
    default: logger()->debug("mdns: {}", text); break;
  }
}

void on_server_state(AvahiServer*, AvahiServerState, void*) {}

// Probing for a name conflict goes on after register_service has returned, so a collision can only
// be logged here; the group stays in the table until it is withdrawn. The callback must not take
// the responder's mutex: a thread holding that mutex may be waiting for the poll lock under which
// this runs.
void on_group_state(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void*) {
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    logger()->warn("mdns: another host on the LAN already answers for one of the advertised names");
  }
}

// Owns one record reference for the length of a call.
struct RecordRef {
  AvahiRecord* record;
  ~RecordRef() {
    if (record != nullptr) avahi_record_unref(record);
  }
};

class AvahiResponder final : public Responder {
 public:
  AvahiResponder(AvahiThreadedPoll* poll, AvahiServer* server) : poll_(poll), server_(server) {}
  // Calling shutdown again after an explicit one is harmless, because the first call leaves
  // server_ null.
  ~AvahiResponder() override { shutdown(); }

  // Publishes the whole set of records or nothing: a failure at any step frees the group with the
  // records already in it. The returned full name is the key withdraw expects. Names and address
  // are checked before a lock is taken.
  TextResult<std::string> register_service(const ServiceRecord& record) override {
    AvahiAddress address{};
    if (avahi_address_parse(record.address.c_str(), AVAHI_PROTO_INET, &address) == nullptr) {
      return std::unexpected(fmt::format("invalid IPv4 address '{}'", record.address));
    }
    char service_name[AVAHI_DOMAIN_NAME_MAX];
    char type_name[AVAHI_DOMAIN_NAME_MAX];
    // The join escapes the instance as a single label, so a dot inside it does not split the name.
    if (int rc = avahi_service_name_join(service_name, sizeof service_name, record.instance.c_str(),
                                         record.type.c_str(), kDomain);
        rc < 0) {
      return std::unexpected(avahi_text(rc));
    }
    // Without an instance the join gives the bare service type: "_http._tcp" becomes
    // "_http._tcp.local", the name browsers query.
    if (int rc = avahi_service_name_join(type_name, sizeof type_name, nullptr, record.type.c_str(), kDomain); rc < 0) {
      return std::unexpected(avahi_text(rc));
    }
    const std::string full = full_service_name(record);

    std::lock_guard guard(mutex_);
    if (server_ == nullptr) return std::unexpected(std::string("responder is shut down"));
    if (groups_.contains(full)) return std::unexpected(fmt::format("{} is already registered", full));
    // The loop's thread works on the same server, and the library does no locking of its own, so
    // the calls from here to the unlock must stay together. That includes reading the server's
    // error number, which a later call could overwrite.
    avahi_threaded_poll_lock(poll_);
    AvahiSEntryGroup* group = avahi_s_entry_group_new(server_, on_group_state, nullptr);
    int rc = group == nullptr ? avahi_server_errno(server_) : add_records(group, record, service_name, type_name, address);
    // Nothing is announced before the commit. Its success means that the group was accepted, not
    // that its names are free on the network.
    if (rc >= 0) rc = avahi_s_entry_group_commit(group);
    // rc already holds the error code, so freeing the group does not lose the reason reported
    // below.
    if (rc < 0 && group != nullptr) avahi_s_entry_group_free(group);
    avahi_threaded_poll_unlock(poll_);
    if (rc < 0) return std::unexpected(avahi_text(rc));
    groups_.emplace(full, group);
    return full;
  }

  TextResult<void> withdraw(const std::string& full_name) override {
    std::lock_guard guard(mutex_);
    auto it = groups_.find(full_name);
    if (it == groups_.end()) return std::unexpected(fmt::format("{} is not registered", full_name));
    avahi_threaded_poll_lock(poll_);
    avahi_s_entry_group_free(it->second);  // schedules the goodbyes
    avahi_threaded_poll_unlock(poll_);
    groups_.erase(it);
    return {};
  }

  void shutdown() override {
    std::lock_guard guard(mutex_);
    if (server_ == nullptr) return;
    // Stopping waits for the loop's thread to finish, so it must be called without the poll lock;
    // afterwards no other thread touches the server and the lock is no longer needed. Holding
    // mutex_ meanwhile cannot deadlock, as the callbacks here do not take it.
    avahi_threaded_poll_stop(poll_);
    // With the loop stopped, freeing the groups and then the server sends the pending
    // goodbyes at once instead of on a later turn of the loop.
    for (auto& [name, group] : groups_) avahi_s_entry_group_free(group);
    groups_.clear();
    // The order matters: groups belong to the server, and the server still removes its watches and
    // timeouts from the poll while it is freed, so the poll goes last.
    avahi_server_free(server_);
    // A null server marks the responder as shut down: register_service refuses from now on, and a
    // further shutdown returns at once.
    server_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

 private:
  // The service's records with the TTLs it is advertised with: the address record short
  // (it follows the LAN address), the rest long. Built one by one because the library's
  // own service call gives SRV the host TTL.
  int add_records(AvahiSEntryGroup* group, const ServiceRecord& record, const char* service_name,
                  const char* type_name, const AvahiAddress& address) {
    // Takes over the caller's reference. The server keeps a reference of its own to a record it
    // accepts, so ours is dropped whether or not the add succeeds. A null record becomes an
    // out-of-memory error, which lets the code below pass on allocation results unchecked.
    const auto add = [&](AvahiRecord* r, AvahiPublishFlags flags) {
      RecordRef ref{r};
      if (r == nullptr) return static_cast<int>(AVAHI_ERR_NO_MEMORY);
      return avahi_server_add(server_, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, flags, r);
    };
    // Unique records claim their name for this host alone and are probed for conflicts. The PTR
    // records below go without the flag, because many hosts may answer for the same service type.
    const auto unique = static_cast<AvahiPublishFlags>(AVAHI_PUBLISH_UNIQUE);

    AvahiRecord* a = avahi_record_new_full(record.host.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A, record.host_ttl);
    if (a != nullptr) a->data.a.address = address.data.ipv4;
    if (int rc = add(a, unique); rc < 0) return rc;

    AvahiRecord* srv = avahi_record_new_full(service_name, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_SRV, record.other_ttl);
    if (srv != nullptr) {
      srv->data.srv.priority = 0;
      srv->data.srv.weight = 0;
      srv->data.srv.port = record.port;
      // The record frees its strings with the library's allocator when the last reference goes, so
      // it must be given a library-made copy, not a pointer into the ServiceRecord.
      srv->data.srv.name = avahi_normalize_name_strdup(record.host.c_str());
    }
    if (int rc = add(srv, unique); rc < 0) return rc;

    // No properties: a TXT record with one empty string, as DNS-SD wants.
    AvahiRecord* txt = avahi_record_new_full(service_name, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT, record.other_ttl);
    if (txt != nullptr) txt->data.txt.string_list = nullptr;
    if (int rc = add(txt, unique); rc < 0) return rc;

    AvahiRecord* ptr = avahi_record_new_full(type_name, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR, record.other_ttl);
    if (ptr != nullptr) ptr->data.ptr.name = avahi_strdup(service_name);
    if (int rc = add(ptr, AvahiPublishFlags{}); rc < 0) return rc;

    // Lets browsers that enumerate service types find the type.
    AvahiRecord* types = avahi_record_new_full("_services._dns-sd._udp.local", AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR,
                                               record.other_ttl);
    if (types != nullptr) types->data.ptr.name = avahi_strdup(type_name);
    return add(types, AvahiPublishFlags{});
  }

  // Guards the three members below. Take it before the poll lock, not the other way round.
  std::mutex mutex_;
  AvahiThreadedPoll* poll_;
  AvahiServer* server_;
  // Committed groups by full service name. The server owns them, so the pointers are valid only as
  // long as it lives.
  std::map<std::string, AvahiSEntryGroup*> groups_;
};

}  // namespace

TextResult<std::unique_ptr<Responder>> create_avahi_responder() {
  // The log function is global to the library, so one routing serves all responders; it is set
  // before the server starts to log.
  static std::once_flag log_routed;
  std::call_once(log_routed, [] { avahi_set_log_function(forward_avahi_log); });
  AvahiThreadedPoll* poll = avahi_threaded_poll_new();
  if (poll == nullptr) return std::unexpected(avahi_text(AVAHI_ERR_NO_MEMORY));
  const AvahiPoll* api = avahi_threaded_poll_get(poll);

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.use_ipv4 = 1;
  config.use_ipv6 = 0;
  config.publish_hinfo = 0;
  // With the host's own addresses left out, the A record in add_records is what lets clients
  // resolve the SRV target.
  config.publish_addresses = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.enable_wide_area = 0;
  config.enable_reflector = 0;
  config.disallow_other_stacks = 0;
  int error = 0;
  AvahiServer* server = avahi_server_new(api, &config, on_server_state, nullptr, &error);
  // The server has made its own copy of the configuration, so ours is released on success and
  // failure alike.
  avahi_server_config_free(&config);
  if (server == nullptr) {
    avahi_threaded_poll_free(poll);
    return std::unexpected(avahi_text(error));
  }

  // A time of zero lies in the past, so the timeout is due as soon as the loop first runs. It is
  // added before the thread starts, which is why no poll lock is needed here.
  const timeval now{};
  api->timeout_new(api, &now, name_poll_thread, const_cast<AvahiPoll*>(api));
  if (int rc = avahi_threaded_poll_start(poll); rc < 0) {
    avahi_server_free(server);
    avahi_threaded_poll_free(poll);
    return std::unexpected(avahi_text(rc));
  }
  return std::unique_ptr<Responder>(std::make_unique<AvahiResponder>(poll, server));
}

}  // namespace zentrix::mdns
