#pragma once

// The daily backup time: "HH:MM" in the machine's local time, and the next instant it
// falls on. Local time follows TZ (or /etc/localtime) through the C library.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zentrix::scheduler {

struct DailyTime {
  unsigned hour = 0;
  unsigned minute = 0;
};

// Hour and minute before and after the first ":", each an unsigned decimal number
// (hour <= 23, minute <= 59). Anything after a second ":" is ignored ("02:30:15").
[[nodiscard]] std::optional<DailyTime> parse_backup_time(std::string_view text);

// The next instant after `now` whose local date is today or tomorrow and whose local
// time is `at`. The run keeps its local time on the days the clock changes, so a day
// between two runs is 23 or 25 hours long then. A time the change skips runs at the
// first instant after the gap (02:30 → 03:00 when 02:00 jumps to 03:00); a time the
// change repeats runs at the earlier of its two instants, once.
[[nodiscard]] std::chrono::system_clock::time_point next_daily_run(std::chrono::system_clock::time_point now,
                                                                   DailyTime at);

// The next run after `now` that also lies after `last`, the time the previous run was
// for: the wait runs on the steady clock, so when the wall clock is set back past a run
// (a time server's correction), the time just run falls after `now` once more and would
// run twice.
[[nodiscard]] std::chrono::system_clock::time_point next_daily_run_after(
    std::chrono::system_clock::time_point now, DailyTime at, std::optional<std::chrono::system_clock::time_point> last);

// "%Y-%m-%d %H:%M" in local time.
[[nodiscard]] std::string local_minute_text(std::chrono::system_clock::time_point t);

}  // namespace zentrix::scheduler
