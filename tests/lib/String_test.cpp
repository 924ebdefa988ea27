#include "lib/util/String.h"

#include <gtest/gtest.h>

#include <utility>

TEST(String, KeepsShortTextsInlineAndLongOnesOnTheHeap) {
  string s23("abcdefghijklmnopqrstuvw");
  EXPECT_EQ(s23.length(), 23);
  EXPECT_EQ(s23.capacity(), 23);
  string s24("abcdefghijklmnopqrstuvwx");
  EXPECT_GE(s24.capacity(), 24);
  EXPECT_STREQ(s24, "abcdefghijklmnopqrstuvwx");
  string moved(std::move(s24));
  EXPECT_STREQ(moved, "abcdefghijklmnopqrstuvwx");
  EXPECT_STREQ(s24, "");
}

static_assert(sizeof(string) == 24, "a string is three words: records hold dozens");

// The heap text takes the place of the inline characters: every move between the two forms
// must leave both strings whole.
TEST(String, KeepsEachTextWholeAcrossTheInlineAndHeapForms) {
  const std::string longText(100, 'L');
  string grown("abcdefghijklmnopqrstuvw");  // inline, full
  grown += "x";                            // now on the heap, with room to grow
  EXPECT_STREQ(grown, "abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(grown.capacity(), 46);
  string exact("abcdefghijklmnopqrstuvwxyz0123");  // a whole text: room for itself only
  EXPECT_EQ(exact.capacity(), 30);
  exact = "abcdefghijklmnopqrstuvwxyz012";  // a shorter one reuses the room
  EXPECT_EQ(exact.capacity(), 30);
  EXPECT_STREQ(exact, "abcdefghijklmnopqrstuvwxyz012");
  grown += grown;                          // self-append from the heap
  EXPECT_STREQ(grown, "abcdefghijklmnopqrstuvwxabcdefghijklmnopqrstuvwx");

  string heap(longText.c_str());
  string other(std::string(50, 'o').c_str());
  other = std::move(heap);  // heap into heap: the old text is freed, the new one taken
  EXPECT_STREQ(other, longText.c_str());
  EXPECT_STREQ(heap, "");
  heap = "short";  // the moved-from string is usable again
  EXPECT_STREQ(heap, "short");

  string small("tiny");
  other = std::move(small);  // inline into a heap string: copied into its room
  EXPECT_STREQ(other, "tiny");
  EXPECT_STREQ(small, "tiny");
  other = longText.c_str();
  EXPECT_STREQ(other, longText.c_str());
  string copy(other);
  other.clear();
  EXPECT_STREQ(other, "");
  EXPECT_STREQ(copy, longText.c_str());
  copy = copy.substr(98);  // assign from a temporary cut of itself
  EXPECT_STREQ(copy, "LL");
  EXPECT_EQ(copy[1], 'L');
  EXPECT_EQ(copy[2], '\0');
}

// Inline, the length is kept as the room left in the last byte, which a full text shares with
// its terminator: every edit must leave length, text and terminator in step at each length
// around the inline room, and across the move to the heap.
TEST(String, KeepsLengthAndTerminatorInStepAroundTheInlineRoom) {
  for (int n = 0; n <= 26; ++n) {
    SCOPED_TRACE(n);
    const std::string want(n, 'a');
    string s(want.c_str());
    EXPECT_EQ(s.length(), n);
    EXPECT_EQ(s.capacity(), n <= string::INLINE_CAP ? int(string::INLINE_CAP) : n);
    EXPECT_EQ(s.empty(), n == 0);
    EXPECT_STREQ(s, want.c_str());
    EXPECT_EQ(s[n], '\0');

    string grown;
    for (int i = 0; i < n; ++i) grown += 'a';
    EXPECT_EQ(grown.length(), n);
    EXPECT_STREQ(grown, want.c_str());

    string copy(s), assigned("zz"), moved(string(want.c_str()));
    assigned = s;
    EXPECT_EQ(copy.length(), n);
    EXPECT_EQ(assigned.length(), n);
    EXPECT_EQ(moved.length(), n);
    EXPECT_STREQ(moved, want.c_str());

    string cut((want + ".b").c_str());
    EXPECT_STREQ(cut.strtrunc('.'), want.c_str());
    EXPECT_EQ(cut.length(), n);
    cut += "c";
    EXPECT_STREQ(cut, (want + "c").c_str());

    string shorter(std::string(30, 'x').c_str());  // a heap text given a shorter one
    shorter = want.c_str();
    EXPECT_EQ(shorter.length(), n);
    EXPECT_STREQ(shorter, want.c_str());

    s.clear();
    EXPECT_EQ(s.length(), 0);
    EXPECT_STREQ(s, "");
    s = want.c_str();
    EXPECT_EQ(s.length(), n);
  }
}

TEST(String, ConcatenatesAndComparesByText) {
  string a("host");
  a += ".";
  a += string(12);
  EXPECT_STREQ(a, "host.12");
  EXPECT_TRUE(a == "host.12");
  EXPECT_TRUE(string("a") < string("b"));
  string self("xy");
  self += self;
  EXPECT_STREQ(self, "xyxy");
  EXPECT_STREQ(string("a") + "b" + string("c"), "abc");
  EXPECT_STREQ(string(-7L), "-7");
  EXPECT_STREQ(string(2.5), "2.5");
}

TEST(String, EditsInPlace) {
  struct Case {
    const char* in;
    const char* stripped;
  } cases[] = {{"  a b \n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}};
  for (auto& c : cases) {
    string s(c.in);
    EXPECT_STREQ(s.strip(), c.stripped) << c.in;
  }
  string t("  one,, two,three");
  EXPECT_STREQ(t.token(", "), "one");
  EXPECT_STREQ(t.token(", "), "two");
  EXPECT_STREQ(t.token(", "), "three");
  EXPECT_STREQ(t.token(", "), "");
  string host("node1.example.com");
  EXPECT_STREQ(host.strtrunc('.'), "node1.example");
  string m("a\nb\n");
  EXPECT_STREQ(m.margin(2), "  a\n  b\n");
  string r("a-b-c");
  EXPECT_EQ(r.replace("-", "--"), 2);
  EXPECT_STREQ(r, "a--b--c");
  EXPECT_EQ(r.find("b"), 3);
  EXPECT_EQ(r.find("z"), -1);
  EXPECT_EQ(string("-12").isint(), 1);
  EXPECT_EQ(string("-").isint(), 0);
  EXPECT_EQ(string("1x").isint(), 0);
}

TEST(String, NullSafeHelpers) {
  EXPECT_EQ(strcmpx(nullptr, ""), 0);
  EXPECT_LT(strcmpx(nullptr, "a"), 0);
  EXPECT_EQ(strdupx(nullptr), nullptr);
  EXPECT_EQ(stricmp("ABC", "abc"), 0);
  EXPECT_EQ(strlenx(nullptr), 0u);
}
