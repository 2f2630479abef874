#pragma once

// A LAN neighbour for multicast DNS tests: a second network namespace joined to the
// test's own private one (support/private_netns.h) by a veth pair with documentation
// addresses (ours 192.0.2.1, the neighbour's 192.0.2.2, a 224.0.0.0/4 route on both
// ends), and a small DNS message writer and reader to query from it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::test {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypePtr = 12;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeSrv = 33;

// Names are dotted texts without the final dot; a dot inside a label is written "\.".
struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::string value;  // A: the address; PTR and SRV: the target name
  std::uint16_t port = 0;  // SRV
};

struct DnsMessage {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<DnsRecord> records;  // answers, authority and additional records together
};

// A standard query for one name and type.
std::string dns_query(std::uint16_t id, std::string_view name, std::uint16_t type);
std::optional<DnsMessage> parse_dns(std::string_view wire);

class MdnsNeighbour {
 public:
  // Needs the test to be in its private network namespace already; error() says why not.
  MdnsNeighbour();
  ~MdnsNeighbour();
  MdnsNeighbour(const MdnsNeighbour&) = delete;
  MdnsNeighbour& operator=(const MdnsNeighbour&) = delete;

  const std::string& error() const { return error_; }

  // Moves our end of the link to another address (prefix length 24).
  bool change_our_address(const std::string& from, const std::string& to);

  // A UDP socket in the neighbour's namespace at 192.0.2.2: port 0 for an ephemeral one
  // (a legacy unicast querier), 5353 for a full mDNS participant that joined 224.0.0.251.
  int open_socket(std::uint16_t port);
  // Sends `wire` from `fd` to 224.0.0.251:5353.
  bool send_multicast(int fd, std::string_view wire);
  // What arrives on `fd` within `wait`, with the sender's port.
  struct Received {
    DnsMessage message;
    std::uint16_t from_port = 0;
  };
  std::vector<Received> receive(int fd, std::chrono::milliseconds wait);

 private:
  bool run(const std::vector<std::string>& argv, bool in_neighbour);

  std::string error_;
  int ns_fd_ = -1;
  std::string ns_path_;
  std::vector<int> sockets_;
};

}  // namespace zentrix::test
