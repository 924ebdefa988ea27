/*
 * Runs configuration text through ZqConfigFile in its two steps: parse splits the lines into
 * keywords and raw values, and expand then replaces the $(NAME) references. The helper read does
 * both and skips the second when the first fails. One table lists texts with the value they must
 * give, another texts with the line and reason of the first error. The single tests after them
 * cover several errors in one text, the upper bounds, and what a setting keeps besides its final
 * value.
 */
#include "zqapi/config/ConfigFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The file and its messages are kept together so that a test can look at both after read.
struct Parsed {
  ZqConfigFile file;
  ZqConfigMessages msgs;
};

// References are not expanded after a syntax error, so the errors of a malformed text come from
// parse alone. The host is what $(HOST) expands to.
void read(Parsed& p, const std::string& text, const char* host = "node7") {
  if (p.file.parse(text.data(), text.size(), "t.cfg", p.msgs) == 0) p.file.expand(host, p.msgs);
}

std::string all_errors(const ZqConfigMessages& m) {
  std::string out;
  for (const string& e : m.errors) out += std::string(e.data()) + "\n";
  return out;
}

// One text, the key to look up and its value after expansion.
struct GoodCase {
  const char* what;
  std::string text;
  const char* key;
  const char* value;
};

class GoodConfig : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodConfig, Reads) {
  // Set before reading, because $(NAME) is looked up in the environment while the text is being
  // expanded.
  setenv("ZQ_TEST_CONFIG_ENV", "from-env", 1);
  Parsed p;
  read(p, GetParam().text);
  ASSERT_TRUE(p.msgs.errors.empty()) << all_errors(p.msgs);
  const ZqSetting* v = p.file.find(GetParam().key);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->text.data(), GetParam().value);
}

// Worked example for the chained case: B = $(A)b gives ab, and C = $(B)c$(A) then gives abca. In
// the continuation case each backslash goes and the blanks around the joint stay, which is why a,
// b and c end up unevenly spaced.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodConfig,
    ::testing::Values(
        GoodCase{"plain", "A = 1\n", "A", "1"},
        GoodCase{"blanks around", "   SPOOL\t=\t /var/spool/x  \n", "SPOOL", "/var/spool/x"},
        GoodCase{"comments and blank lines", "# c\n\n   # d = 4\nA = x\n", "A", "x"},
        GoodCase{"no final new line", "A = 1", "A", "1"},
        GoodCase{"CRLF line ends", "A = 1\r\nB = 2\r\n", "B", "2"},
        GoodCase{"value holding =", "EXPR = (a == b)\n", "EXPR", "(a == b)"},
        GoodCase{"hash inside a value", "PATH_X = /a#b\n", "PATH_X", "/a#b"},
        GoodCase{"empty value", "PVM_ROOT =\n", "PVM_ROOT", ""},
        GoodCase{"continuation", "LIST = a \\\n  b \\\n c\n", "LIST", "a   b  c"},
        GoodCase{"continuation joins a # line", "A = x \\\n# y\n", "A", "x # y"},
        GoodCase{"comment lines never continue", "# c \\\nA = 1\n", "A", "1"},
        GoodCase{"key case ignored", "polling_Frequency = 5\n", "POLLING_FREQUENCY", "5"},
        GoodCase{"later setting wins", "A = 1\na = 2\n", "A", "2"},
        GoodCase{"reference", "D = /x\nP = $(D)/y\n", "P", "/x/y"},
        GoodCase{"forward reference", "P = $(D)/y\nD = /x\n", "P", "/x/y"},
        GoodCase{"reference sees the last setting", "B = $(A)\nA = 1\nA = 2\n", "B", "2"},
        GoodCase{"reference case ignored", "Dir = /x\nP = $(DIR)\n", "P", "/x"},
        GoodCase{"chained references", "A = a\nB = $(A)b\nC = $(B)c$(A)\n", "C", "abca"},
        GoodCase{"environment", "E = $(ZQ_TEST_CONFIG_ENV)!\n", "E", "from-env!"},
        GoodCase{"HOST is the short host name", "L = /etc/$(HOST).cfg\n", "L", "/etc/node7.cfg"},
        GoodCase{"keyword default", "RELEASEDIR = /opt/z\nX = $(BIN)\n", "X", "/opt/z/bin"},
        GoodCase{"dollar escape", "A = $$(NOT) 5$$\n", "A", "$(NOT) 5$"},
        GoodCase{"lone dollar", "A = a$b $\n", "A", "a$b $"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in such a name, and names must be
      // unique. Two descriptions that differ only in punctuation would clash.
      std::string n = info.param.what;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// text is a std::string, not a char pointer, so that a case can hold a NUL byte and generated long
// values.
struct BadCase {
  const char* what;
  std::string text;
  int line;
  const char* message;
};

class BadConfig : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadConfig, ReportsFileLineAndReason) {
  Parsed p;
  read(p, GetParam().text);
  ASSERT_FALSE(p.msgs.errors.empty()) << GetParam().what;
  // Only the first error is compared, so a text may give more of them without failing the case.
  const std::string first = p.msgs.errors[0].data();
  EXPECT_NE(first.find("t.cfg, line " + std::to_string(GetParam().line) + ":"), std::string::npos)
      << first;
  EXPECT_NE(first.find(GetParam().message), std::string::npos) << first;
}

std::string doubling_chain() {
  // Each level doubles the one before: 1 KiB becomes 128 KiB after seven levels.
  std::string t = "A0 = " + std::string(1024, 'x') + "\n";
  for (int i = 1; i <= 7; ++i)
    t += "A" + std::to_string(i) + " = $(A" + std::to_string(i - 1) + ")$(A" +
         std::to_string(i - 1) + ")\n";
  return t;
}

// Two cases depend on their sizes. The continued value is 40000 + 40000 characters: each half
// fits, the joined line does not, and its first line is blamed. The NUL text gives its length, 14,
// because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, BadConfig,
    ::testing::Values(
        BadCase{"missing =", "A = 1\n\nFOO bar\n", 3, "\"=\" is missing after the keyword \"FOO\""},
        BadCase{"not a line", "A = 1\n/etc/x\n", 2, "is not a \"KEYWORD = value\" line"},
        BadCase{"no keyword", "= 5\n", 1, "no keyword before \"=\""},
        BadCase{"blank in keyword", "FOO BAR = 1\n", 1, "\"FOO BAR\" is not a keyword name"},
        BadCase{"stanza head", "node1: type = machine\n", 1, "is not a keyword name"},
        BadCase{"undefined name", "A = 1\nB = $(ZQ_NO_SUCH_NAME_ANYWHERE)\n", 2,
                "undefined name \"ZQ_NO_SUCH_NAME_ANYWHERE\""},
        BadCase{"loop", "A = $(B)\nB = $(C)\nC = $(A)\n", 1, "reference loop A -> B -> C -> A"},
        BadCase{"self reference", "A = $(A)x\n", 1, "reference loop A -> A"},
        BadCase{"unclosed reference", "A = $(B\n", 1, "\"$(\" without \")\""},
        BadCase{"bad reference name", "A = $(1x)\n", 1, "\"$(1x)\" does not name a keyword"},
        BadCase{"line too long", "A = " + std::string(70000, 'y') + "\n", 1,
                "longer than 65536 characters"},
        BadCase{"long after continuations",
                "A = " + std::string(40000, 'y') + "\\\n" + std::string(40000, 'z') + "\n", 1,
                "longer than 65536 characters"},
        BadCase{"continuation at the end", "A = 1\nB = 2 \\", 2, "a continuation line is missing"},
        BadCase{"NUL byte", std::string("A = 1\nB = a\0b\n", 14), 2, "NUL byte"},
        BadCase{"expansion growing without bound", doubling_chain(), 8, "grows longer than 65536"}));

TEST(ConfigFile, ErrorsAfterABadLineAreStillFound) {
  Parsed p;
  read(p, "A = 1\nBAD\nB = 2\nALSO BAD\nC = 3\n");
  ASSERT_EQ(p.msgs.errors.size(), 2u) << all_errors(p.msgs);
  EXPECT_NE(std::string(p.msgs.errors[1].data()).find("line 4"), std::string::npos);
}

// A and B form the loop and C only refers into it, which makes three errors. D has no part in it
// and must still get its value.
TEST(ConfigFile, LoopAndItsVictimsEachReportedOnce) {
  Parsed p;
  read(p, "A = $(B)\nB = $(A)\nC = $(A)\nD = fine\n");
  EXPECT_EQ(p.msgs.errors.size(), 3u) << all_errors(p.msgs);
  ASSERT_NE(p.file.find("D"), nullptr);
  EXPECT_STREQ(p.file.find("D")->text.data(), "fine");
}

TEST(ConfigFile, ErrorCountIsBounded) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "bad line\n";
  Parsed p;
  read(p, text);
  // The + 1 leaves room for the closing message, which takes the last place in the list.
  EXPECT_LE(p.msgs.errors.size(), size_t(ZQ_CONFIG_MAX_ERRORS) + 1);
  EXPECT_NE(std::string(p.msgs.errors.back().data()).find("too many errors"), std::string::npos);
}

TEST(ConfigFile, KeywordCountIsBounded) {
  std::string text;
  text.reserve(size_t(ZQ_CONFIG_MAX_KEYS) * 14);
  // Writes one keyword more than the bound. The extra one gives a single error and the first
  // 100000 stay. The bound also appears as text in the expected message, so both must change
  // together.
  for (int i = 0; i <= ZQ_CONFIG_MAX_KEYS; ++i) text += "K" + std::to_string(i) + " = 1\n";
  Parsed p;
  read(p, text);
  ASSERT_EQ(p.msgs.errors.size(), 1u);
  EXPECT_NE(std::string(p.msgs.errors[0].data()).find("more than 100000 keywords"),
            std::string::npos);
  EXPECT_EQ(p.file.count(), ZQ_CONFIG_MAX_KEYS);
}

// raw keeps the value as written and text holds the expanded one; where names the line of the
// setting, for messages. The lookup with a small p shows again that letter case does not matter.
TEST(ConfigFile, RawValueKeptBesideTheExpansion) {
  Parsed p;
  read(p, "D = /x\nP = $(D)/y\n");
  const ZqSetting* v = p.file.find("p");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->raw.data(), "$(D)/y");
  EXPECT_STREQ(v->where.data(), "t.cfg, line 2");
}

// A keyword of the file hides an environment variable of the same name. The variable stays set for
// the rest of the process, hence a name that other tests do not use.
TEST(ConfigFile, EnvironmentIsConsultedAfterTheKeywords) {
  setenv("ZQ_TEST_SHADOWED", "env", 1);
  Parsed p;
  read(p, "ZQ_TEST_SHADOWED = file\nA = $(ZQ_TEST_SHADOWED)\n");
  EXPECT_STREQ(p.file.find("A")->text.data(), "file");
}

}  // namespace
