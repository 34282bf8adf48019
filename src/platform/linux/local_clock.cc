/*
 * Takes one real-time reading and splits it into local calendar fields, microseconds and UTC
 * offset, all from the same instant.
 */
#include "platform/local_clock.h"

#include <time.h>

namespace quorvan {

LocalClockReading read_local_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  LocalClockReading reading;
  ::localtime_r(&now.tv_sec, &reading.local);
  reading.microseconds = now.tv_nsec / 1000;
  reading.utc_offset_seconds = reading.local.tm_gmtoff;
  return reading;
}

}  // namespace quorvan
