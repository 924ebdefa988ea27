/*
 * Feeds administration file text to zq_parse_admin and checks the stanza trees, warnings and
 * errors that come out. The Admin fixture parses in its constructor, and the tests then look
 * stanzas up by name and kind, since each kind has its own tree. Stanzas got from a tree are
 * borrowed, while those got from a substanza lookup carry a reference that the test gives back.
 * The last test leaves the parser out and works on a ZqStanzaTree directly, to pin down its two
 * orders and who holds the references.
 */
#include <gtest/gtest.h>

#include <string>

#include "zqapi/config/ZqStanza.h"

namespace {

// An administration file read into trees, freed at the end.
struct Admin {
  // Indexed by stanza kind, hence the + 1 for the highest kind. An entry may stay null when the
  // text has no stanza of that kind, so get tests for it.
  ZqStanzaTree* trees[ZQ_STANZA_KIND_MAX + 1] = {};
  ZqConfigMessages msgs;
  // Syntax errors do not throw; they gather in msgs, so a test looks at msgs.errors before it
  // trusts a value.
  explicit Admin(const std::string& text) {
    zq_parse_admin(text.data(), text.size(), "admin", trees, msgs);
  }
  ~Admin() {
    for (ZqStanzaTree* t : trees) delete t;
  }
  // The pointer is borrowed from the tree: callers do not call rel_ref on it, and it must not be
  // used after the Admin is gone.
  ZqStanza* get(const char* name, int kind) { return trees[kind] ? trees[kind]->find(name) : nullptr; }
  // Reads the stanza's own setting, without any default stanza. The two marker texts tell a
  // missing stanza from a missing key, and both from a key set to nothing.
  std::string value(const char* name, int kind, const char* key) {
    ZqStanza* s = get(name, kind);
    if (!s) return "<no stanza>";
    const ZqSetting* v = s->own(key);
    return v ? v->text.data() : "<unset>";
  }
  std::string errors() const {
    std::string out;
    for (const string& e : msgs.errors) out += std::string(e.data()) + "\n";
    return out;
  }
};

TEST(AdminFile, ReadsThePrintedStanzaForm) {
  Admin a(
      "\n#zqextQPD: Cluster = \"c1\" ID = \"42\" on Mon Jan  1 00:00:00 2024\n"
      "\nnode1: type = machine\n"
      "\tadapter_stanzas = node1-en0 node1-ib0\n"
      "\talias = node1-ib0\n"
      "\nnode1-en0: type = adapter\n"
      "\tadapter_name = en0\n"
      "\tnetwork_type = ethernet\n"
      "\tinterface_address = 10.0.0.1\n"
      "\tinterface_name = node1-en0\n"
      "\nnode1-ib0: type = adapter\n"
      "\tadapter_name = ib0\n"
      "\tnetwork_type = InfiniBand\n"
      "\tlogical_id = 2\n"
      "\tport_number = 1\n");
  ASSERT_TRUE(a.msgs.errors.empty()) << a.errors();
  EXPECT_EQ(a.value("node1", ZQ_STANZA_MACHINE, "adapter_stanzas"), "node1-en0 node1-ib0");
  EXPECT_EQ(a.value("node1-en0", ZQ_STANZA_ADAPTER, "interface_address"), "10.0.0.1");
  EXPECT_EQ(a.value("node1-ib0", ZQ_STANZA_ADAPTER, "logical_id"), "2");
  EXPECT_EQ(a.trees[ZQ_STANZA_ADAPTER]->count(), 2);
  EXPECT_STREQ(a.get("node1-ib0", ZQ_STANZA_ADAPTER)->where().data(), "admin, line 14");
}

// Checks word to kind, kind to word, and that the parsed stanza lands in the tree of that kind.
// Number 3 lies inside the range but has no name, so code that walks the kinds must expect a null
// name; an unknown word gives -1.
TEST(AdminFile, EveryStanzaTypeHasItsKind) {
  struct {
    const char* word;
    int kind;
  } const table[] = {{"network", 1}, {"class", 2}, {"feature", 4}, {"group", 5},
                     {"machine", 6}, {"adapter", 7}, {"pool", 8},    {"user", 9},
                     {"cluster", ZQ_STANZA_CLUSTER}};
  std::string text;
  for (const auto& t : table) text += std::string("s_") + t.word + ": type = " + t.word + "\n";
  Admin a(text);
  ASSERT_TRUE(a.msgs.errors.empty()) << a.errors();
  for (const auto& t : table) {
    EXPECT_EQ(zq_stanza_kind(t.word), t.kind) << t.word;
    EXPECT_STREQ(zq_stanza_kind_name(t.kind), t.word);
    ASSERT_NE(a.get((std::string("s_") + t.word).c_str(), t.kind), nullptr) << t.word;
  }
  EXPECT_EQ(zq_stanza_kind_name(3), nullptr);
  EXPECT_EQ(zq_stanza_kind("printer"), -1);
}

// A line at the left margin still belongs to the stanza above it. The value 4 sits on a
// continuation line, and the blanks before it are dropped.
TEST(AdminFile, KeysMayStandUnindentedAndIgnoreLetterCase) {
  Admin a("small: TYPE = Class\npriority = 10\nMAXJOBS = \\\n  4\n\nbig: type = class\n  priority = 1\n");
  ASSERT_TRUE(a.msgs.errors.empty()) << a.errors();
  EXPECT_EQ(a.value("small", ZQ_STANZA_CLASS, "PRIORITY"), "10");
  EXPECT_EQ(a.value("small", ZQ_STANZA_CLASS, "maxjobs"), "4");
  EXPECT_EQ(a.value("big", ZQ_STANZA_CLASS, "priority"), "1");
}

// The closing brace hands the following keys back to the outer stanza: priority = 3 comes after
// two substanzas and is still small's own. The three maxjobs values, 10, 2 and 5, stay apart.
TEST(AdminFile, SubstanzasBelongToTheirStanza) {
  Admin a(
      "small: type = class\n"
      "\tmaxjobs = 10\n"
      "\tuser alice {\n"
      "\t\tmaxjobs = 2\n"
      "\t}\n"
      "\tuser default {\n"
      "\t\tmaxjobs = 5\n"
      "\t}\n"
      "\tpriority = 3\n");
  ASSERT_TRUE(a.msgs.errors.empty()) << a.errors();
  ZqStanza* small = a.get("small", ZQ_STANZA_CLASS);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(a.value("small", ZQ_STANZA_CLASS, "priority"), "3");
  EXPECT_EQ(a.value("small", ZQ_STANZA_CLASS, "maxjobs"), "10");
  // find_substanza matches the exact name and hands out a reference that must be released;
  // get_substanza below does the same but may answer with the default substanza.
  ZqStanza* alice = small->find_substanza("alice", ZQ_STANZA_USER);
  ASSERT_NE(alice, nullptr);
  EXPECT_STREQ(alice->own("maxjobs")->text.data(), "2");
  alice->rel_ref();
  // Unknown users get the "default" substanza.
  ZqStanza* bob = small->get_substanza("bob", ZQ_STANZA_USER);
  ASSERT_NE(bob, nullptr);
  EXPECT_STREQ(bob->name().data(), "default");
  bob->rel_ref();
  // The kind is part of the match: alice exists as a user, not as a group. A null result leaves
  // nothing to release.
  EXPECT_EQ(small->find_substanza("alice", ZQ_STANZA_GROUP), nullptr);
}

TEST(AdminFile, DuplicateStanzaLaterOneWinsWithAWarning) {
  Admin a(
      "a: type = class\n\tpriority = 1\n"
      "a: type = user\n\tmaxjobs = 7\n"
      "a: type = class\n\tmaxjobs = 3\n");
  ASSERT_TRUE(a.msgs.errors.empty()) << a.errors();
  ASSERT_EQ(a.msgs.warnings.size(), 1u);
  EXPECT_NE(std::string(a.msgs.warnings[0].data()).find("admin, line 5: the class stanza \"a\" of admin, line 1 is defined again"),
            std::string::npos)
      << a.msgs.warnings[0].data();
  EXPECT_EQ(a.value("a", ZQ_STANZA_CLASS, "priority"), "<unset>");
  EXPECT_EQ(a.value("a", ZQ_STANZA_CLASS, "maxjobs"), "3");
  EXPECT_EQ(a.value("a", ZQ_STANZA_USER, "maxjobs"), "7");
  EXPECT_EQ(a.trees[ZQ_STANZA_CLASS]->count(), 1);
  // The replaced stanza must leave the file order list as well as the tree, or a walk in file
  // order would meet it again.
  EXPECT_EQ(a.trees[ZQ_STANZA_CLASS]->file_order().size(), 1u);
}

TEST(AdminFile, KeySetTwiceInAStanzaWarnsAndTakesTheLater) {
  Admin a("a: type = class\n\tpriority = 1\n\tpriority = 2\n");
  ASSERT_TRUE(a.msgs.errors.empty()) << a.errors();
  EXPECT_EQ(a.msgs.warnings.size(), 1u);
  EXPECT_EQ(a.value("a", ZQ_STANZA_CLASS, "priority"), "2");
  EXPECT_EQ(a.get("a", ZQ_STANZA_CLASS)->key_count(), 1);
}

// One faulty text with the line that must be blamed, counted from 1, and a part of the expected
// message; what is there for the failure output.
struct BadAdmin {
  const char* what;
  const char* text;
  int line;
  const char* message;
};

class BadAdminFile : public ::testing::TestWithParam<BadAdmin> {};

// Exactly one error is wanted, so a fault must not set off others in the lines after it. The
// blamed line depends on where the fault shows: a substanza open at the end of the text is
// reported where it began, one cut off by a new stanza at that stanza's head.
TEST_P(BadAdminFile, ReportsFileLineAndReason) {
  Admin a(GetParam().text);
  ASSERT_EQ(a.msgs.errors.size(), 1u) << GetParam().what << "\n" << a.errors();
  const std::string e = a.msgs.errors[0].data();
  EXPECT_NE(e.find("admin, line " + std::to_string(GetParam().line) + ":"), std::string::npos) << e;
  EXPECT_NE(e.find(GetParam().message), std::string::npos) << e;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadAdminFile,
    ::testing::Values(
        // The keys of a refused stanza give no further errors.
        BadAdmin{"bad type", "x: type = printer\n\ta = 1\n\tb = 2\n", 1,
                 "unknown stanza type \"printer\""},
        BadAdmin{"key outside a stanza", "# top\npriority = 1\n", 2,
                 "the keyword \"priority\" is outside a stanza"},
        BadAdmin{"no type", "x: machine\n", 1, "\"type = <kind>\" must follow \"x:\""},
        BadAdmin{"two types", "x: type = machine class\n", 1, "\"type = <kind>\" must follow"},
        BadAdmin{"bad stanza name", "a b: type = machine\n", 1, "\"a b\" is not a stanza name"},
        BadAdmin{"missing = in a stanza", "x: type = class\n\tpriority 10\n", 2,
                 "\"=\" is missing after the keyword \"priority\""},
        BadAdmin{"bad key name", "x: type = class\n\t9lives = 1\n", 2, "is not a keyword name"},
        BadAdmin{"substanza left open", "x: type = class\n\tuser a {\n\tmaxjobs = 1\n", 2,
                 "the substanza \"a\" is not closed"},
        BadAdmin{"substanza open at the next stanza",
                 "x: type = class\n\tuser a {\ny: type = class\n", 3, "is not closed"},
        BadAdmin{"stray }", "x: type = class\n}\n", 2, "\"}\" closes no substanza"},
        BadAdmin{"substanza outside a stanza", "user a {\n", 1, "is outside a stanza"},
        BadAdmin{"nested substanza", "x: type = class\nuser a {\nuser b {\n}\n", 3,
                 "is not closed with \"}\" before the next one"},
        BadAdmin{"bad substanza type", "x: type = class\n\tprinter a {\n", 2,
                 "unknown substanza type \"printer\""}));

// Stanzas count towards the same bound as keys, so heads without any keys are enough to reach it.
TEST(AdminFile, StanzaAndKeyCountIsBounded) {
  std::string text;
  text.reserve(size_t(ZQ_CONFIG_MAX_KEYS) * 20);
  // The <= writes one stanza more than allowed. That one is refused with a single error and the
  // 100000 before it are kept. The message holds the number as text, so a new ZQ_CONFIG_MAX_KEYS
  // needs a change here too.
  for (int i = 0; i <= ZQ_CONFIG_MAX_KEYS; ++i) text += "u" + std::to_string(i) + ": type = user\n";
  Admin a(text);
  ASSERT_EQ(a.msgs.errors.size(), 1u);
  EXPECT_NE(std::string(a.msgs.errors[0].data()).find("more than 100000 stanzas and keys"),
            std::string::npos);
  EXPECT_EQ(a.trees[ZQ_STANZA_USER]->count(), ZQ_CONFIG_MAX_KEYS);
}

// insert returns null for a new name and the stanza it pushed out for a known one.
TEST(StanzaTree, WalksInNameOrderAndReplacesInPlace) {
  ZqStanzaTree t(ZQ_STANZA_POOL);
  for (const char* n : {"7", "10", "default", "3"}) {
    ZqStanza* s = new ZqStanza(n, ZQ_STANZA_POOL);
    // The reference taken here stays with the tree: the test does not release the stanzas it
    // leaves inside. Only the one handed back by the later insert is released by the test.
    s->get_ref();
    EXPECT_EQ(t.insert(s), nullptr);
  }
  ZqStanza* again = new ZqStanza("7", ZQ_STANZA_POOL);
  again->get_ref();
  ZqStanza* old = t.insert(again);
  ASSERT_NE(old, nullptr);
  old->rel_ref();
  EXPECT_EQ(t.count(), 4);
  EXPECT_EQ(t.find("7"), again);

  // The path holds the position of the walk between first and next, so both calls need the same
  // object.
  BT_Path::PathList path(0, 5);
  std::string walk;
  for (ZqStanza* s = t.first(path); s; s = t.next(path)) walk += std::string(s->name().data()) + ",";
  // Names compare as text, not as numbers, so 10 comes before 3.
  EXPECT_EQ(walk, "10,3,7,default,");
  std::string order;
  for (ZqStanza* s : t.file_order()) order += std::string(s->name().data()) + ",";
  // The new 7 went in last but takes the old one's place at the front of the file order.
  EXPECT_EQ(order, "7,10,default,3,");
}

}  // namespace
