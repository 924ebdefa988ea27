/*
 * Pins down by example how the text helpers convert numbers, copy word lists, read lines, split
 * keywords, read shapes and clamp limits. Several tests run a table of inputs against expected
 * results, so a new case there is one more row. The list tests hand what they get to free_strings,
 * since the caller owns the returned list, and the line tests read from a memory stream, where a
 * call goes on from the place the last one stopped. Null input is an ordinary case here and leads
 * to a refusal value or a null result.
 */
#include "zqapi/util/TextUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

TEST(Atoi32x, ConvertsOrReportsWhy) {
  // Text out of range keeps the nearest end of the int range as its value, while text that is no
  // number gives 0; the code in err tells such a 0 from a real one. Blanks around the number pass
  // but blanks inside it do not: "\t-17 " gives -17, "- 5" is refused.
  struct Case {
    const char* text;
    int value;
    int err;
  } cases[] = {
      {"42", 42, ZQ_NUM_OK},
      {"-5", -5, ZQ_NUM_OK},
      {"+5", 5, ZQ_NUM_OK},
      {" 5", 5, ZQ_NUM_OK},
      {"\t-17 ", -17, ZQ_NUM_OK},
      {"2147483647", INT_MAX, ZQ_NUM_OK},
      {"-2147483648", INT_MIN, ZQ_NUM_OK},
      {"2147483648", INT_MAX, ZQ_NUM_OUT_OF_RANGE},
      {"-2147483649", INT_MIN, ZQ_NUM_OUT_OF_RANGE},
      {"99999999999999999999999", INT_MAX, ZQ_NUM_OUT_OF_RANGE},
      {"", 0, ZQ_NUM_NOT_A_NUMBER},
      {"abc", 0, ZQ_NUM_NOT_A_NUMBER},
      {"12abc", 0, ZQ_NUM_NOT_A_NUMBER},
      {"+", 0, ZQ_NUM_NOT_A_NUMBER},
      {"- 5", 0, ZQ_NUM_NOT_A_NUMBER},
      {"1 2", 0, ZQ_NUM_NOT_A_NUMBER},
      {nullptr, 0, ZQ_NUM_NOT_A_NUMBER},
  };
  for (const Case& c : cases) {
    // Reset for each row, so that a code left by the row before cannot pass for this one's.
    int err = -1;
    EXPECT_EQ(atoi32x(c.text, &err), c.value) << (c.text ? c.text : "(null)");
    EXPECT_EQ(err, c.err) << (c.text ? c.text : "(null)");
  }
  // The place for the code is optional: a caller who wants the value alone passes null.
  EXPECT_EQ(atoi32x("7", nullptr), 7);
}

TEST(Atoix, ActsLikeAtoiButClamps) {
  // Text after the digits is ignored here, where atoi32x refuses it: "12abc" gives 12 from this
  // call and 0 from the other.
  EXPECT_EQ(atoix("12abc"), 12);
  EXPECT_EQ(atoix("  -3"), -3);
  EXPECT_EQ(atoix("abc"), 0);
  EXPECT_EQ(atoix(nullptr), 0);
  EXPECT_EQ(atoix("1000000000000"), INT_MAX);
  EXPECT_EQ(atoix("-1000000000000"), INT_MIN);
}

TEST(I64toi32, ClampsAtTheEndsOfTheRange) {
  // The rows one step past either end are computed in 64 bits; the same sum in 32 bits would
  // overflow before the call saw it.
  struct Case {
    int64_t in;
    int32_t out;
  } cases[] = {{0, 0},
               {-1, -1},
               {INT32_MAX, INT32_MAX},
               {int64_t{INT32_MAX} + 1, INT32_MAX},
               {int64_t{INT32_MIN} - 1, INT32_MIN},
               {INT64_MAX, INT32_MAX},
               {INT64_MIN, INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(i64toi32(c.in), c.out) << c.in;
}

TEST(NumberTexts, RecogniseIntegersAndDigitRuns) {
  EXPECT_TRUE(isint("30"));
  EXPECT_TRUE(isint("-30"));
  EXPECT_TRUE(isint("+30"));
  EXPECT_FALSE(isint("+"));
  EXPECT_FALSE(isint(""));
  EXPECT_FALSE(isint("3.0"));
  // Stricter than atoi32x about blanks: " 3" is no integer here although " 5" converts there.
  EXPECT_FALSE(isint(" 3"));
  EXPECT_FALSE(isint(nullptr));
  EXPECT_TRUE(IsStringOfDigits("0123"));
  // A digit run has no sign and at least one digit.
  EXPECT_FALSE(IsStringOfDigits("-1"));
  EXPECT_FALSE(IsStringOfDigits(""));
  EXPECT_STREQ(itoa(-42), "-42");
  EXPECT_STREQ(substr("RUNNING", 0, 2), "RU");
  // The length is cut at the end of the text, and a start beyond the end gives an empty text.
  EXPECT_STREQ(substr("R", 0, 2), "R");
  EXPECT_STREQ(substr("abc", 5, 2), "");
}

TEST(GetStrings2, StopsAtAnOptionAndAdvancesTheCursor) {
  char a[] = "alice", b[] = "bob", opt[] = "-g", c[] = "carol";
  // The list ends with a null pointer, as argv does; the call stops there or at a word that is an
  // option.
  char* words[] = {a, b, opt, c, nullptr};
  char** cursor = words;
  int count = -1;
  char** got = GetStrings2(&cursor, &count);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(got[0], "alice");
  EXPECT_STREQ(got[1], "bob");
  EXPECT_EQ(got[2], nullptr);
  EXPECT_NE(got[0], a);  // copies, not the caller's texts
  // The cursor now stands on "-g", so an option reader can go on from there.
  EXPECT_EQ(cursor, words + 2);
  free_strings(got);

  // On the option itself: an empty list, the cursor unmoved.
  got = GetStrings2(&cursor, &count);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(got[0], nullptr);
  EXPECT_EQ(cursor, words + 2);
  free_strings(got);

  // No word at all gives null with a count of 0, unlike the empty list that an option in first
  // place gives.
  char* none[] = {nullptr};
  cursor = none;
  EXPECT_EQ(GetStrings2(&cursor, &count), nullptr);
  EXPECT_EQ(count, 0);
  char** null_cursor = nullptr;
  EXPECT_EQ(GetStrings2(&null_cursor, &count), nullptr);
}

TEST(GetStrings2, GrowsPastItsFirstRoomWithoutLosingWords) {
  std::vector<std::string> texts;
  std::vector<char*> words;
  for (int i = 0; i < 200; i++) texts.push_back("w" + std::to_string(i));
  // Pointers into the strings are taken after texts has its final size, because a later push_back
  // could move the strings.
  for (std::string& t : texts) words.push_back(t.data());
  words.push_back(nullptr);
  char** cursor = words.data();
  int count = 0;
  char** got = GetStrings2(&cursor, &count);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(count, 200);
  for (int i = 0; i < 200; i++) EXPECT_EQ(texts[i], got[i]);
  // 200 words need 201 places, the last for the closing null.
  EXPECT_EQ(got[200], nullptr);
  EXPECT_EQ(*cursor, nullptr);
  free_strings(got);
}

TEST(GetStrings, CopiesAWholeList) {
  char a[] = "R00-M0", b[] = "all";
  char* words[] = {a, b, nullptr};
  char** got = get_strings(words);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got[0], "R00-M0");
  EXPECT_STREQ(got[1], "all");
  EXPECT_EQ(got[2], nullptr);
  free_strings(got);
  EXPECT_EQ(get_strings(nullptr), nullptr);
  // Releasing null is allowed, so a caller need not test a refused list first.
  free_strings(nullptr);
}

TEST(Ckcommentln, TellsCommentsFromStatements) {
  EXPECT_TRUE(ckcommentln("# a comment"));
  EXPECT_TRUE(ckcommentln("#!/bin/ksh"));
  EXPECT_TRUE(ckcommentln("   #"));
  // A "#" line is a statement when "@" comes next, with or without a blank between them.
  EXPECT_FALSE(ckcommentln("# @ job_name = x"));
  EXPECT_FALSE(ckcommentln("#@queue"));
  EXPECT_FALSE(ckcommentln("echo hi # not a comment line"));
  EXPECT_FALSE(ckcommentln(""));
  EXPECT_FALSE(ckcommentln(nullptr));
}

TEST(ZqGetline, GivesLinesWithoutTheirEnds) {
  std::string text = "first\n\nthird has no end";
  text += "\nlong:" + std::string(10000, 'x') + "\n";
  // The stream reads from the string's own buffer, so text must outlive fp.
  FILE* fp = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(fp, nullptr);
  EXPECT_STREQ(zq_getline(fp), "first");
  EXPECT_STREQ(zq_getline(fp), "");
  EXPECT_STREQ(zq_getline(fp), "third has no end");
  char* line = zq_getline(fp);
  ASSERT_NE(line, nullptr);
  // 5 characters of "long:" and 10000 of "x", without the line end.
  EXPECT_EQ(strlen(line), 10005u);
  EXPECT_EQ(zq_getline(fp), nullptr);
  fclose(fp);
}

TEST(ZqGetline, RefusesALineBeyondTheLimitAndGoesOn) {
  std::string text(ZQ_GETLINE_MAX + 10, 'y');
  text += "\nnext\n";
  FILE* fp = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(fp, nullptr);
  // Null also means the end of the file, so errno has to be clear beforehand to tell the two
  // apart.
  errno = 0;
  EXPECT_EQ(zq_getline(fp), nullptr);
  EXPECT_EQ(errno, EOVERFLOW);
  // The refused line was read to its end, so the next call starts on a fresh line.
  EXPECT_STREQ(zq_getline(fp), "next");
  fclose(fp);
}

TEST(KeywordValuePair, SplitsAtTheFirstEquals) {
  string kw, val;
  EXPECT_EQ(get_keyword_value_pair("CONSUMABLECPUS=2", &kw, &val), 1);
  EXPECT_STREQ(kw, "CONSUMABLECPUS");
  EXPECT_STREQ(val, "2");
  // The value is kept as written, with its blanks and later equals signs.
  EXPECT_EQ(get_keyword_value_pair("sysprio= 5", &kw, &val), 1);
  EXPECT_STREQ(val, " 5");
  EXPECT_EQ(get_keyword_value_pair("gx_requirements=(Memory >= 1024) && x==y", &kw, &val), 1);
  EXPECT_STREQ(kw, "gx_requirements");
  EXPECT_STREQ(val, "(Memory >= 1024) && x==y");
  EXPECT_EQ(get_keyword_value_pair("resources=", &kw, &val), 1);
  EXPECT_STREQ(val, "");
  EXPECT_EQ(get_keyword_value_pair("noequals", &kw, &val), 0);
  // A keyword of blanks is refused just as a missing "=" is.
  EXPECT_EQ(get_keyword_value_pair(" =5", &kw, &val), 0);
  EXPECT_EQ(get_keyword_value_pair(nullptr, &kw, &val), 0);
}

TEST(ParseDimension, ReadsShapes) {
  // The count can be higher than the three places filled: "1x2x3x4" gives 4 with 1, 2 and 3
  // stored, so a caller must test the count.
  struct Case {
    const char* text;
    int count;
    int dims[3];
  } cases[] = {
      {"1x2x3", 3, {1, 2, 3}},
      {" 4X4x8 ", 3, {4, 4, 8}},
      {"8", 1, {8, 0, 0}},
      {"2x2", 2, {2, 2, 0}},
      {"1x2x3x4", 4, {1, 2, 3}},
      {"0x1x1", -1, {}},
      {"1xx1", -1, {}},
      {"1x2x", -1, {}},
      {"-1x2x3", -1, {}},
      {"1x2x3y", -1, {}},
      {"99999999999x1x1", -1, {}},
      {"", -1, {}},
  };
  for (const Case& c : cases) {
    int dims[3] = {0, 0, 0};
    EXPECT_EQ(parseDimension(c.text, dims), c.count) << c.text;
    // What dims holds after a refusal is left open, so nothing may rely on it.
    if (c.count > 0) {
      for (int i = 0; i < 3; i++) EXPECT_EQ(dims[i], c.dims[i]) << c.text << " [" << i << "]";
    }
  }
  EXPECT_EQ(parseDimension(nullptr, nullptr), -1);
}

TEST(AdjustSoftLimit, KeepsSoftWithinHard) {
  // -1 stands for no limit: a soft -1 under a hard 100 becomes 100, while a hard -1 leaves a soft
  // 50 alone.
  struct Case {
    int64_t hard, soft, adjusted;
  } cases[] = {
      {100, 50, 50},  {100, 200, 100}, {100, -1, 100},
      {-1, 50, 50},   {-1, -1, -1},    {0, 10, 0},
  };
  for (const Case& c : cases) {
    int64_t h = c.hard, s = c.soft;
    AdjustSoftLimit64(h, s);
    EXPECT_EQ(h, c.hard);
    EXPECT_EQ(s, c.adjusted) << c.hard << "/" << c.soft;
    // The values of the table fit into 32 bits, so the casts lose nothing.
    int32_t h32 = static_cast<int32_t>(c.hard), s32 = static_cast<int32_t>(c.soft);
    AdjustSoftLimit32(h32, s32);
    EXPECT_EQ(s32, c.adjusted);
  }
}
