#pragma once

#include <cstdint>
#include <functional>

namespace quorvan {

// Seconds on a monotonic clock; injectable for tests.
using Clock = std::function<double()>;
using CancelPredicate = std::function<bool()>;

// Reads std::chrono::steady_clock in seconds.
double monotonic_seconds();

// An immutable monotonic time budget with an optional cancellation predicate. Every blocking
// operation takes one and asks it how much time is left.
class Deadline {
 public:
  // Largest value remaining_milliseconds() returns: one below the Windows INFINITE wait value.
  static constexpr std::uint32_t MAX_MILLISECONDS = 0xFFFFFFFEu;

  Deadline(double expires_at, CancelPredicate cancelled = nullptr);

  // A deadline timeout_seconds after the clock's present reading. Throws ValueError
  // "timeout must be finite and nonnegative" for a negative or non-finite timeout.
  static Deadline after(double timeout_seconds, const Clock& clock = nullptr,
                        CancelPredicate cancelled = nullptr);

  // Seconds left, never negative; 0 when the cancellation predicate says so (checked first).
  double remaining(const Clock& clock = nullptr) const;
  // ceil(remaining * 1000) capped at MAX_MILLISECONDS; at least 1 while any time is left.
  std::uint32_t remaining_milliseconds(const Clock& clock = nullptr) const;
  bool expired(const Clock& clock = nullptr) const { return remaining(clock) <= 0.0; }
  bool is_cancelled() const { return cancelled_ && cancelled_(); }

  // The earlier of this deadline and `limit_seconds` from now, keeping the cancellation predicate.
  Deadline narrowed(double limit_seconds, const Clock& clock = nullptr) const;

  double expires_at() const { return expires_at_; }
  const CancelPredicate& cancelled() const { return cancelled_; }

 private:
  double expires_at_;
  CancelPredicate cancelled_;
};

}  // namespace quorvan
