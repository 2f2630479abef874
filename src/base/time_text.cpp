/*
 * Turns nanosecond UTC times into text and reads RFC 3339 and RFC 2822 dates back into them. Both
 * RFC 3339 parsers share one reader that checks the fields, and they differ only in the precision
 * and year range of the result. Digit groups go through one helper that checks bounds before it
 * reads. Every parser gives nullopt on text it does not accept, and subtracts the zone offset last
 * to reach UTC.
 */
#include "base/time_text.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <vector>

namespace zentrix::base {

using namespace std::chrono;

std::string format_rfc3339(SysTime t, TimeSuffix suffix) {
  // Rounding down, not toward zero, keeps the time of day non-negative for times before 1970.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  const auto nanos = static_cast<long long>(tod.subseconds().count());
  std::string fraction;
  // The fraction takes the shortest of the three widths that loses nothing: 250'000'000 ns gives
  // ".250", 1'500'000 ns gives ".001500", and a whole second gives no fraction at all.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) fraction = fmt::format(".{:06}", nanos / 1'000);
    else fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), fraction,
                     suffix == TimeSuffix::Z ? "Z" : "+00:00");
}

std::string now_rfc3339(TimeSuffix suffix) {
  return format_rfc3339(time_point_cast<nanoseconds>(system_clock::now()), suffix);
}

std::string now_file_stamp() {
  // The Z suffix matters here: it holds neither of the erased characters, so
  // "2026-12-15T10:00:00.123Z" becomes "20261215T100000.123Z".
  std::string stamp = now_rfc3339(TimeSuffix::Z);
  std::erase_if(stamp, [](char c) { return c == ':' || c == '-'; });
  return stamp;
}

std::string file_name_time(SysTime t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{floor<seconds>(t - day)};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

namespace {

// Reads exactly n digits at pos into out. Use out only after true, since a failure may leave it
// untouched or half read. Callers ask for four digits at most, so the int cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

namespace {

// The fields of an RFC 3339 text, checked, before they become a time.
struct Rfc3339Fields {
  year_month_day ymd;
  int h, mi, se;
  long long nanos;
  int offset_minutes;
};

// Reads the fixed 19-character date and time by position, then an optional fraction, then a
// mandatory zone. The fields stay in the text's own local time, with the offset beside them for
// the caller to subtract.
std::optional<Rfc3339Fields> read_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length check comes before the first direct index, so positions up to 18 exist for the
  // separator tests after it.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits past the ninth are skipped but still counted, so pos reaches the zone; they are cut
      // off, not rounded.
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    // Signed minutes east of UTC: "-05:30" gives -330.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole value unreadable.
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Two digits can hold up to 99, so ranges are checked here, and ok() refuses dates such as 30
  // February. Second 60 is let through for leap seconds; the later addition carries it into the
  // next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return Rfc3339Fields{ymd, h, mi, se, nanos, offset_minutes};
}

}  // namespace

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  const auto f = read_rfc3339(s);
  if (!f) return std::nullopt;
  // The nanoseconds of the result hold the years 1678 to 2261: a date outside them is not
  // one this program can compare, and would overflow.
  if (f->ymd.year() < year{1678} || f->ymd.year() > year{2261}) return std::nullopt;
  SysTime t = sys_days{f->ymd} + hours{f->h} + minutes{f->mi} + seconds{f->se} + nanoseconds{f->nanos};
  // A zone east of UTC is ahead of it, so its offset is taken away: 10:00 at +02:00 is 08:00 UTC.
  return t - minutes{f->offset_minutes};
}

// Needs no year check, unlike parse_rfc3339: a count of seconds has room for any four-digit year.
std::optional<sys_seconds> parse_rfc3339_seconds(std::string_view s) {
  const auto f = read_rfc3339(s);
  if (!f) return std::nullopt;
  return sys_days{f->ymd} + hours{f->h} + minutes{f->mi} + seconds{f->se} - minutes{f->offset_minutes};
}

namespace {

// The order is part of the meaning: the index must equal weekday::c_encoding(), where Sunday is 0.
// In the month table, the index plus one is the month number.
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Finds a whole word regardless of case. Only the word is lowered, so the tables must hold
// lower-case names; "Tuesday" does not match "tue".
template <std::size_t N>
std::optional<std::size_t> name_index(const std::array<std::string_view, N>& names, std::string_view word) {
  const std::string w = lower_ascii(word);
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == w) return i;
  }
  return std::nullopt;
}

// Like digits, but the whole text must be the number. The max length also keeps the value within
// an int.
bool all_digits(std::string_view s, std::size_t min, std::size_t max, int& out) {
  return s.size() >= min && s.size() <= max && digits(s, 0, s.size(), out);
}

// Minutes east of UTC.
std::optional<int> zone_minutes(std::string_view zone) {
  if ((zone.size() == 5) && (zone[0] == '+' || zone[0] == '-')) {
    int hh, mm;
    if (!digits(zone, 1, 2, hh) || !digits(zone, 3, 2, mm) || mm > 59) return std::nullopt;
    // For example "-0530" gives -(5 * 60 + 30) = -330.
    return (hh * 60 + mm) * (zone[0] == '-' ? -1 : 1);
  }
  static constexpr std::array<std::pair<std::string_view, int>, 12> kNamed = {{
      {"gmt", 0}, {"ut", 0}, {"utc", 0}, {"z", 0}, {"est", -5 * 60}, {"edt", -4 * 60}, {"cst", -6 * 60},
      {"cdt", -5 * 60}, {"mst", -7 * 60}, {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60}}};
  const std::string z = lower_ascii(zone);
  for (const auto& [name, minutes] : kNamed) {
    if (name == z) return minutes;
  }
  return std::nullopt;
}

}  // namespace

// Splits the text at blanks and expects day, month, year, time and zone, after an optional day
// name that ends in a comma. The words are views into text, so nothing is copied.
std::optional<SysTime> parse_rfc2822(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = text.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    // The last word has no blank after it; min turns npos into the end of the text.
    const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    words.push_back(text.substr(start, end - start));
    pos = end;
  }
  std::optional<std::size_t> day_name;
  if (!words.empty() && words[0].ends_with(',')) {
    day_name = name_index(kDayNames, words[0].substr(0, words[0].size() - 1));
    if (!day_name) return std::nullopt;
    words.erase(words.begin());
  }
  if (words.size() != 5) return std::nullopt;
  int d, y, h, mi, se = 0;
  const auto mo = name_index(kMonthNames, words[1]);
  if (!all_digits(words[0], 1, 2, d) || !mo || !all_digits(words[2], 2, 4, y)) return std::nullopt;
  // Two digits pivot at 50, so 49 is 2049 and 50 is 1950. Three digits count from 1900, so 126 is
  // 2026.
  if (words[2].size() == 2) y += y < 50 ? 2000 : 1900;
  else if (words[2].size() == 3) y += 1900;
  const std::string_view t = words[3];
  // Only "hh:mm" and "hh:mm:ss" lengths pass, which makes the fixed indexes below valid. Without
  // seconds, se keeps its 0.
  if (!(t.size() == 5 || t.size() == 8) || t[2] != ':' || !digits(t, 0, 2, h) || !digits(t, 3, 2, mi)) {
    return std::nullopt;
  }
  if (t.size() == 8 && (t[5] != ':' || !digits(t, 6, 2, se))) return std::nullopt;
  const auto zone = zone_minutes(words[4]);
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(*mo + 1)}, day{static_cast<unsigned>(d)}};
  if (!zone || !ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // Compared with the date as written, before the zone shift, which could move it to another day.
  // It follows the ok() check because an invalid date has no weekday.
  if (day_name && weekday{sys_days{ymd}}.c_encoding() != *day_name) return std::nullopt;
  const SysTime local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
  return local - minutes{*zone};
}

}  // namespace zentrix::base
