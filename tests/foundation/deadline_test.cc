#include "core/deadline.h"

#include <gtest/gtest.h>

#include <limits>

#include "utils/errors.h"

namespace quorvan {
namespace {

struct FakeClock {
  double now = 1000.0;
  Clock clock() {
    return [this] { return now; };
  }
};

TEST(Deadline, RejectsNegativeAndNonFiniteTimeouts) {
  for (double bad : {-0.001, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    try {
      Deadline::after(bad);
      FAIL() << "accepted " << bad;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "timeout must be finite and nonnegative");
    }
  }
}

TEST(Deadline, RemainingAndMilliseconds) {
  FakeClock fake;
  struct Case {
    const char* name;
    double timeout;
    double advance;
    double remaining;
    std::uint32_t millis;
  } cases[] = {
      {"zero budget", 0.0, 0.0, 0.0, 0},
      {"tiny remainder rounds up", 0.0001, 0.0, 0.0001, 1},
      {"ceiling of fraction", 1.0005, 0.0, 1.0005, 1001},
      {"spent budget", 5.0, 6.0, 0.0, 0},
      {"capped below INFINITE", 1e7, 0.0, 1e7, 4294967294u},
  };
  for (const auto& c : cases) {
    fake.now = 1000.0;
    Deadline deadline = Deadline::after(c.timeout, fake.clock());
    fake.now += c.advance;
    EXPECT_NEAR(deadline.remaining(fake.clock()), c.remaining, 1e-9) << c.name;
    EXPECT_EQ(deadline.remaining_milliseconds(fake.clock()), c.millis) << c.name;
  }
}

TEST(Deadline, CancellationIsAskedOnEveryCall) {
  FakeClock fake;
  bool cancelled = false;
  Deadline deadline = Deadline::after(10.0, fake.clock(), [&] { return cancelled; });
  EXPECT_DOUBLE_EQ(deadline.remaining(fake.clock()), 10.0);
  cancelled = true;
  EXPECT_EQ(deadline.remaining(fake.clock()), 0.0);
  EXPECT_EQ(deadline.remaining_milliseconds(fake.clock()), 0u);
  cancelled = false;
  EXPECT_DOUBLE_EQ(deadline.remaining(fake.clock()), 10.0);
}

TEST(Deadline, NarrowingKeepsTheEarlierExpiryAndTheCancellation) {
  FakeClock fake;
  bool cancelled = false;
  Deadline outer = Deadline::after(10.0, fake.clock(), [&] { return cancelled; });
  EXPECT_DOUBLE_EQ(outer.narrowed(3.0, fake.clock()).remaining(fake.clock()), 3.0);
  EXPECT_DOUBLE_EQ(outer.narrowed(30.0, fake.clock()).remaining(fake.clock()), 10.0);
  cancelled = true;
  EXPECT_EQ(outer.narrowed(3.0, fake.clock()).remaining(fake.clock()), 0.0);
}

}  // namespace
}  // namespace quorvan
