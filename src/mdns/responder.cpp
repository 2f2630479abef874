/*
 * Turns an instance, host and address into a checked service record, and a record into the full
 * name it is published under.
 */
#include "mdns/responder.h"

#include <fmt/format.h>

#include <charconv>

namespace zentrix::mdns {

namespace {

// Each pass cuts one part off the front, and only the fourth may have no dot after it: "1.2.3"
// fails at the third part, "1.2.3.4.5" at the fourth.
bool is_dotted_ipv4(std::string_view text) {
  for (int part_no = 0; part_no < 4; ++part_no) {
    const std::size_t dot = text.find('.');
    if ((part_no == 3) != (dot == std::string_view::npos)) return false;
    const std::string_view part = text.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The number must use up the whole part, so "1a" fails; "010" passes and reads as decimal 10.
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255) {
      return false;
    }
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace

std::string full_service_name(const ServiceRecord& record) {
  // The instance's own dots are not escaped: "h1.zelv" gives "h1.zelv._http._tcp.local." with the
  // default type.
  return fmt::format("{}.{}.local.", record.instance, record.type);
}

TextResult<ServiceRecord> build_service_record(std::string instance, std::string host, std::string address) {
  // A DNS label holds at most 63 bytes; the host name is checked again by the responder.
  if (instance.empty() || instance.size() > 63) return std::unexpected(fmt::format("invalid instance name '{}'", instance));
  if (host.empty() || host.size() > 253) return std::unexpected(fmt::format("invalid host name '{}'", host));
  if (!is_dotted_ipv4(address)) return std::unexpected(fmt::format("invalid IPv4 address '{}'", address));
  // Type, port and TTLs keep the struct's defaults.
  ServiceRecord record;
  record.instance = std::move(instance);
  record.host = std::move(host);
  record.address = std::move(address);
  return record;
}

}  // namespace zentrix::mdns
