#pragma once

#include <ctime>

namespace quorvan {

// The current wall-clock time in the system's zone.
struct LocalClockReading {
  std::tm local{};               // calendar fields in the local zone
  long microseconds = 0;         // 0..999999 past local's second
  long utc_offset_seconds = 0;   // local time minus UTC at this instant
};

LocalClockReading read_local_clock();

}  // namespace quorvan
