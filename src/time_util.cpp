// RFC 3339 stamps and milliseconds since 1970.
#include "time_util.h"

#include <cstdio>

namespace mossgrove {

using namespace std::chrono;

// Splits the instant into whole days since 1970 and the nanoseconds within that day; floor rounds
// toward minus infinity, so a time before 1970 still gets a valid date and a remainder from 0
// upward.
std::string rfc3339_utc(system_clock::time_point t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  const auto day = floor<days>(ns);
  const year_month_day ymd{sys_days{day}};
  const auto in_day = ns - day;
  const auto secs = floor<seconds>(in_day);
  const hh_mm_ss<seconds> hms{secs};
  const long long frac = (in_day - secs).count();  // 0 .. 999'999'999

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()),
                        static_cast<long long>(hms.hours().count()),
                        static_cast<long long>(hms.minutes().count()),
                        static_cast<long long>(hms.seconds().count()));
  std::string out(buf, n);
  // Picks the fewest digits that lose nothing: frac 500'000'000 gives ".500", 123'400'000 gives
  // ".123400", and 123'456'789 gives all nine.
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", frac / 1'000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", frac);
    out.append(buf, n);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339_utc() { return rfc3339_utc(system_clock::now()); }

std::uint64_t unix_millis(system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // The result is unsigned, so any time before 1970 is clamped to 0 rather than wrapping around.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

std::uint64_t now_unix_millis() { return unix_millis(system_clock::now()); }

}  // namespace mossgrove
