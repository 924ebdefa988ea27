/*
 * Tests the check that keeps non-ASCII command arguments out of the tools, from a single string
 * through a whole argument list to the printed refusal.
 */
#include "zqapi/util/Nls.h"

#include <gtest/gtest.h>

#include <string>

TEST(Nls, CountsCharactersOutsideAscii) {
  EXPECT_EQ(nls_verify_string("zqq", "plain text\t~"), 0);
  // The count is in bytes: the one accented letter is two bytes in UTF-8.
  EXPECT_EQ(nls_verify_string("zqq", "caf\xc3\xa9"), 2);
  EXPECT_EQ(nls_verify_string("zqq", "\xff"), 1);
  EXPECT_EQ(nls_verify_string("zqq", nullptr), 0);
}

// Only the first argc entries are examined, and the search stops at the first bad one: with four
// arguments the result is still 2 from bad1, not 3 from bad2.
TEST(Nls, CommandLineCheckGivesTheFirstNonzeroResult) {
  char prog[] = "zqcancel", ok[] = "-h", bad1[] = "h\xc3\xb6st", bad2[] = "\xe2\x82\xac";
  char* argv[] = {prog, ok, bad1, bad2, nullptr};
  EXPECT_EQ(NLS_CommandLineCheck(2, argv, "zqcancel"), 0);
  EXPECT_EQ(NLS_CommandLineCheck(3, argv, "zqcancel"), 2);
  EXPECT_EQ(NLS_CommandLineCheck(4, argv, "zqcancel"), 2);
  char* only_bad_name[] = {bad2, nullptr};
  EXPECT_EQ(NLS_CommandLineCheck(1, only_bad_name, "zqcancel"), 3);  // argv[0] is checked too
}

TEST(Nls, RefusalPrintsTheToolsMessage) {
  // The literal is split because d and e are hex digits and would otherwise extend the \xb6
  // escape.
  char prog[] = "zqstatus", bad[] = "n\xc3\xb6" "de";
  char* argv[] = {prog, bad, nullptr};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int rc = NLS_CommandLineRefuse(2, argv, "zqstatus");
  // Both streams are joined, so the test does not fix which one carries the message.
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out,
            "zqstatus: 2512-297 The arguments of this command contain characters not in the ASCII "
            "character set. Exiting.\n");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(NLS_CommandLineRefuse(1, argv, "zqstatus"), 0);
  out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
}
