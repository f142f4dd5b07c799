#include <tolvex/tolvexfpc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <tolvex/tolvexutil.h>

using namespace tolvex;
using Clock = std::chrono::steady_clock;

namespace {
int64_t MillisecondsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
}  // namespace

TEST(Sleep, WaitsAtLeastTheTimeGiven) {
  const uint32_t tick = GetTick();
  const auto t = Clock::now();
  Sleep(120);
  EXPECT_GE(MillisecondsSince(t), 120);
  // GetTick runs on the same monotonic clock, in milliseconds.
  const uint32_t elapsed = TickDelta(tick, GetTick());
  EXPECT_GE(elapsed, 119u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(Sleep, ZeroAndNegativeOnlyYield) {
  // Generous bound: a loaded machine may hold a yield for a while, but a
  // negative time taken as a huge unsigned one would never return.
  const auto t = Clock::now();
  for (int i = 0; i < 100; ++i) {
    Sleep(0);
    Sleep(-1);
  }
  Sleep(INT32_MIN);
  EXPECT_LT(MillisecondsSince(t), 10000);
}

TEST(AdviseLargeBuffer, IsHarmlessOnAnyRange) {
  std::string big(8 << 20, 'x');
  AdviseLargeBuffer(big.data(), big.size());
  AdviseLargeBuffer(big.data() + 1, 100);  // less than a page: nothing to advise
  AdviseLargeBuffer(nullptr, 1 << 20);
  AdviseLargeBuffer(big.data(), 0);
  EXPECT_EQ(big.find_first_not_of('x'), std::string::npos);  // contents untouched
}
