/*
 * Identifies the machine by its id file, a network adapter's hardware address and its host name.
 * The MAC lookup walks a folder with one subfolder per adapter, orders the adapters by interface
 * index and takes the first usable address. The two file-based lookups return an error with a
 * reason, while the host name is just empty on failure.
 */
#include "os/machine.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace zentrix::os {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "aa:bb:cc:dd:ee:ff" → six bytes; anything else (infiniband's 20 bytes, tunnels) is skipped.
std::optional<MacAddress> parse_mac(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // Six pairs of digits and five colons make 17 characters.
  if (text.size() != 17) return std::nullopt;
  MacAddress mac{};
  for (std::size_t i = 0; i < 6; ++i) {
    // The separators stand at positions 2, 5, 8, 11 and 14, just before each pair but the first.
    if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
    unsigned value = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      char c = text[i * 3 + j];
      // Each digit shifts the one before it up by four bits: "af" gives 10, then 10 * 16 + 15 =
      // 175.
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    mac[i] = static_cast<std::uint8_t>(value);
  }
  return mac;
}

}  // namespace

Result<std::string> read_machine_id(const fs::path& file) {
  std::ifstream in(file);
  if (!in) {
    return fail(AppError::invalid_config("Failed to read the machine id: " + file.string() + ": " +
                                         std::error_code(errno, std::system_category()).message()));
  }
  std::string word;
  // Reading one word drops the trailing newline, and fails for a file that is empty or holds only
  // whitespace.
  if (!(in >> word)) return fail(AppError::invalid_config("Could not find the machine id in " + file.string()));
  return word;
}

Result<MacAddress> first_mac_address(const fs::path& net_dir) {
  std::error_code ec;
  std::vector<std::pair<long, fs::path>> adapters;
  // If the folder cannot be opened, the iterator equals `end` at once and `ec` is reported after
  // the loop.
  for (fs::directory_iterator it(net_dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto index_text = read_small_file(it->path() / "ifindex");
    long index = 0;
    // Entries without a readable numeric ifindex are not adapters and are skipped.
    if (!index_text || !(std::istringstream(*index_text) >> index)) continue;
    adapters.emplace_back(index, it->path());
  }
  if (ec) return fail(AppError::invalid_config("Failed to get MAC address: " + ec.message()));
  // Directory order is not defined, so sorting by interface index makes the choice repeatable.
  std::sort(adapters.begin(), adapters.end());
  for (const auto& [index, dir] : adapters) {
    auto text = read_small_file(dir / "address");
    if (!text) continue;
    auto mac = parse_mac(*text);
    // The loopback adapter has an all-zero address, which identifies nothing.
    if (mac && std::any_of(mac->begin(), mac->end(), [](std::uint8_t b) { return b != 0; })) return *mac;
  }
  return fail(AppError::invalid_config("No MAC address found"));
}

std::string host_name() {
  char buf[256] = {};
  // The size passed leaves the last byte zero, so the text is terminated even if the name was cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace zentrix::os
