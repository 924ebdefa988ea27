#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/zqapi/log/Capture.h"
#include "zqapi/log/Catalog.h"
#include "zqapi/log/Debug.h"

namespace {

struct FormatCase {
  const char* a;
  const char* b;
  bool fits;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, SameArgumentsOrNot) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(formats_compatible(c.a, c.b), c.fits) << '"' << c.a << "\" vs \"" << c.b << '"';
  EXPECT_EQ(formats_compatible(c.b, c.a), c.fits) << "reversed";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTest,
    ::testing::Values(
        FormatCase{"%1$s: x\n", "%1$s: y\n", true},
        FormatCase{"%s %d", "%1$s %2$d", true},          // plain and numbered alike
        FormatCase{"%2$s %1$d", "%1$d then %2$s", true},  // a translation may reorder
        FormatCase{"%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", "%s %s %s %s %s %d", true},
        FormatCase{"%1$d", "%1$s", false},               // an int read as a text
        FormatCase{"%1$s", "%1$s %2$s", false},          // a missing argument
        FormatCase{"%d", "%ld", false},                  // different sizes
        FormatCase{"%lld", "%ld", true},                 // both 64-bit
        FormatCase{"%zu", "%lu", true},
        FormatCase{"%hd %c", "%d %d", true},             // promoted to int
        FormatCase{"%f", "%Lf", false},
        FormatCase{"%p", "%s", false},
        FormatCase{"%*d", "%d %d", true},                // a width argument counts
        FormatCase{"%.*s", "%d %s", true},
        FormatCase{"%1$*2$d", "%d %d", true},
        FormatCase{"100%% %m", "done", true},            // no arguments at all
        FormatCase{"%n", "%n", false},                   // never trusted
        FormatCase{"%s %n", "%s %d", false},
        FormatCase{"%1$s %s", "%s %s", false},           // mixed numbering
        FormatCase{"%2$s", "%2$s", false},               // a gap the C library cannot skip
        FormatCase{"%1$s %1$s", "%s", true},             // one argument used twice
        FormatCase{"%1$s %1$d", "%s", false},            // one argument, two kinds
        FormatCase{"%", "", false},                      // cut short
        FormatCase{"%y", "", false}));                   // unknown conversion

// The catalogue tests point ZORQ_NLSPATH at the tests' own catalogue; the product catalogue
// comes from the build tree.
class CatalogTest : public CaptureTest {
 protected:
  void SetUp() override {
    unsetenv("NLSPATH");
    setenv("ZORQ_NLSPATH", ZQ_LOG_TEST_NLS, 1);
    CaptureTest::SetUp();
  }
};

TEST_F(CatalogTest, CatalogueTextReplacesTheDefaultWhenItFits) {
  ASSERT_EQ(printer->catalog("zqtest.cat", "zqtest", 0), 0);
  dprintfx(0x83, 1, 1, "default %1$s\n", "x");
  EXPECT_EQ(lines().back(), "catalogued x\n");
  dprintfx(0x83, 1, 3, "%1$s after %2$s\n", "a", "b");
  EXPECT_EQ(lines().back(), "b comes before a\n");
  dprintfx(0x83, 2, 5, "other set %1$s\n", "y");
  EXPECT_EQ(lines().back(), "set two: y\n");
  string buf;
  dprintfToBuf(buf, 0x82, 1, 1, "default %1$s\n", "z");  // through the default printer's
  EXPECT_STREQ(buf, "catalogued z\n");
}

TEST_F(CatalogTest, DefaultTextWhenEntryMissingOrUnfit) {
  ASSERT_EQ(printer->catalog("zqtest.cat", "zqtest", 0), 0);
  dprintfx(0x83, 1, 77, "no entry %1$s\n", "x");
  EXPECT_EQ(lines().back(), "no entry x\n");
  dprintfx(0x83, 1, 2, "kind %1$s\n", "text");  // the catalogue would read an int
  EXPECT_EQ(lines().back(), "kind text\n");
  dprintfx(0x83, 1, 4, "one %1$s\n", "arg");  // the catalogue would read two
  EXPECT_EQ(lines().back(), "one arg\n");
}

TEST_F(CatalogTest, DefaultTextWithoutCatalogue) {
  EXPECT_EQ(printer->catalog("zq_absent.cat", "zqtest", 0), -1);
  EXPECT_EQ(printer->catd(), nl_catd(-1));
  dprintfx(0x83, 1, 1, "default %1$s\n", "x");
  EXPECT_EQ(lines().back(), "default x\n");
  EXPECT_EQ(printer->catalog("../zqtest.cat", "zqtest", 0), -1);  // names only, no paths
}

// The product catalogue holds exactly the default texts that the code passes (gencat's
// escapes for newlines, tabs and blanks at either end included).
TEST_F(CatalogTest, ProductCatalogueHoldsTheDefaultTexts) {
  nl_catd c = MsgCatalog::open("zorq.cat");
  ASSERT_NE(c, nl_catd(-1)) << "zorq.cat not found in " ZQ_LOG_TEST_NLS " or the build tree";
  struct Entry {
    int set, number;
    const char* text;
  } entries[] = {
      {1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n"},
      {1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n"},
      {1, 41, "Usage: %1$s"},
      {1, 42, " ["},
      {1, 61, "Options:"},
      {1, 119,
       " -v  Outputs the name of the command, release number, service level,\n     service "
       "level date, and operating system used to build the command."},
      {15, 89,
       "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII "
       "character set. Exiting.\n"},
      {28, 1, "%1$s: Filter prevented transaction from executing.\n"},
      {28, 62,
       "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to "
       "central manager.\n"},
      {31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n"},
      {32, 7, "%s: 2539-591 %s (%d) not recognized by fetch()\n"},
  };
  for (const Entry& e : entries) {
    const char* t = catgets(c, e.set, e.number, nullptr);
    ASSERT_NE(t, nullptr) << e.set << "/" << e.number;
    EXPECT_STREQ(t, e.text) << e.set << "/" << e.number;
  }
}

}  // namespace
