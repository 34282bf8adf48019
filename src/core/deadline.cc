/*
 * Keeps a time budget as an absolute end time and works out what is left on each query. A deadline
 * made with an injected clock must be queried with that same clock, or the subtraction mixes two
 * time scales. Cancellation reads as no time left.
 */
#include "core/deadline.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "utils/errors.h"

namespace quorvan {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

static double now(const Clock& clock) { return clock ? clock() : monotonic_seconds(); }

Deadline::Deadline(double expires_at, CancelPredicate cancelled)
    : expires_at_(expires_at), cancelled_(std::move(cancelled)) {}

Deadline Deadline::after(double timeout_seconds, const Clock& clock, CancelPredicate cancelled) {
  if (!std::isfinite(timeout_seconds) || timeout_seconds < 0.0)
    throw ValueError("timeout must be finite and nonnegative");
  return Deadline(now(clock) + timeout_seconds, std::move(cancelled));
}

double Deadline::remaining(const Clock& clock) const {
  if (cancelled_ && cancelled_()) return 0.0;
  double left = expires_at_ - now(clock);
  return left > 0.0 ? left : 0.0;
}

std::uint32_t Deadline::remaining_milliseconds(const Clock& clock) const {
  double left = remaining(clock);
  if (left <= 0.0) return 0;
  // Rounds up so that a wait does not end early: 0.0004 s becomes 1 ms, not 0.
  double ms = std::ceil(left * 1000.0);
  // Capped before the cast, which is undefined for out-of-range values; the negated test also
  // catches NaN.
  if (!(ms < static_cast<double>(MAX_MILLISECONDS))) return MAX_MILLISECONDS;
  return std::max<std::uint32_t>(1u, static_cast<std::uint32_t>(ms));
}

Deadline Deadline::narrowed(double limit_seconds, const Clock& clock) const {
  Deadline own = after(limit_seconds, clock);
  return Deadline(std::min(expires_at_, own.expires_at_), cancelled_);
}

}  // namespace quorvan
