#include "scheduler/daily_time.h"

#include <time.h>

#include <algorithm>
#include <compare>
#include <array>
#include <tuple>

#include "base/text.h"

namespace zentrix::scheduler {

namespace {

using Clock = std::chrono::system_clock;

struct LocalMinute {
  int year, month, day, hour, minute;
  auto operator<=>(const LocalMinute&) const = default;
};

LocalMinute local_minute(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

// The first instant of the local date `day` at hour:minute, under the rules above.
std::time_t resolve(const LocalMinute& wanted) {
  std::array<std::time_t, 3> guesses{};
  const std::array<int, 3> dst_flags{-1, 0, 1};
  for (std::size_t i = 0; i < guesses.size(); ++i) {
    std::tm tm{};
    tm.tm_year = wanted.year;
    tm.tm_mon = wanted.month;
    tm.tm_mday = wanted.day;
    tm.tm_hour = wanted.hour;
    tm.tm_min = wanted.minute;
    tm.tm_isdst = dst_flags[i];
    guesses[i] = ::mktime(&tm);
  }
  // mktime reads the time with each offset in force around then; a guess counts only
  // when it really shows the wanted time. Two that do: the time is repeated.
  std::optional<std::time_t> best;
  std::time_t low = guesses[0];
  std::time_t high = guesses[0];
  for (const auto g : guesses) {
    low = std::min(low, g);
    high = std::max(high, g);
    if (local_minute(g) == wanted && (!best || g < *best)) best = g;
  }
  if (best) return *best;
  // Skipped by the change: the first instant whose local time is past the wanted one
  // lies between the guesses (they straddle the gap).
  while (low < high) {
    const std::time_t mid = low + (high - low) / 2;
    if (local_minute(mid) > wanted) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return high;
}

}  // namespace

std::optional<DailyTime> parse_backup_time(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find(':'));
  const auto is_digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view hour_text = text.substr(0, colon);
  if (!is_digits(hour_text) || !is_digits(rest)) return std::nullopt;
  const auto hour = base::parse_unsigned_decimal(hour_text);
  const auto minute = base::parse_unsigned_decimal(rest);
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return DailyTime{*hour, *minute};
}

Clock::time_point next_daily_run(Clock::time_point now, DailyTime at) {
  ::tzset();
  const std::time_t now_t = Clock::to_time_t(now);
  std::tm today{};
  ::localtime_r(&now_t, &today);
  LocalMinute wanted{today.tm_year, today.tm_mon, today.tm_mday, static_cast<int>(at.hour),
                     static_cast<int>(at.minute)};
  const auto target = Clock::from_time_t(resolve(wanted));
  if (now < target) return target;
  // Tomorrow by the calendar, not 24 hours on.
  using namespace std::chrono;
  const year_month_day next{sys_days{year{today.tm_year + 1900} / month{static_cast<unsigned>(today.tm_mon + 1)} /
                                     day{static_cast<unsigned>(today.tm_mday)}} +
                            days{1}};
  wanted.year = static_cast<int>(next.year()) - 1900;
  wanted.month = static_cast<int>(static_cast<unsigned>(next.month())) - 1;
  wanted.day = static_cast<int>(static_cast<unsigned>(next.day()));
  return Clock::from_time_t(resolve(wanted));
}

Clock::time_point next_daily_run_after(Clock::time_point now, DailyTime at, std::optional<Clock::time_point> last) {
  const auto next = next_daily_run(now, at);
  if (last && next <= *last) return next_daily_run(*last, at);
  return next;
}

std::string local_minute_text(Clock::time_point t) {
  const std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::array<char, 32> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M", &tm);
  return std::string(buf.data(), n);
}

}  // namespace zentrix::scheduler
