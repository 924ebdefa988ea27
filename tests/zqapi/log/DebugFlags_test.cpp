/*
 * Runs parse_debug_flags over a table of texts and checks, for each row, both the mask it returns
 * and the text it fills with the words it did not recognise; null, empty and separator-only texts
 * give 0 and no unknown words.
 */
#include <gtest/gtest.h>

#include "zqapi/log/Debug.h"
#include "zqapi/log/DebugFlags.h"

namespace {

struct FlagCase {
  const char* text;
  uint64_t mask;
  // Rejected words in input order, joined by one blank. They do not spoil the rest: "D_BOGUS
  // D_ALWAYS junk" still sets D_ALWAYS and leaves "D_BOGUS junk".
  const char* unknown;
};

class DebugFlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(DebugFlagsTest, NamesToMask) {
  const FlagCase& c = GetParam();
  string unknown;
  EXPECT_EQ(parse_debug_flags(c.text, &unknown), c.mask) << (c.text ? c.text : "(null)");
  EXPECT_STREQ(unknown, c.unknown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DebugFlagsTest,
    ::testing::Values(
        FlagCase{nullptr, 0, ""}, FlagCase{"", 0, ""}, FlagCase{" \t, ", 0, ""},
        FlagCase{"D_ALWAYS", D_ALWAYS, ""},
        FlagCase{"D_ALWAYS D_LOCKING D_FULLDEBUG", D_ALWAYS | D_LOCKING | D_FULLDEBUG, ""},
        FlagCase{"d_locking,D_Stream", D_LOCKING | D_STREAM, ""},  // case and commas
        FlagCase{"  D_SCHEDD\tD_NEGOTIATE ", D_SCHEDD, ""},       // aliases share a bit
        FlagCase{"D_ACCOUNT D_COUNTERS", 0x20000000, ""},
        FlagCase{"D_RES_TRACE D_GX_SWITCH", D_RES_TRACE | D_GX_SWITCH, ""},
        FlagCase{"D_NLS", 0, "D_NLS"},          // 0x80 marks catalogued texts, never a category
        FlagCase{"D_CATALOG D_ALWAYS", D_ALWAYS, "D_CATALOG"},
        FlagCase{"D_BOGUS D_ALWAYS junk", D_ALWAYS, "D_BOGUS junk"},
        FlagCase{"D_ALWAYSX", 0, "D_ALWAYSX"}, FlagCase{"0x20000", 0, "0x20000"}));

}  // namespace
