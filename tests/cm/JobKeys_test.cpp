// The job-key pool: the first key from the clock, rising keys with wrap and skips, recorded
// keys, and keys held by several steps given back in either order.
#include <gtest/gtest.h>

#include <algorithm>

#include "cm/daemon/JobKeys.h"
#include "lib/thread/Clock.h"
#include "tests/zqapi/log/Capture.h"

namespace {

// Distinct addresses standing for steps; the pool never looks behind them.
const Step* step(int n) { return reinterpret_cast<const Step*>(static_cast<uintptr_t>(0x1000 * n)); }

class JobKeysTest : public CaptureTest {
 protected:
  void SetUp() override { install(D_ALWAYS | D_FULLDEBUG); }
  void TearDown() override {
    Clock::install(nullptr);
    CaptureTest::TearDown();
  }
  int linesWith(const std::string& text) {
    auto l = lines();
    return static_cast<int>(std::count_if(
        l.begin(), l.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }));
  }
};

TEST_F(JobKeysTest, FirstKeyComesFromTheClockMasked) {
  struct Case {
    int64_t seconds;
    int expected;
  } cases[] = {
      {0x1234, 0x1224},       // the mask clears bit 4
      {0x51234, 0x1224},      // only the low 16 bits count
      {0x10, 1},              // masked to 0: below the range, so key 1
      {0x10000, 1},           // masked to 0
      {0xffef, 0xffef},       // 65519, the highest key
      {0xfff0, 0xffe0},
  };
  for (const Case& c : cases) {
    FakeClock clock(1000, c.seconds * 1000);
    Clock::install(&clock);
    cmJobKeys keys;
    EXPECT_EQ(keys.createJobKey(), c.expected) << std::hex << c.seconds;
    EXPECT_EQ(keys.lastJobKey(), c.expected);
    EXPECT_TRUE(keys.inUse(c.expected));
    Clock::install(nullptr);
  }
}

TEST_F(JobKeysTest, FirstCandidateInUseIsSkipped) {
  FakeClock clock(1000, 0x1234 * 1000);
  Clock::install(&clock);
  cmJobKeys keys;
  EXPECT_EQ(keys.lastJobKey(), -1);
  keys.recordJobKey(step(1), 0x1224);
  keys.recordJobKey(step(2), 0x1225);
  // Recording moved the start point: the next key follows the last recorded one.
  EXPECT_EQ(keys.createJobKey(), 0x1226);
  EXPECT_EQ(keys.createJobKey(), 0x1227);
}

TEST_F(JobKeysTest, KeysWrapAfterTheHighestAndSkipKeysInUse) {
  cmJobKeys keys;
  keys.recordJobKey(step(1), 1);
  keys.recordJobKey(step(2), 2);
  keys.recordJobKey(step(3), 65519);
  EXPECT_EQ(keys.lastJobKey(), 65519);
  EXPECT_EQ(keys.createJobKey(), 3);
  EXPECT_EQ(keys.createJobKey(), 4);
  keys.returnJobKey(step(2), 2);
  EXPECT_FALSE(keys.inUse(2));
  EXPECT_EQ(keys.createJobKey(), 5) << "keys keep rising; a freed key waits for the wrap";
}

TEST_F(JobKeysTest, RecordedFreeKeyMovesTheStartPoint) {
  cmJobKeys keys;
  keys.recordJobKey(step(1), 5);
  EXPECT_TRUE(keys.inUse(5));
  EXPECT_EQ(keys.lastJobKey(), 5);
  keys.recordJobKey(step(2), 6);
  keys.recordJobKey(step(3), 7);
  EXPECT_EQ(keys.createJobKey(), 8);
  EXPECT_EQ(keys.duplicates(), 0);
}

TEST_F(JobKeysTest, OutOfRangeRecordsAreIgnored) {
  cmJobKeys keys;
  for (int bad : {0, -1, 65520, 0x30000}) keys.recordJobKey(step(1), bad);
  EXPECT_EQ(keys.lastJobKey(), -1);
  EXPECT_EQ(keys.duplicates(), 0);
  keys.returnJobKey(step(1), 0);  // nothing to give back, nothing breaks
}

// Key 7 held by A (first), B and C; the bit clears exactly when the last holder returns,
// whatever the order.
TEST_F(JobKeysTest, DuplicateHoldersInEitherOrder) {
  const Step* A = step(1);
  const Step* B = step(2);
  const Step* C = step(3);
  struct Order {
    const char* name;
    const Step* order[3];
    int remaining[3];  // count left after each return
  } orders[] = {
      {"later holders last: C, A, B", {C, A, B}, {2, 1, 0}},
      {"first holder first: A, B, C", {A, B, C}, {2, 1, 0}},
      {"first holder last: B, C, A", {B, C, A}, {2, 1, 0}},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    install(D_ALWAYS | D_FULLDEBUG);
    cmJobKeys keys;
    keys.recordJobKey(A, 7);
    keys.recordJobKey(B, 7);
    EXPECT_EQ(keys.duplicateCount(B, 7), 2);
    keys.recordJobKey(C, 7);
    EXPECT_EQ(keys.duplicateCount(B, 7), 3);
    EXPECT_EQ(keys.duplicateCount(C, 7), 3);
    EXPECT_EQ(linesWith("Job key 7 is assigned to more than one step."), 2);
    EXPECT_EQ(linesWith("Duplicate count for job key 7 is 3."), 1);
    for (int i = 0; i < 3; ++i) {
      keys.returnJobKey(o.order[i], 7);
      EXPECT_EQ(keys.inUse(7), i < 2 ? 1 : 0) << "after return " << i;
      if (o.remaining[i] > 0) {
        EXPECT_EQ(linesWith("Duplicate count for job key 7 is reduced to " +
                            std::to_string(o.remaining[i]) + "."),
                  1);
      }
    }
    EXPECT_EQ(linesWith("Job key 7 is now available to be reassigned ."), 1);
    EXPECT_EQ(keys.duplicates(), 0);
  }
}

TEST_F(JobKeysTest, DuplicatesOfOtherKeysAreUntouched) {
  cmJobKeys keys;
  keys.recordJobKey(step(1), 7);
  keys.recordJobKey(step(2), 7);
  keys.recordJobKey(step(3), 8);
  keys.recordJobKey(step(4), 8);
  keys.returnJobKey(step(2), 7);
  EXPECT_EQ(keys.duplicateCount(step(4), 8), 2);
  EXPECT_TRUE(keys.inUse(7)) << "step 1 still holds 7";
  keys.returnJobKey(step(1), 7);
  EXPECT_FALSE(keys.inUse(7));
  EXPECT_TRUE(keys.inUse(8));
}

TEST_F(JobKeysTest, FullPoolAnswersZeroAndFreedKeyIsFound) {
  cmJobKeys keys;
  install(D_ALWAYS);
  for (int k = 1; k <= cmJobKeys::MAX_KEY; ++k) keys.recordJobKey(step(1), k);
  EXPECT_EQ(keys.createJobKey(), 0);
  EXPECT_EQ(linesWith("job keys are in use"), 1);
  keys.returnJobKey(step(1), 100);
  EXPECT_EQ(keys.createJobKey(), 100);
}

}  // namespace
