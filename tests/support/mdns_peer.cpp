/*
 * Builds a second network namespace joined to the test's own by a veth pair, and exchanges
 * multicast DNS messages across it. The constructor creates the namespace and configures both ends
 * through run(), which leaves a failing command in error_. Sockets are opened inside that
 * namespace but used from the test's thread, and sockets_ keeps them until the destructor closes
 * them. dns_query() writes a question for send_multicast() to send, while receive() hands what
 * arrives to parse_dns(), which reads it through Reader.
 */
#include "support/mdns_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "os/subprocess.h"

namespace zentrix::test {

namespace {

// Both ends sit in one /24, so each reaches the other over the link without a gateway.
constexpr const char* kOurAddress = "192.0.2.1";
constexpr const char* kNeighbourAddress = "192.0.2.2";
constexpr const char* kMdnsGroup = "224.0.0.251";

// High byte first, the network order DNS uses: 12 becomes 0x00 0x0C.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

// A cursor over one message. The first read past the end clears `ok` and nothing sets it again, so
// a caller can read several fields and check once.
struct Reader {
  std::string_view wire;
  std::size_t pos = 0;
  bool ok = true;

  std::uint32_t take(int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      if (pos >= wire.size()) {
        ok = false;
        return 0;
      }
      v = (v << 8) | static_cast<unsigned char>(wire[pos++]);
    }
    return v;
  }

  // A possibly compressed name; dots inside labels come out as "\.".
  std::string name() {
    // `at` walks the labels while `pos` stays the caller's place in the record: once a pointer has
    // been followed, the walk goes on elsewhere and must no longer move `pos`.
    std::string out;
    std::size_t at = pos;
    bool jumped = false;
    // The limit ends a message whose pointers form a loop; such a name fails like a truncated one.
    for (int hops = 0; hops < 64; ++hops) {
      if (at >= wire.size()) break;
      const auto len = static_cast<unsigned char>(wire[at]);
      if (len == 0) {
        if (!jumped) pos = at + 1;
        return out;
      }
      // Two set top bits mark a pointer, and the other 14 bits are an offset from the start of the
      // message: 0xC0 0x0C continues the name at byte 12, just after the header.
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= wire.size()) break;
        const std::size_t target = ((len & 0x3F) << 8) | static_cast<unsigned char>(wire[at + 1]);
        if (!jumped) pos = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if (at + 1 + len > wire.size()) break;
      if (!out.empty()) out += '.';
      for (char c : wire.substr(at + 1, len)) {
        // Without the escape, a label "a.b" could not be told from the two labels "a" and "b".
        if (c == '.' || c == '\\') out += '\\';
        out += c;
      }
      at += 1 + len;
    }
    ok = false;
    return out;
  }
};

}  // namespace

// The name is split at each dot, with no escapes understood: "a.local" becomes 1 "a" 5 "local" 0.
// Labels must be non-empty and at most 63 bytes, as the length byte has no room for more.
std::string dns_query(std::uint16_t id, std::string_view name, std::uint16_t type) {
  std::string out;
  put16(out, id);
  put16(out, 0);  // flags: a standard query
  // One question, then no answer, authority or additional records.
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  // With `<=` the last label is written too: for "a.local" the starts are 0 and 2, and the next
  // one, 8, lies past the size 7.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out.append(name.substr(start, dot - start));
    start = dot + 1;
  }
  out += '\0';
  put16(out, type);
  put16(out, 1);  // class IN
  return out;
}

std::optional<DnsMessage> parse_dns(std::string_view wire) {
  Reader r{wire};
  DnsMessage msg;
  msg.id = static_cast<std::uint16_t>(r.take(2));
  // The top bit of the flags tells a response from a query.
  msg.response = (r.take(2) & 0x8000) != 0;
  const std::uint32_t questions = r.take(2);
  // The three record counts are only summed, so the order in which the calls are evaluated does
  // not matter.
  const std::uint32_t records = r.take(2) + r.take(2) + r.take(2);
  for (std::uint32_t i = 0; i < questions && r.ok; ++i) {
    r.name();
    // The question's type and class.
    r.take(4);
  }
  for (std::uint32_t i = 0; i < records && r.ok; ++i) {
    DnsRecord rec;
    rec.name = r.name();
    rec.type = static_cast<std::uint16_t>(r.take(2));
    r.take(2);  // class and cache-flush bit
    rec.ttl = r.take(4);
    const std::size_t length = r.take(2);
    const std::size_t end = r.pos + length;
    // Checked before the data is used, because inet_ntop below reads four bytes straight from the
    // buffer without going through Reader.
    if (end > wire.size()) return std::nullopt;
    if (rec.type == kDnsTypeA && length == 4) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, wire.data() + r.pos, text, sizeof text);
      rec.value = text;
    } else if (rec.type == kDnsTypePtr) {
      rec.value = r.name();
    } else if (rec.type == kDnsTypeSrv) {
      r.take(4);  // priority, weight
      rec.port = static_cast<std::uint16_t>(r.take(2));
      rec.value = r.name();
    }
    // Continues at the stated end of the data, whatever was read of it. This also steps over types
    // not decoded here, which keep an empty value.
    r.pos = end;
    msg.records.push_back(std::move(rec));
  }
  // The loops test `ok` only before each entry, so a cut inside the last one shows up here.
  if (!r.ok) return std::nullopt;
  return msg;
}

MdnsNeighbour::MdnsNeighbour() {
  // The neighbour's namespace outlives the thread that made it through the descriptor.
  std::thread maker([this] {
    // Unsharing in a thread of its own moves only that thread; the test's thread stays in its
    // namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    ns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY);
  });
  maker.join();
  if (!error_.empty()) return;
  if (ns_fd_ < 0) {
    error_ = "cannot open the neighbour's namespace";
    return;
  }
  // The path names this process by its pid, since "self" would mean the ip or nsenter child that
  // opens it.
  ns_path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ns_fd_);
  // The order matters: zxmdns1 must be moved before it gets its address, as the neighbour's
  // commands look for it in their own namespace, and each multicast route needs its link up. The
  // chain stops at the first failure, so error_ names that command.
  const bool ok = run({"ip", "link", "add", "zxmdns0", "type", "veth", "peer", "name", "zxmdns1"}, false) &&
                  run({"ip", "link", "set", "zxmdns1", "netns", ns_path_}, false) &&
                  run({"ip", "addr", "add", std::string(kOurAddress) + "/24", "dev", "zxmdns0"}, false) &&
                  run({"ip", "link", "set", "zxmdns0", "up"}, false) &&
                  run({"ip", "route", "add", "224.0.0.0/4", "dev", "zxmdns0"}, false) &&
                  run({"ip", "addr", "add", std::string(kNeighbourAddress) + "/24", "dev", "zxmdns1"}, true) &&
                  run({"ip", "link", "set", "zxmdns1", "up"}, true) &&
                  run({"ip", "link", "set", "lo", "up"}, true) &&
                  run({"ip", "route", "add", "224.0.0.0/4", "dev", "zxmdns1"}, true);
  if (!ok && error_.empty()) error_ = "veth set-up failed";
}

// Deleting zxmdns0 removes its peer as well. After a partly failed set-up the link may not exist,
// so the result is ignored.
MdnsNeighbour::~MdnsNeighbour() {
  for (int fd : sockets_) ::close(fd);
  if (ns_fd_ >= 0) {
    (void)run({"ip", "link", "del", "zxmdns0"}, false);
    ::close(ns_fd_);
  }
}

// For the neighbour the command is run through nsenter. A command that could not be run and one
// that exited with a failure both return false, with the command line and the reason in error_.
bool MdnsNeighbour::run(const std::vector<std::string>& argv, bool in_neighbour) {
  os::Command cmd;
  if (in_neighbour) cmd.argv = {"nsenter", "--net=" + ns_path_};
  cmd.argv.insert(cmd.argv.end(), argv.begin(), argv.end());
  cmd.description = "network set-up";
  cmd.timeout = std::chrono::seconds(20);
  auto out = os::run_command(cmd);
  if (!out || !out->success()) {
    std::string joined;
    for (const auto& a : cmd.argv) joined += a + " ";
    error_ = joined + ": " + (out ? out->stderr_text : out.error().to_string());
    return false;
  }
  return true;
}

bool MdnsNeighbour::change_our_address(const std::string& from, const std::string& to) {
  // Deleting a primary address takes the secondaries of its subnet with it: remove first.
  return run({"ip", "addr", "del", from + "/24", "dev", "zxmdns0"}, false) &&
         run({"ip", "addr", "add", to + "/24", "dev", "zxmdns0"}, false);
}

// Returns -1 on failure. A socket belongs for good to the namespace it was created in, so only its
// creation needs the short-lived thread that enters the neighbour's.
int MdnsNeighbour::open_socket(std::uint16_t port) {
  int fd = -1;
  std::thread inside([&] {
    if (::setns(ns_fd_, CLONE_NEWNET) != 0) return;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  });
  inside.join();
  if (fd < 0) return -1;
  // Recorded before the steps that can still fail, so the destructor closes it even when -1 is
  // returned.
  sockets_.push_back(fd);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // The participant listens on the group's port on every address; the legacy querier
  // sends from its own address.
  ::inet_pton(AF_INET, port == 0 ? kNeighbourAddress : "0.0.0.0", &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  in_addr local{};
  ::inet_pton(AF_INET, kNeighbourAddress, &local);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
  // The default multicast TTL is 1; mDNS uses 255.
  const unsigned char ttl = 255;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // Only the participant joins the group; the socket on an ephemeral port gets just what is sent
  // to its own address.
  if (port != 0) {
    ip_mreq join{};
    ::inet_pton(AF_INET, kMdnsGroup, &join.imr_multiaddr);
    join.imr_interface = local;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return -1;
  }
  return fd;
}

bool MdnsNeighbour::send_multicast(int fd, std::string_view wire) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  ::inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
  return ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(wire.size());
}

// Collects for the whole of `wait` instead of stopping at the first message. The deadline is
// fixed: with 500 ms, a datagram after 200 ms leaves 300 ms for the next poll. Datagrams that do
// not parse are dropped.
std::vector<MdnsNeighbour::Received> MdnsNeighbour::receive(int fd, std::chrono::milliseconds wait) {
  std::vector<Received> out;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[9000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    if (auto msg = parse_dns(std::string_view(buf, static_cast<std::size_t>(n)))) {
      out.push_back({std::move(*msg), ntohs(from.sin_port)});
    }
  }
  return out;
}

}  // namespace zentrix::test
