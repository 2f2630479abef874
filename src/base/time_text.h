#pragma once

// RFC 3339 texts in UTC, as the cloud and our records write them: 0, 3, 6 or 9
// fraction digits (as many as the value needs), and either "+00:00" or "Z".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zentrix::base {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class TimeSuffix { Offset, Z };

[[nodiscard]] std::string format_rfc3339(SysTime t, TimeSuffix suffix);
[[nodiscard]] std::string now_rfc3339(TimeSuffix suffix);
// The current UTC time as a file name part: now_rfc3339 with Z, without ':' and '-'.
[[nodiscard]] std::string now_file_stamp();
// The UTC time to the second as a file name part: "20261216-101626".
[[nodiscard]] std::string file_name_time(SysTime t);
// Accepts any offset ("Z", "+hh:mm", "-hh:mm"), any number of fraction digits, and a
// lower-case 't'/'z'. The result is in UTC.
[[nodiscard]] std::optional<SysTime> parse_rfc3339(std::string_view text);
// The same text to the whole second (any fraction dropped), for any year 0000-9999:
// it tells a well-formed time that parse_rfc3339 cannot hold from an unreadable text.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_rfc3339_seconds(std::string_view text);
// An RFC 2822 date as HTTP's Date header carries it ("Tue, 15 Dec 2026 10:00:00 GMT"):
// the day name is optional (checked when given), seconds are optional, the zone is
// "+hhmm"/"-hhmm", "GMT", "UT", "Z" or a US zone name; two- and three-digit years are
// read as the obsolete syntax says. Leading and trailing blanks are allowed.
[[nodiscard]] std::optional<SysTime> parse_rfc2822(std::string_view text);

}  // namespace zentrix::base
