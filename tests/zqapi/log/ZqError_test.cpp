/*
 * Checks error objects that form a chain: how the chain is printed, filtered by severity, turned
 * into text and freed as a whole. Output goes through the captured default printer, so the
 * category passed to explain decides whether lines appear. zq_error can also fall back on an error
 * stored earlier by zq_record_error; that slot outlives a call, so the test clears it before and
 * after use.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "tests/zqapi/log/Capture.h"
#include "zqapi/log/ZqError.h"

namespace {

class ZqErrorTest : public CaptureTest {
 protected:
  // "x first" (error) -> "second" (information) -> "third 3" (error)
  ZqError* chain() {
    // Built from the back, since the constructor takes the already built next error as its third
    // argument. Deleting the first one frees all three.
    auto* third = new ZqError(3, 1, nullptr, "third %d\n", 3);
    auto* second = new ZqError(3, 0, third, "second\n");
    return new ZqError(0x80000001, 1, second, "%s first\n", "x");
  }
};

TEST_F(ZqErrorTest, ExplainPrintsTheWholeChainAsUserLines) {
  ZqError* e = chain();
  e->explain(1);
  EXPECT_EQ(lines(), (std::vector<std::string>{"x first\n", "second\n", "third 3\n"}));
  // explain appends to the text already in the string, unlike dprintfToBuf, which replaces it.
  string text("before: ");
  EXPECT_STREQ(e->explain(text), "before: x first\nsecond\nthird 3\n");
  delete e;  // the chain goes with it (the leak checker watches)
}

TEST_F(ZqErrorTest, ExplainBySeverityAndLevel) {
  ZqError* e = chain();
  // Severity 0 is a real filter, not the same as leaving the argument out, which prints the whole
  // chain.
  e->explain(1, 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"second\n"});
  out->lines.clear();
  e->explain(1, 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{"x first\n", "third 3\n"}));

  out->lines.clear();
  e->explain(D_SEVERE);  // the error level prints only on printers that take errors
  EXPECT_TRUE(lines().empty());
  install(D_SEVERE);
  e->explain(D_SEVERE);
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines()[0], "x first\n");  // whole messages: no header
  delete e;
}

TEST_F(ZqErrorTest, NumberAndFlagsTravelWithTheError) {
  ZqError e(3, 1, nullptr, "copy failed\n");
  e.setNumber(1);
  e.setErrorFlags(0x40);
  EXPECT_EQ(e.number(), 1);
  EXPECT_EQ(e.errorFlags(), 0x40u);
  EXPECT_EQ(e.severity(), 1);
  EXPECT_EQ(e.flags(), 3u);
  EXPECT_EQ(e.next(), nullptr);
}

TEST_F(ZqErrorTest, CataloguedTextComesFromTheCatalogue) {
  // The search path is set before the catalogue is opened. The message then takes its text from
  // the catalogue, and the default in the call goes unused.
  setenv("ZORQ_NLSPATH", ZQ_LOG_TEST_NLS, 1);
  ASSERT_EQ(printer->catalog("zqtest.cat", "zqtest", 0), 0);
  ZqError e(0x80000082, 1, nullptr, 1, 1, "default %1$s\n", "y");
  EXPECT_STREQ(e.text(), "catalogued y\n");
}

TEST_F(ZqErrorTest, ZqErrorPrintsGivenOrLastRecordedError) {
  zq_record_error(nullptr);
  // A null pointer and a pointer to a null error both mean the recorded error; with nothing
  // recorded the result is null.
  ZqError* none = nullptr;
  EXPECT_EQ(zq_error(&none, 1), nullptr);  // nothing recorded, nothing printed
  EXPECT_EQ(zq_error(nullptr, 1), nullptr);
  EXPECT_TRUE(lines().empty());

  ZqError* e = chain();
  // The returned text is an array the caller releases with delete[]; the error itself still
  // belongs to the caller.
  char* text = zq_error(&e, 1);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "x first\nsecond\nthird 3\n");
  delete[] text;
  EXPECT_EQ(lines().size(), 3u);
  delete e;

  out->lines.clear();
  // The recorded error is handed over: the test does not delete it, and recording nullptr at the
  // end clears it.
  zq_record_error(new ZqError(3, 1, nullptr, "the last call failed\n"));
  text = zq_error(&none, 1);
  EXPECT_STREQ(text, "the last call failed\n");
  delete[] text;
  EXPECT_EQ(lines(), std::vector<std::string>{"the last call failed\n"});
  zq_record_error(nullptr);
}

// One nested destructor call per link would need 200000 stack frames, more than a usual stack
// holds.
TEST_F(ZqErrorTest, LongChainIsDeletedWithoutDeepRecursion) {
  ZqError* e = nullptr;
  for (int i = 0; i < 200000; i++) e = new ZqError(3, 1, e, "e%d\n", i);
  delete e;
}

TEST(StrerrorTest, TextOfAnErrorNumber) {
  char buf[128];
  EXPECT_STREQ(zq_linux_strerror_r(ENOENT, buf, sizeof buf), "No such file or directory");
  EXPECT_EQ(zq_linux_strerror_r(ENOENT, buf, sizeof buf), buf);
  // Five bytes hold four characters and the terminator, so the text is cut to "No s".
  char small[5];
  EXPECT_STREQ(zq_linux_strerror_r(ENOENT, small, sizeof small), "No s");
}

}  // namespace
