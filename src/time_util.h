// Wall-clock helpers: RFC 3339 UTC stamps and millisecond counts since 1970.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mossgrove {

// `t` in RFC 3339 UTC with 0, 3, 6 or 9 fraction digits (the fewest exact ones) and "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// The current time as `rfc3339_utc` writes it.
std::string now_rfc3339_utc();
// Whole milliseconds since 1970-01-01 00:00 UTC, rounded down; 0 for times before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);
// The current time as `unix_millis` counts it.
std::uint64_t now_unix_millis();

}  // namespace mossgrove
