/*
 * Follows a message from its category bits through the default printer to an output object and,
 * when one is set, an in-memory buffer. The fixture-based tests send text with dprintfx to a
 * printer whose output object collects lines, then compare what lines() returns. They change
 * masks, pauses, labels, buffers or the default printer itself between calls, so the order of the
 * calls is what is being tested. The output-object tests work on real FILE streams instead, and
 * the death tests run in a child process whatever ends the program.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "tests/zqapi/log/Capture.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"

namespace {

// One row of the mask table. The printed value is checked twice, against the captured line and
// against the answer of dprintf_flag_is_set, so a row cannot describe a state where the two
// differ, such as a paused printer.
struct MaskCase {
  uint64_t printer;
  uint64_t message;
  bool printed;
};

class MaskTest : public CaptureTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(MaskTest, PrintsOnlyEnabledCategories) {
  const MaskCase& c = GetParam();
  install(c.printer);
  dprintfx(c.message, "text\n");
  EXPECT_EQ(lines().size(), c.printed ? 1u : 0u);
  // The question a caller asks before costly tracing gets the same answer.
  EXPECT_EQ(dprintf_flag_is_set(c.message), c.printed ? 1 : 0);
}

// Neighbouring rows differ by little on purpose: on a D_ALWAYS printer 0x82 stays silent and 0x83
// prints, so the lowest bit alone decides. The 0x86 row shows that a printer mask made of
// D_CATALOG, D_NOHEADER and D_TERMLOG selects no message.
INSTANTIATE_TEST_SUITE_P(
    Masks, MaskTest,
    ::testing::Values(MaskCase{D_ALWAYS, D_ALWAYS, true},
                      MaskCase{D_ALWAYS, D_FULLDEBUG, false},
                      MaskCase{D_ALWAYS | D_FULLDEBUG, D_FULLDEBUG, true},
                      MaskCase{D_ALWAYS | D_NEGOTIATE, 0x120000, true},  // any bit suffices
                      MaskCase{D_SEVERE, D_ALWAYS, false},  // the error printer: errors only
                      MaskCase{D_SEVERE, D_SEVERE | D_ALWAYS, true},
                      MaskCase{D_ALWAYS, D_CATALOG, false},  // catalogued is no category
                      MaskCase{D_ALWAYS, 0x82, false},
                      MaskCase{D_ALWAYS, 0x83, true},
                      MaskCase{D_CATALOG | D_NOHEADER | D_TERMLOG, 0x86, false},
                      MaskCase{D_ALWAYS, D_GX_SWITCH, false},
                      MaskCase{D_ALWAYS | D_GX_SWITCH, D_GX_SWITCH, true},
                      MaskCase{D_ALWAYS | D_REFCOUNT, D_REFCOUNT | D_MACHINE, true}));

using PrinterTest = CaptureTest;

// The header is a date, a time with milliseconds and a T number. The third call puts two numbers
// before its format, and the text given in the call is what gets printed, with a positional
// argument.
TEST_F(PrinterTest, LineHeaderUnlessNoHeader) {
  dprintfx(D_ALWAYS, "logged %d\n", 1);
  dprintfx(3, "plain %d\n", 2);
  dprintfx(0x83, 1, 999, "user %1$s\n", "three");
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      l[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} T\d+ logged 1\n)")))
      << l[0];
  EXPECT_EQ(l[1], "plain 2\n");
  EXPECT_EQ(l[2], "user three\n");

  printer->setMask(D_ALWAYS | D_NOHEADER);  // a printer may drop headers for all its lines
  dprintfx(D_ALWAYS, "bare\n");
  EXPECT_EQ(lines().back(), "bare\n");
}

// The label belongs to the header: a message sent with 3 loses both, so its line is the bare text.
TEST_F(PrinterTest, LabelFollowsTheHeader) {
  printer->setLabel(" zquserproxy(-i) ");
  dprintfx(D_ALWAYS, "x\n");
  dprintfx(3, "y\n");
  auto l = lines();
  EXPECT_NE(l[0].find(" zquserproxy(-i) x\n"), std::string::npos) << l[0];
  EXPECT_EQ(l[1], "y\n");
}

// enablePrint(0) and disablePrint() have the same effect here. Lines sent during a pause are
// dropped, not queued, so resuming prints nothing old.
TEST_F(PrinterTest, PausedPrinterPrintsNothingUntilResumed) {
  printer->enablePrint(0);
  EXPECT_EQ(printer->printing(), 0);
  dprintfx(3, "lost\n");
  printer->enablePrint(1);
  dprintfx(3, "kept\n");
  printer->disablePrint();
  dprintfx(3, "lost\n");
  EXPECT_EQ(lines(), std::vector<std::string>{"kept\n"});
}

// The fixture's printer can still be read after it stops being the default, which lets lines()
// prove that the message did not reach it.
TEST_F(PrinterTest, NoDefaultPrinterMeansNoOutput) {
  Printer::setDefPrinter(nullptr);
  EXPECT_EQ(Printer::getDefPrinter(), nullptr);
  dprintfx(D_ALWAYS, "nowhere\n");
  EXPECT_EQ(dprintf_flag_is_set(D_ALWAYS), 0);
  EXPECT_TRUE(lines().empty());
}

// A message or a trace question of a category nobody keeps is answered without the printer;
// each change of the default printer's mask, pause, buffer or identity counts from then on.
TEST_F(PrinterTest, EveryChangeOfTheDefaultPrinterCountsAtOnce) {
  // Asking and sending once before the mask changes matters: an answer remembered from here would
  // make the checks after setMask fail.
  EXPECT_EQ(dprintf_flag_is_set(D_FULLDEBUG), 0);
  dprintfx(D_FULLDEBUG, "off\n");
  printer->setMask(D_ALWAYS | D_FULLDEBUG);
  EXPECT_EQ(dprintf_flag_is_set(D_FULLDEBUG), 1);
  dprintfx(D_FULLDEBUG, "on\n");
  printer->enablePrint(0);
  dprintfx(D_FULLDEBUG, "paused\n");
  EXPECT_EQ(dprintf_flag_is_set(D_FULLDEBUG), 1) << "a pause turns no category off";
  printer->enablePrint(1);
  printer->setMask(D_ALWAYS);
  // With a buffer the two questions part: defaultKeeps is true because the line is stored, while
  // dprintf_flag_is_set stays 0 because the mask does not print it.
  printer->setLogBuffer(1 << 16);  // kept in the buffer although not printed
  dprintfx(D_FULLDEBUG, "buffered\n");
  EXPECT_EQ(dprintf_flag_is_set(D_FULLDEBUG), 0);
  EXPECT_TRUE(Printer::defaultKeeps(D_FULLDEBUG));
  // Size 0 removes the buffer, which is also why the dump at the end of this test returns -3.
  printer->setLogBuffer(0);
  EXPECT_FALSE(Printer::defaultKeeps(D_FULLDEBUG));

  // Another printer's change does not count until it is the default, then it does.
  Printer* other = new Printer(new CaptureObj, D_ALWAYS);
  // The test's own reference keeps this printer alive after the default moves back to the
  // fixture's printer, so its output can still be inspected before rel_ref.
  other->get_ref();
  other->setMask(D_ALWAYS | D_NEGOTIATE);
  EXPECT_EQ(dprintf_flag_is_set(D_NEGOTIATE), 0);
  Printer::setDefPrinter(other);
  EXPECT_EQ(dprintf_flag_is_set(D_NEGOTIATE), 1);
  dprintfx(D_NEGOTIATE, "other\n");
  Printer::setDefPrinter(printer);
  EXPECT_EQ(dprintf_flag_is_set(D_NEGOTIATE), 0);
  EXPECT_EQ(static_cast<CaptureObj*>(other->output())->lines.size(), 1u);
  other->rel_ref();

  ASSERT_EQ(printer->dumpLogsToFile(), -3);
  auto l = lines();
  // Of the lines sent to the fixture's printer just one was printed: "off" came before the mask
  // allowed it, "paused" was lost, and "buffered" went to the buffer alone.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("on\n"), std::string::npos);
}

// The target string is overwritten, not appended to, and the flags filter nothing: even 0 formats.
TEST_F(PrinterTest, BufFormattingReplacesAndIgnoresCategories) {
  string out("old text");
  dprintfToBuf(out, 3, "%s-%d", "a", 1);
  EXPECT_STREQ(out, "a-1");
  // 2.25 is exact in binary, so rounding to one decimal is a tie that goes to the even digit, 2.2;
  // zero padding to width five gives 002.2.
  dprintfToBuf(out, 0, "%05.1f", 2.25);
  EXPECT_STREQ(out, "002.2");
  dprintfToBuf(out, 0x83, 1, 999, "%1$s: default %2$d\n", "prog", 7);
  EXPECT_STREQ(out, "prog: default 7\n");

  std::string big(5000, 'q');  // longer than the formatter's first buffer
  dprintfToBuf(out, 3, "<%s>", big.c_str());
  EXPECT_EQ(std::string(out.data()), "<" + big + ">");

  Printer::setDefPrinter(nullptr);  // formatting does not need a printer
  dprintfToBuf(out, 3, "%d", 42);
  EXPECT_STREQ(out, "42");
  EXPECT_TRUE(lines().empty());
}

TEST_F(PrinterTest, DefaultPrinterHoldsAReference) {
  // The destructor reports through a pointer to a local variable, so that variable has to outlive
  // the printer that owns this object.
  struct Probe : CaptureObj {
    explicit Probe(bool* gone) : gone(gone) {}
    ~Probe() override { *gone = true; }
    bool* gone;
  };
  bool gone = false;
  // The count runs 1 after get_ref, 2 after setDefPrinter, 1 after rel_ref and 0 once the default
  // is cleared, which is the point where the destructor must run.
  Printer* p = new Printer(new Probe(&gone), D_ALWAYS);
  EXPECT_EQ(p->get_ref(), 1);  // the tool's own reference
  Printer::setDefPrinter(p);   // and the library's
  EXPECT_EQ(p->rel_ref(), 1);  // dropping ours leaves it installed and alive
  EXPECT_FALSE(gone);
  dprintfx(D_ALWAYS, "still fine\n");
  Printer::setDefPrinter(nullptr);  // the last reference goes: printer and output destroyed
  EXPECT_TRUE(gone);
}

TEST_F(PrinterTest, ReleaseBelowZeroAborts) {
  Printer* p = new Printer(new CaptureObj, D_ALWAYS);  // nobody holds it yet
  // A new printer starts with a count of zero. EXPECT_DEATH runs the release in a child process,
  // so p is untouched here and a plain delete frees it.
  EXPECT_DEATH(p->rel_ref(), "");
  delete p;
}

// The dump reports its state by return value: -3 without a buffer, -4 with an empty one, 0 after
// writing. The D_LOCKING line is not printed when sent but does appear in the dump.
TEST_F(PrinterTest, BufferKeepsRecentLinesOfEveryCategory) {
  EXPECT_EQ(printer->dumpLogsToFile(), -3);  // no buffer
  printer->setLogBuffer(4096);
  EXPECT_EQ(printer->dumpLogsToFile(), -4);  // nothing kept yet
  dprintfx(D_ALWAYS, "in the log\n");
  dprintfx(D_LOCKING, "only in memory\n");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(printer->dumpLogsToFile(), 0);
  auto l = lines();
  // Five lines: the D_ALWAYS line as first printed, then the start mark, the two buffered lines
  // and the end mark. The D_ALWAYS line therefore occurs twice.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_NE(l[1].find("=== Start of buffered log lines ==="), std::string::npos);
  EXPECT_NE(l[2].find("in the log\n"), std::string::npos);
  EXPECT_NE(l[3].find("only in memory\n"), std::string::npos);
  EXPECT_NE(l[4].find("=== End of buffered log lines ==="), std::string::npos);
  EXPECT_EQ(printer->dumpLogsToFile(), -4);  // the dump emptied it
  printer->setLogBuffer(0);
  EXPECT_EQ(printer->dumpLogsToFile(), -3);
}

TEST_F(PrinterTest, BufferDropsOldestLinesAndCutsOversizedOnes) {
  install(D_NOHEADER);  // no category goes to the output: only the buffer sees lines
  printer->setLogBuffer(30);
  for (int i = 0; i < 10; i++) dprintfx(D_LOCKING, "line %d.....\n", i);  // 13 bytes each
  ASSERT_EQ(printer->dumpLogsToFile(), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"=== Start of buffered log lines ===\n",
                                                "line 8.....\n", "line 9.....\n",
                                                "=== End of buffered log lines ===\n"}));

  out->lines.clear();
  dprintfx(D_LOCKING, "line x.....\n");
  // A line larger than the buffer pushes out what was there and keeps its own tail: 44 - 30 = 14
  // bytes go from the front, so the rest begins with the second 4.
  dprintfx(D_LOCKING, "%s", "0123456789012345678901234567890123456789END\n");  // 44 bytes
  ASSERT_EQ(printer->dumpLogsToFile(), 0);
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1], "45678901234567890123456789END\n");  // the last 30 bytes
}

// Terse takes the header off the stderr copy and Silent stops the copy, even with Terse still set.
// Neither touches the log, which gets all three lines.
TEST_F(PrinterTest, TermlogLinesAreCopiedToStderrUnlessSilent) {
  ::testing::internal::CaptureStderr();
  dprintfx(D_ALWAYS | D_TERMLOG, "to both\n");
  Terse = 1;
  dprintfx(D_ALWAYS | D_TERMLOG, "terse\n");
  Silent = 1;
  dprintfx(D_ALWAYS | D_TERMLOG, "log only\n");
  // Both switches are global, so they are put back before the checks to leave later tests
  // unaffected.
  Silent = Terse = 0;
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}-.* T\d+ to both\nterse\n)"))) << err;
  EXPECT_EQ(lines().size(), 3u);
}

// An unknown name does not void the known ones beside it: the mask gains D_FULLDEBUG, and the
// complaint goes out through the same printer.
TEST_F(PrinterTest, DebugFlagTextSetsTheMaskAndReportsUnknownNames) {
  auto* out2 = new CaptureObj;
  ZqPrinter zp(out2, D_ALWAYS);
  zp.set_debug_flags("D_FULLDEBUG D_BOGUS");
  EXPECT_EQ(zp.mask(), D_ALWAYS | D_FULLDEBUG);
  ASSERT_EQ(out2->lines.size(), 1u);
  EXPECT_NE(out2->lines[0].find("Unknown debug categories ignored: D_BOGUS"), std::string::npos);
}

TEST(OutputObjectTest, FileObjectWritesTextAsItStands) {
  FILE* fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  // A second descriptor is taken before the output object gets the stream, so the file can be read
  // after that object is gone.
  int fd = dup(fileno(fp));
  {
    PrinterToFile f(fp, "tmp", 1);
    // The text is 11 bytes with its newline and must come out unchanged; treating it as a format
    // would consume %s and %n. The test does not free the string it passes.
    EXPECT_EQ(f.dprintfx(new string("100% %s %n\n")), 11);  // no format of its own
    EXPECT_EQ(f.dcopy("x"), -1);
    EXPECT_EQ(f.get_fp(), fp);
    f.disablePrint();
    EXPECT_EQ(f.dprintfx(new string("dropped\n")), 0);
  }
  char buf[64] = {};
  // pread at offset 0 does not depend on the file position shared with the writer. One byte less
  // than the zeroed array is read, so buf stays terminated.
  ASSERT_EQ(pread(fd, buf, sizeof buf - 1, 0), 11);
  EXPECT_STREQ(buf, "100% %s %n\n");
  close(fd);
}

TEST(OutputObjectTest, StandardStreamsSurviveTheirObjects) {
  {
    // open() on these objects reports 0 for a path that cannot exist and leaves the standard
    // stream in place.
    PrinterToStdout o;
    PrinterToStderr e;
    EXPECT_STREQ(*o.getName(), "stdout");
    EXPECT_STREQ(*e.getName(), "stderr");
    EXPECT_EQ(o.open("/nonexistent/file"), 0);
    EXPECT_EQ(o.get_fp(), stdout);
    EXPECT_EQ(e.open("/nonexistent/file"), 0);
  }
  // Checked after both objects are destroyed: closing the streams with them would make fcntl
  // return -1.
  EXPECT_NE(fcntl(fileno(stdout), F_GETFD), -1);
  EXPECT_NE(fcntl(fileno(stderr), F_GETFD), -1);
  EXPECT_GE(fprintf(stdout, "%s", ""), 0);
}

TEST_F(PrinterTest, FatalErrorNamesFileAndLine) {
  EXPECT_DEATH(ZQEXCEPT("broken invariant %d", 7),
               "Fatal error at .*Printer_test.cpp line [0-9]+: broken invariant 7");
  // The comma expression runs both calls in the child, because the place recorded by the first is
  // what the second prints. The exit predicate also demands a normal exit with status 1, not a
  // signal.
  EXPECT_EXIT((zqexcept_where("lib/util/BTreeManager", 320, 0), zqexcept("gone")),
              ::testing::ExitedWithCode(1), "BTreeManager line 320: gone");
}

}  // namespace
