/*
 * Fixes the exact wording of limits, elapsed times, dates and scaled numbers as they appear in
 * listings. Most cases are tables of a value and its text; the limit formatters share one
 * signature, so a function pointer selects the formatter. They write into a string supplied by the
 * caller and return it, which lets the result be compared directly.
 */
#include "zqapi/util/Format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "zqapi/util/ScaledNumber.h"

// Negative values read as undefined. Time limits are unlimited from INT32_MAX upwards, while byte
// limits reach that only at INT64_MAX, so 2147483648 bytes is still 2 gb. Days stand before a plus
// sign: 93784 = 86400 + 2 * 3600 + 3 * 60 + 4 gives 1+02:03:04. AbbreviatedByteFormat3 takes its
// value in mb, so 2048 is 2 gb.
TEST(Format, LimitTextsOfTheListings) {
  string s;
  struct Case {
    string& (*format)(string&, int64_t);
    int64_t value;
    const char* text;
  } cases[] = {
      {FormatTimeLimit, 0, "00:00:00 (0 seconds)"},
      {FormatTimeLimit, 1, "00:00:01 (1 second)"},
      {FormatTimeLimit, 3600, "01:00:00 (3600 seconds)"},
      {FormatTimeLimit, 93784, "1+02:03:04 (93784 seconds)"},
      {FormatTimeLimit, INT32_MAX - 1, "24855+03:14:06 (2147483646 seconds)"},
      {FormatTimeLimit, INT32_MAX, "unlimited"},
      {FormatTimeLimit, INT64_MAX, "unlimited"},
      {FormatTimeLimit, -1, "undefined"},
      {FormatByteLimit, 0, "0 bytes"},
      {FormatByteLimit, 1, "1 byte"},
      {FormatByteLimit, 1023, "1023 bytes"},
      {FormatByteLimit, 1536, "1.5 kb (1536 bytes)"},
      {FormatByteLimit, 2147483648LL, "2 gb (2147483648 bytes)"},
      {FormatByteLimit, INT64_MAX, "unlimited"},
      {FormatByteLimit, -1, "undefined"},
      {FormatUnitLimit, 0, "0"},
      {FormatUnitLimit, 1024, "1024"},
      {FormatUnitLimit, INT64_MAX, "unlimited"},
      {FormatUnitLimit, -1, "undefined"},
      {AbbreviatedTimeFormat, 59, "00:00:59"},
      {AbbreviatedTimeFormat, 86400, "1+00:00:00"},
      {AbbreviatedTimeFormat, -1, "undefined"},
      {AbbreviatedByteFormat2, 512, "512 b"},
      {AbbreviatedByteFormat2, 1024, "1 kb"},
      {AbbreviatedByteFormat2, 1048575, "1023.999 kb"},
      {AbbreviatedByteFormat2, 1073741300, "1 gb"},  // 1023.9995 mb rounds up to the next unit
      {AbbreviatedByteFormat2, 5 * 1024 * 1024 + 512 * 1024, "5.5 mb"},
      {AbbreviatedByteFormat2, INT64_MAX, "8 eb"},
      {AbbreviatedByteFormat3, 512, "512 mb"},
      {AbbreviatedByteFormat3, 2048, "2 gb"},
      {AbbreviatedByteFormat3, 1536, "1.5 gb"},
      {AbbreviatedByteFormat3, 1000, "1000 mb"},
  };
  // One string serves all cases, so text left over from an earlier call would show up as a
  // mismatch.
  for (const Case& c : cases) EXPECT_STREQ(c.format(s, c.value), c.text) << c.value;
}

TEST(Format, LimitPairsJoinHardAndSoft) {
  string s;
  EXPECT_STREQ(FormatTimeLimits(s, 3600, 1800), "01:00:00 (3600 seconds), 00:30:00 (1800 seconds)");
  EXPECT_STREQ(FormatByteLimits(s, INT64_MAX, 2048), "unlimited, 2 kb (2048 bytes)");
  EXPECT_STREQ(FormatUnitLimits(s, -1, 64), "undefined, 64");
  // The string is replaced, not appended to.
  EXPECT_STREQ(FormatUnitLimit(s, 5), "5");
}

// The sign is put before the formatted magnitude, so -61 is -00:01:01. Not-a-number counts as
// zero, and a value too large for 64 bits is held at INT64_MAX seconds, which is 106751991167300
// days and 55807 seconds.
TEST(Format, ElapsedTimeDropsTheFraction) {
  EXPECT_STREQ(format_time(4.0), "00:00:04");
  EXPECT_STREQ(format_time(4.9), "00:00:04");
  EXPECT_STREQ(format_time(0.5), "00:00:00");
  EXPECT_STREQ(format_time(93784.25), "1+02:03:04");
  EXPECT_STREQ(format_time(-61), "-00:01:01");
  EXPECT_STREQ(format_time(0.0 / 0.0), "00:00:00");
  EXPECT_STREQ(format_time(1e300), "106751991167300+15:30:07");
}

TEST(Format, NlsTimeGivesLocalDateAndTime) {
  const char* old_tz = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned; afterwards
  // old_tz only tells whether TZ was set.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  char buf[NLS_TIME_BUF];
  EXPECT_EQ(NLS_Time_r(buf, 0), buf);
  EXPECT_STREQ(buf, "Thu Jan  1 00:00:00 1970");
  EXPECT_STREQ(NLS_Time_r(buf, 4102444800LL), "Fri Jan  1 00:00:00 2100");  // past 32 bits
  EXPECT_STREQ(NLS_Time_r(buf, INT64_MAX), "9223372036854775807");  // beyond the calendar
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// BINARY scales by 1024 and DECIMAL by 1000, and the label follows the unit prefix. Scaled values
// keep one decimal, as in -2.0 KB, while unscaled ones such as 512 have none.
TEST(ScaledNumber, ShortScaledTextWithItsLabel) {
  struct Case {
    double value;
    const char* label;
    int type;
    const char* text;
  } cases[] = {
      {512, "B", ScaledNumber::BINARY, "512 B"},
      {1536, "B", ScaledNumber::BINARY, "1.5 KB"},
      {3.5 * 1024 * 1024 * 1024, "B", ScaledNumber::BINARY, "3.5 GB"},
      {2500000, "", ScaledNumber::DECIMAL, "2.5 M"},
      {999, "", ScaledNumber::DECIMAL, "999"},
      {-2048, "B", ScaledNumber::BINARY, "-2.0 KB"},
  };
  for (const Case& c : cases) {
    ScaledNumber n(c.value);
    n.createUnitLabels(c.label);
    EXPECT_STREQ(n.format(c.type), c.text) << c.value;
  }
  EXPECT_EQ(static_cast<long>(ScaledNumber(12345.9, "B")), 12345L);
  // Casting a double beyond the range of long is undefined in C++, so the conversion has to limit
  // the value itself.
  EXPECT_EQ(static_cast<long>(ScaledNumber(1e30, "B")), LONG_MAX);
}
