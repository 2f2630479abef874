// Every text that reaches the configuration readers: zentrix.toml and JSON bodies.
// Whatever record a reader accepts, and any record built from the raw bytes, must
// write to TOML and read back unchanged: a save that cannot be loaded again would
// lock the operator out of every later start.

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "config/config.h"
#include "fuzz/fuzz_target.h"

namespace {

using namespace zentrix::config;

void check_round_trip(const ZentrixConfig& c) {
  auto out = config_to_toml(c);
  if (!out) return;  // a value TOML cannot hold is refused, not written
  auto again = config_from_toml(*out);
  if (!again || !(*again == c)) __builtin_trap();
}

// The input cut at NUL bytes into texts, each made valid UTF-8 (every text a reader
// hands over is): map keys, list items and plain values take odd characters alike.
ZentrixConfig record_from_bytes(std::string_view bytes) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto cut = bytes.find('\0', start);
    parts.push_back(zentrix::base::to_valid_utf8(bytes.substr(start, cut == std::string_view::npos ? cut : cut - start)));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  ZentrixConfig c = default_config();
  c.hospital_code = parts[0];
  c.docker_log_dirs = parts;
  c.jars_dir = parts.back();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ServiceMemory& s = c.performance.services[parts[i]];
    s.extra_flags.assign(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
    s.direct_mb = i;
  }
  return c;
}

}  // namespace

ZENTRIX_FUZZ_TARGET(config_readers) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = config_from_toml(text)) check_round_trip(*c);
  if (auto c = config_from_json_text(text)) check_round_trip(*c);
  (void)performance_from_json_text(text);
  check_round_trip(record_from_bytes(text));
  return 0;
}
