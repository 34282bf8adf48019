#include "platform/local_clock.h"

#include <windows.h>

#include <cstdint>

namespace quorvan {

// The offset is the local calendar reading taken as UTC minus the instant itself.
LocalClockReading read_local_clock() {
  FILETIME file_time{};
  ::GetSystemTimePreciseAsFileTime(&file_time);
  std::uint64_t ticks = (static_cast<std::uint64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
  constexpr std::uint64_t UNIX_EPOCH_TICKS = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks
  std::uint64_t since_epoch = ticks - UNIX_EPOCH_TICKS;
  std::time_t seconds = static_cast<std::time_t>(since_epoch / 10000000ULL);
  LocalClockReading reading;
  reading.microseconds = static_cast<long>((since_epoch % 10000000ULL) / 10);
  ::localtime_s(&reading.local, &seconds);
  std::tm copy = reading.local;
  reading.utc_offset_seconds = static_cast<long>(::_mkgmtime(&copy) - seconds);
  return reading;
}

}  // namespace quorvan
