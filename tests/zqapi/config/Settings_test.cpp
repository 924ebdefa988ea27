/*
 * Checks how a setting's text becomes a typed value and where the value comes from when the text
 * is missing or refused. Most tests build stanzas by hand through Pair and call the getters, which
 * try the stanza, then its default stanza, then the caller's or the keyword table's default. The
 * remaining ones cover stanzas added at run time and the keyword tables themselves. Registered
 * tables belong to the whole process and stay visible to later tests, so each test uses key names
 * of its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "zqapi/config/Keyword.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"

namespace {

// A stanza with the "default" stanza behind it, both set from lists of (key, value).
struct Pair {
  ZqStanza* dflt;
  ZqStanza* own;
  // Stanzas are counted by reference: the constructor takes one on each and the destructor gives
  // both back. The link goes one way, from own to dflt.
  Pair() : dflt(new ZqStanza("default", ZQ_STANZA_CLASS)), own(new ZqStanza("c", ZQ_STANZA_CLASS)) {
    dflt->get_ref();
    own->get_ref();
    own->set_fallback(dflt);
  }
  ~Pair() {
    own->rel_ref();
    dflt->rel_ref();
  }
};

// maxjobs is set in both and the stanza's 4 wins; priority is found only in the default stanza;
// max_idle is in neither, so the caller's -1 comes back.
TEST(Getters, StanzaThenDefaultStanzaThenBuiltIn) {
  Pair p;
  p.own->set("maxjobs", "4", "admin, line 3");
  p.dflt->set("maxjobs", "9", "admin, line 1");
  p.dflt->set("priority", "20", "admin, line 2");
  EXPECT_EQ(p.own->get_int("maxjobs", -1), 4);
  EXPECT_EQ(p.own->get_int("priority", -1), 20);
  EXPECT_EQ(p.own->get_int("max_idle", -1), -1);
  EXPECT_EQ(p.dflt->get_int("maxjobs", -1), 9);
}

struct BadValue {
  const char* what;
  const char* own;   // the stanza's value
  const char* dflt;  // the default stanza's value, or null
  int64_t expect;
};

class BadInt : public ::testing::TestWithParam<BadValue> {};

// A refused value falls back to the default stanza's, then to the built-in 7; each refused
// value is reported (once).
TEST_P(BadInt, FallsBackAndReports) {
  Pair p;
  p.own->set("n", GetParam().own, "admin, line 5");
  if (GetParam().dflt) p.dflt->set("n", GetParam().dflt, "admin, line 1");
  EXPECT_EQ(p.own->get_int("n", 7, 0, 100), GetParam().expect);
  // The mark is kept on the setting itself. The lookup after it must give the same value although
  // the refusal is already noted.
  EXPECT_EQ(p.own->own("n")->reported.load(), 1) << GetParam().what;
  EXPECT_EQ(p.own->get_int("n", 7, 0, 100), GetParam().expect);
}

// The range is 0 to 100. With "x" in the stanza and "42" in the default stanza the answer is 42;
// with both refused it is 7. An empty text is a refused number here, not zero.
INSTANTIATE_TEST_SUITE_P(Table, BadInt,
                         ::testing::Values(BadValue{"word", "many", nullptr, 7},
                                           BadValue{"trailing junk", "5x", nullptr, 7},
                                           BadValue{"above range", "101", nullptr, 7},
                                           BadValue{"below range", "-1", nullptr, 7},
                                           BadValue{"32-bit overflow", "3000000000", nullptr, 7},
                                           BadValue{"empty", "", nullptr, 7},
                                           BadValue{"default stanza used", "x", "42", 42},
                                           BadValue{"both bad", "x", "y", 7}));

TEST(Getters, TypedForms) {
  ZqStanza* s = new ZqStanza("m", ZQ_STANZA_MACHINE);
  s->get_ref();
  s->set("big", "9223372036854775807", "f, line 1");
  s->set("huge", "9223372036854775808", "f, line 2");
  s->set("on", "Yes", "f, line 3");
  s->set("off", "OFF", "f, line 4");
  s->set("maybe", "maybe", "f, line 5");
  s->set("t_plain", "90", "f, line 6");
  s->set("t_min", "15m", "f, line 7");
  s->set("t_day", " 2d ", "f, line 8");
  s->set("t_neg", "-5", "f, line 9");
  s->set("t_unit", "5w", "f, line 10");
  s->set("words", "a, b  c,,d", "f, line 11");
  s->set("empty", "", "f, line 12");

  EXPECT_EQ(s->get_int64("big", 0), INT64_MAX);
  // One above the largest 64-bit value: refused, so the default -3 comes back instead of a value
  // cut to the limit.
  EXPECT_EQ(s->get_int64("huge", -3), -3);
  EXPECT_EQ(s->get_bool("on", 0), 1);
  EXPECT_EQ(s->get_bool("off", 1), 0);
  // An unknown word counts neither as yes nor as no; the default 1 is used.
  EXPECT_EQ(s->get_bool("maybe", 1), 1);
  EXPECT_EQ(s->get_bool("unset", 0), 0);
  EXPECT_EQ(s->get_time("t_plain", 0), 90);
  // Seconds are the unit: 15m is 15 * 60 = 900, and 2d, with the blanks around it ignored, is 2 *
  // 86400 = 172800. A negative time and the unknown unit w give the default 11.
  EXPECT_EQ(s->get_time("t_min", 0), 900);
  EXPECT_EQ(s->get_time("t_day", 0), 172800);
  EXPECT_EQ(s->get_time("t_neg", 11), 11);
  EXPECT_EQ(s->get_time("t_unit", 11), 11);
  SimpleVector<string> w;
  // Commas and blanks both separate, and a run of them counts as one, so the double comma adds no
  // empty entry.
  EXPECT_EQ(s->get_list("words", w), 4);
  EXPECT_STREQ(w[3].data(), "d");
  // The vector is filled afresh: the four words from before are gone, otherwise the count would be
  // 6.
  EXPECT_EQ(s->get_list("unset", w, "x y"), 2);
  EXPECT_EQ(s->get_list("empty", w, "x y"), 0);  // set, even if empty
  EXPECT_STREQ(s->get_text("empty", "dflt").data(), "");
  EXPECT_STREQ(s->get_text("unset", "dflt").data(), "dflt");
  s->rel_ref();
}

// A check returns null to accept a value, or the reason for refusing it.
const char* even_only(const char* v) { return (atoi(v) % 2) ? "must be even" : nullptr; }

TEST(Getters, KeywordTableEntryAppliesRangeCheckAndDefault) {
  // The entry carries the default as text, "8", the range 0 to 64 and the extra check, so the
  // getter needs no further arguments.
  const ZqKeyword k{"slots", ZqKeywordKind::Int, "8", 0, 64, even_only, "test"};
  Pair p;
  EXPECT_EQ(p.own->get_int(k), 8);
  p.dflt->set("SLOTS", "12", "admin, line 1");
  EXPECT_EQ(p.own->get_int(k), 12);
  p.own->set("slots", "7", "admin, line 4");  // odd: refused by the check
  EXPECT_EQ(p.own->get_int(k), 12);
  p.own->set("slots", "66", "admin, line 4");  // out of range
  EXPECT_EQ(p.own->get_int(k), 12);
  p.own->set("slots", "2", "admin, line 4");
  EXPECT_EQ(p.own->get_int(k), 2);

  const ZqKeywordTable table("test", &k, 1);
  p.own->set("slots", "3", "admin, line 4");
  p.dflt->set("slots", "99", "admin, line 1");
  // Two values are refused: the stanza's 3 is odd, and the default stanza's 99 is above 64. The
  // second is counted although it stands in the other stanza.
  EXPECT_EQ(p.own->check(table), 2);
}

// A lookup by name that gives no default of its own (none, or "") gets the registered
// keyword's documented one; its own default, or a value set (even an empty one), comes first.
TEST(Getters, ALookupByNameWithoutADefaultGetsTheRegisteredOne) {
  // Static because registration goes by address: the table must outlive this test, as later
  // lookups in the process can still reach it.
  static const ZqKeyword mine[] = {
      {"ZQ_TEST_WORDS", ZqKeywordKind::List, "a b", INT64_MIN, INT64_MAX, nullptr, ""}};
  static const ZqKeywordTable table("test", mine, 1);
  zq_register_keywords(&table);
  Pair p;
  // A null default and an empty one mean the same, none given, while "/h" beats the registered
  // text. Where there is nothing to fall back on the result is an empty text, not null.
  struct Case {
    const char* key;
    const char* dflt;
    const char* expect;
  } cases[] = {
      {"HISTORY", nullptr, "/var/spool/zorq/history"},
      {"history", "", "/var/spool/zorq/history"},
      {"RESERVATION_HISTORY", nullptr, "/var/spool/zorq/reservation_history"},
      {"LOG", "", "/var/log/zorq"},
      {"HISTORY", "/h", "/h"},
      {"ADMIN_FILE", nullptr, ""},
      {"ZQ_TEST_NO_SUCH", nullptr, ""},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(p.own->get_text(c.key, c.dflt).data(), c.expect) << c.key << " / " << (c.dflt ? c.dflt : "null");
  SimpleVector<string> words;
  // The registered default "a b" is split like any list and gives two words; the caller's own "c"
  // replaces it and gives one.
  EXPECT_EQ(p.own->get_list("zq_test_words", words), 2);
  EXPECT_EQ(p.own->get_list("zq_test_words", words, "c"), 1);
  p.own->set("HISTORY", "/mine", "f, line 1");
  EXPECT_STREQ(p.own->get_text("HISTORY").data(), "/mine");
  p.own->set("HISTORY", "", "f, line 1");
  EXPECT_STREQ(p.own->get_text("HISTORY").data(), "") << "set to nothing is set";
}

TEST(Getters, SchedulerTypeCheck) {
  const ZqKeyword* k = zq_library_keywords().find("scheduler_type");
  ASSERT_NE(k, nullptr);
  Pair p;
  p.own->set("SCHEDULER_TYPE", "backfill", "f, line 1");
  EXPECT_STREQ(p.own->get_text(*k).data(), "backfill");
  // The table's check refuses the unknown word, and the entry's default takes its place.
  p.own->set("SCHEDULER_TYPE", "fastest", "f, line 1");
  EXPECT_STREQ(p.own->get_text(*k).data(), "ZQ_DEFAULT");
}

// This binary never loads a configuration: stanzas made at run time still have a home.
TEST(Stanzas, AddStanzaBeforeAnyLoad) {
  // Null before the add, so the stanza found afterwards must be the one made here. add_stanza and
  // find_stanza each hand out a reference, hence the two releases.
  EXPECT_EQ(ZqConfig::find_stanza("fast", ZQ_STANZA_FEATURE), nullptr);
  ZqStanza* s = ZqConfig::add_stanza("fast", ZQ_STANZA_FEATURE);
  ASSERT_NE(s, nullptr);
  ZqStanza* again = ZqConfig::find_stanza("fast", ZQ_STANZA_FEATURE);
  EXPECT_EQ(again, s);
  again->rel_ref();
  s->rel_ref();
  // Adding a stanza must not pass for a load: there is still no cluster, no keyword value and no
  // up-to-date configuration.
  EXPECT_EQ(ZqConfig::this_cluster, nullptr);
  EXPECT_EQ(param("ADMIN_FILE"), nullptr);
  EXPECT_EQ(ZqConfig().isUptoDate(), 0);
}

TEST(KeywordTables, EveryLibraryDefaultIsAValidValue) {
  const ZqKeywordTable& t = zq_library_keywords();
  ASSERT_GT(t.count(), 0);
  for (int i = 0; i < t.count(); ++i) {
    const ZqKeyword& k = t.at(i);
    // find returns the entry that matches the name. A different address means that another entry
    // has the same name and hides this one.
    EXPECT_EQ(t.find(k.name), &k) << k.name << " appears twice";
    if (!k.dflt) continue;
    string text;
    // Defaults may hold references, so they are expanded first; the raw text could fail a check
    // that the real value passes.
    ASSERT_TRUE(ZqConfig::expand(k.dflt, text)) << k.name;
    string why;
    EXPECT_TRUE(zq_check_value(k, text, why)) << k.name << ": " << why.data();
  }
}

TEST(KeywordTables, RegisteredDefaultsServeReferences) {
  static const ZqKeyword mine[] = {
      {"ZQ_TEST_LOGDIR", ZqKeywordKind::Text, "$(LOG)/test", INT64_MIN, INT64_MAX, nullptr, ""}};
  static const ZqKeywordTable table("test", mine, 1);
  zq_register_keywords(&table);
  // Registering the same table again must do no harm: the name still leads to the same entry.
  zq_register_keywords(&table);
  EXPECT_EQ(zq_find_keyword("zq_test_logdir"), &mine[0]);
  ZqConfigFile f;
  ZqConfigMessages m;
  const char* text = "LOG = /l\nX = $(ZQ_TEST_LOGDIR)\n";
  // X refers to a name the text does not set, so its registered default $(LOG)/test is used. The
  // LOG inside it then takes the file's /l, not the library's own default, which gives /l/test.
  f.parse(text, strlen(text), "t", m);
  f.expand("h", m);
  ASSERT_TRUE(m.errors.empty());
  EXPECT_STREQ(f.find("X")->text.data(), "/l/test");
}

}  // namespace
