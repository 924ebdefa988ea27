// Class, group and in-class records: their limits from the stanzas, the START_CLASS and
// PREEMPT_CLASS rules, and the max-queued test.
#include "cm/model/ClassRec.h"

#include <gtest/gtest.h>

#include "cm/model/ClassRules.h"
#include "cm/model/Compare.h"
#include "cm/model/GroupRec.h"
#include "cm/model/ScanSteps.h"
#include "cm/model/UserRec.h"
#include "tests/cm/ModelFixture.h"

namespace {

// Checks how class, group and user-in-class records take their limits and rules from one admin
// text, and how those records then queue, count and scan steps. The fixture loads that text before
// each of its tests, and records are then fetched by name from the shared cmModel, so a second
// fetch must return the same pointer. Rule texts are also parsed on their own, first from tables
// and then from generated strings. The later tests put steps into a class's queues by hand and
// take them out again before they end.
const char* const kAdmin =
    "default: type = class\n"
    "\tmaxjobs = 100\n\tmax_total_tasks = 64\n"
    "\tuser default {\n\t\tmaxqueued = 9\n\t}\n"
    "A: type = class\n"
    "\tmaxjobs = 3\n"
    "\tpreempt_class = ALL { B } ENOUGH:VC { C avodadures }\n"
    "\tstart_class = (A < 2) && (AVODADURES < 8) && (Z < 1)\n"
    "\tuser alice {\n\t\tmaxqueued = 0\n\t\tmaxidle = 4\n\t}\n"
    "B: type = class\n"
    "\tpreempt_class = ALL:RM { A C }\n"
    "C: type = class\n"
    "\tpreempt_class = ALL { data_stage }\n"
    "D: type = class\n"
    "\tpreempt_class = ALL { data_stage AVODADURES B }\n"
    "\tmaster_node_requirement = true\n"
    "default: type = group\n\tmaxjobs = 11\n\tmaxqueued = 12\n\tfair_shares = 2\n"
    "staff: type = group\n\tmaxjobs = 5\n"
    "default: type = user\n";

class ClassRecTest : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    configure("", kAdmin);
  }
  // Fetches under the classpath lock, which is released before the record is used. do_get_class
  // makes a record when the name has none, so even "unknown_class" gives a non-null result;
  // do_find_class only looks.
  ClassRec* get(const char* name) {
    cmModel& m = cmModel::the();
    m.classpath.lock().p();
    ClassRec* c = m.do_get_class(name);
    m.classpath.lock().v();
    return c;
  }
};

TEST_F(ClassRecTest, LimitsFromTheStanzaOrTheDefault) {
  ClassRec* a = get("A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->maxjobs, 3);
  EXPECT_EQ(a->max_total_tasks, 64);  // from "default"
  ClassRec* other = get("unknown_class");
  ASSERT_NE(other, nullptr);
  // No stanza names this class, so it takes 100 from the default class stanza, where A has its own
  // 3.
  EXPECT_EQ(other->maxjobs, 100);
  EXPECT_EQ(get("A"), a);  // one record per class
  EXPECT_EQ(get("data_stage")->is_data_stage, 1);
  EXPECT_EQ(get("A")->is_data_stage, 0);
  EXPECT_EQ(get("DATA_STAGE")->is_data_stage, 1);
  // Masked to the one bit, so other flags on D can't affect the result.
  EXPECT_EQ(get("D")->class_flags & ClassRec::FIRST_NODE_SPECIAL, ClassRec::FIRST_NODE_SPECIAL);
}

// A and B name each other: each class has one record, and every entry points to it.
TEST_F(ClassRecTest, PreemptRulesThatNameEachOtherBuildEachRecordOnce) {
  // A's rule names B and C, and B's rule names A again. Building must find the record already
  // begun for A; otherwise it would recurse or leave B pointing to a second A.
  ClassRec* a = get("A");
  ASSERT_NE(a->preempt_rule, nullptr);
  const PreemptClassRec& ra = *a->preempt_rule;
  ASSERT_EQ(ra.count(), 3);
  ClassRec* b = get("B");
  ClassRec* c = get("C");
  EXPECT_EQ(ra.classes[0], b);
  EXPECT_EQ(ra.classes[1], c);
  EXPECT_EQ(ra.classes[2], nullptr);  // avodadures
  // The three lists run in parallel, one element per entry: B comes from the ALL group (mode 0, no
  // method given), while C and avodadures share ENOUGH:VC (mode 1, method 1).
  EXPECT_EQ(ra.selection_modes, (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(ra.preempt_methods, (std::vector<int>{0, 1, 1}));
  ASSERT_NE(b->preempt_rule, nullptr);
  EXPECT_EQ(b->preempt_rule->classes[0], a);
  EXPECT_EQ(b->preempt_rule->classes[1], c);
  EXPECT_EQ(b->preempt_rule->preempt_methods[0], 2);
  // A, B and C only: the avodadures entry has a null class and adds no record.
  EXPECT_EQ(cmModel::the().classpath.count(), 3);
}

TEST_F(ClassRecTest, DataStageEntriesAreDroppedAndCapitalAvodaduresIsAClass) {
  EXPECT_EQ(get("C")->preempt_rule, nullptr);  // only data_stage: no rule
  ClassRec* d = get("D");
  ASSERT_NE(d->preempt_rule, nullptr);
  const PreemptClassRec& r = *d->preempt_rule;
  ASSERT_EQ(r.count(), 2);
  // Indexes are positions in the written rule. data_stage held 0 and was dropped, so AVODADURES
  // keeps 1 and B keeps 2.
  EXPECT_EQ(r.rule_indexes, (std::vector<int>{1, 2}));
  ASSERT_NE(r.classes[0], nullptr);  // "AVODADURES" is the name of a class here
  EXPECT_STREQ(r.classes[0]->name, "AVODADURES");
}

TEST_F(ClassRecTest, StartClassRule) {
  ClassRec* a = get("A");
  ASSERT_NE(a->start_rule, nullptr);
  const StartClassRec& r = *a->start_rule;
  ASSERT_EQ(r.count(), 3);
  EXPECT_EQ(r.classes[0], a);
  EXPECT_EQ(r.classes[1], nullptr);  // avodadures in any case
  EXPECT_EQ(r.classes[2], nullptr);  // Z has no record, and START_CLASS makes none
  EXPECT_EQ(r.limits, (std::vector<int>{2, 8, 1}));
  ASSERT_EQ(r.excluded_class_names.size(), 2u);
  // Excluded names are numbered among themselves, not by entry: Z is entry 2 of the rule but name
  // 1 here, after avodadures.
  EXPECT_STREQ(r.excluded_class_names[1].data(), "Z");
  EXPECT_EQ(cmModel::the().do_find_class("Z"), nullptr);
}

// An empty START_CLASS text is a valid rule with no entries, yet empty braces in PREEMPT_CLASS are
// refused. A limit of 0 is accepted and -1 is not. Entries count classes, not groups: "enough:uh {
// B C } all { D }" gives 3, and also shows that keywords may be in lower case. The entries column
// is ignored for refused texts.
TEST_F(ClassRecTest, RuleTexts) {
  struct Case {
    const char* text;
    bool ok;
    int entries;
  } starts[] = {
      {"(A < 2)", true, 1},          {"(A<2)&&(B <0)", true, 2}, {"", true, 0},
      {"(A < 2) (B < 1)", false, 0}, {"(A < -1)", false, 0},     {"(A 2)", false, 0},
      {"(A < 2", false, 0},
  };
  for (const Case& c : starts) {
    StartClassRule r;
    string why;
    EXPECT_EQ(parseStartClass(c.text, r, why) == 1, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(static_cast<int>(r.entries.size()), c.entries) << c.text;
    }
  }
  Case preempts[] = {
      {"ALL { B }", true, 1},     {"enough:uh { B C } all { D }", true, 3},
      {"ALL:XX { B }", false, 0}, {"SOME { B }", false, 0},
      {"ALL { }", false, 0},      {"ALL { B", false, 0},
  };
  for (const Case& c : preempts) {
    PreemptClassRule r;
    string why;
    EXPECT_EQ(parsePreemptClass(c.text, 0, r, why) == 1, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(static_cast<int>(r.entries.size()), c.entries) << c.text;
    }
  }
  PreemptClassRule r;
  string why;
  // The second argument is the method for groups that name none: UH overrides it with 4 for B, and
  // C falls back to the 3 passed here.
  ASSERT_EQ(parsePreemptClass("ENOUGH:UH { B } ALL { C }", 3, r, why), 1);
  EXPECT_EQ(r.entries[0].mode, 1);
  EXPECT_EQ(r.entries[0].method, 4);
  EXPECT_EQ(r.entries[1].method, 3);  // the default method
}

// Texts made of the rules' own signs, words and numbers in random order: every one is read
// or refused, never more.
TEST(ClassRuleTexts, ArbitraryTextsEndReadOrRefused) {
  // 99999999999 doesn't fit a 32-bit int, so it tests that an oversized number never comes out as
  // a negative limit.
  const char* const pieces[] = {"(",  ")", "<",  "&&",          "&",   "{",      "}",
                                ":",  " ", "A",  "avodadures",  "ALL", "ENOUGH", "SU",
                                "vc", "7", "-3", "99999999999", "\t",  "\n"};
  // A fixed seed makes each run produce the same texts, so a failure can be repeated.
  unsigned seed = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = static_cast<int>(seed % 12);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Picks by the upper bits, because the low bits of this kind of generator repeat with a
      // short period.
      text += pieces[(seed >> 16) % (sizeof pieces / sizeof pieces[0])];
    }
    // Advances the seed even when n was 0. Without this step an empty text would leave the seed
    // unchanged, and all later rounds would be empty too.
    seed = seed * 1103515245u + 12345u;
    StartClassRule sr;
    PreemptClassRule pr;
    string why;
    if (parseStartClass(text.c_str(), sr, why)) {
      for (auto& e : sr.entries) ASSERT_GE(e.limit, 0) << text;
    }
    if (parsePreemptClass(text.c_str(), 0, pr, why)) {
      for (auto& e : pr.entries)
        ASSERT_TRUE(e.method >= 0 && e.method <= 4 && e.mode >= 0 && e.mode <= 1) << text;
    }
  }
}

TEST_F(ClassRecTest, ReconfigRescansOnlyWhenTheFirstNodeOptionChanges) {
  ClassRec* a = get("A");
  cmStep* s = step(nullptr, "r.1.0", "A");
  // A known marker value: a rescan shows up as a stamp that is no longer 1.
  s->change_stamp = 1;
  ASSERT_EQ(a->waiting_queue.enqueue(s, nullptr), 1);
  ClassRec::reconfig(a, nullptr, nullptr);
  EXPECT_EQ(s->change_stamp, 1);  // unchanged option: no rescan
  EXPECT_EQ(a->class_flags & ClassRec::NEEDS_SCAN, 0);

  std::string admin = kAdmin;
  // 13 is the length of "\tmaxjobs = 3\n", counting tab and newline. Only A's stanza contains that
  // text; if kAdmin changes and it is gone, replace throws out_of_range.
  admin.replace(admin.find("\tmaxjobs = 3\n"), 13,
                "\tmaxjobs = 4\n\tmaster_node_requirement = true\n");
  configure("", admin);
  ClassRec::reconfig(a, nullptr, nullptr);
  EXPECT_EQ(a->maxjobs, 4);
  EXPECT_NE(s->change_stamp, 1);
  // Compared as a whole, so exactly these two bits must be set; set_scan_off then clears
  // NEEDS_SCAN and must leave the other.
  EXPECT_EQ(a->class_flags, ClassRec::NEEDS_SCAN | ClassRec::FIRST_NODE_SPECIAL);
  ClassRec::set_scan_off(a, nullptr, nullptr);
  EXPECT_EQ(a->class_flags, ClassRec::FIRST_NODE_SPECIAL);
  a->waiting_queue.dequeue(s);
}

TEST_F(ClassRecTest, GroupLimitsAndInClassRecords) {
  GroupRec* staff = cmModel::the().do_get_group("staff");
  ASSERT_NE(staff, nullptr);
  EXPECT_EQ(staff->maxjobs, 5);
  EXPECT_EQ(staff->max_queued, 12);  // from the default group stanza
  GroupRec* other = cmModel::the().do_get_group("nobody");
  EXPECT_EQ(other->maxjobs, 11);
  EXPECT_EQ(other->fair_shares, 2);
  EXPECT_EQ(cmModel::the().do_get_group("staff"), staff);
  ClassRec* a = get("A");
  AuxClassRec* g = staff->get_gclass(a);
  EXPECT_EQ(staff->get_gclass(a), g);
  EXPECT_EQ(g->user_rec, nullptr);
  // -1 means no limit. The group's own max_queued of 12 is not carried into its in-class record.
  EXPECT_EQ(g->max_queued, -1);
}

// Alice has her own substanza in A. Bob has none, and A has no default user, so his 9 comes from
// the default class's "user default".
TEST_F(ClassRecTest, UserInClassLimitsAndTheMaxQueuedTest) {
  UserRec* alice = cmModel::the().do_get_user("alice");
  UserRec* bob = cmModel::the().do_get_user("bob");
  ClassRec* a = get("A");
  AuxClassRec* ua = alice->get_uclass(a);
  EXPECT_EQ(ua->max_queued, 0);
  EXPECT_EQ(ua->max_idle, 4);
  AuxClassRec* ub = bob->get_uclass(a);
  EXPECT_EQ(ub->max_queued, 9);  // the default user substanza
  EXPECT_EQ(bob->get_uclass(a), ub);

  // max_queued 0: always at its limit.
  EXPECT_EQ(ua->test_maxqueued(), 0);
  // at_max is the reverse of the test's result, and the call itself sets it.
  EXPECT_EQ(ua->at_max, 1);

  // A result of 1 means there is room under both limits, and reaching a limit already counts as
  // full: 4 queued of 5 passes, 5 of 5 fails. With 1 queued of 5 but 3 idle of 3, the idle limit
  // alone refuses. In {-1, 2, 9, 1} the 9 queued don't matter, and 1 idle is below 2.
  struct Case {
    int maxQueued, maxIdle, queued, idle, expected;
  } cases[] = {
      {-1, -1, 50, 50, 1}, {5, 10, 4, 3, 1}, {5, 10, 5, 3, 0},
      {5, 3, 1, 3, 0},     {-1, 2, 9, 1, 1}, {0, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    AuxClassRec r(a, step_prio_compare);
    r.user_rec = bob;
    r.max_queued = c.maxQueued;
    r.max_idle = c.maxIdle;
    // The idle count is set directly, while the queued count comes from the steps really put into
    // queued_queue below.
    r.idle_count = c.idle;
    std::vector<cmStep*> queued;
    for (int i = 0; i < c.queued; ++i) {
      cmStep* s = step(nullptr, ("q." + std::to_string(i) + ".0").c_str());
      s->arrival_seq = static_cast<unsigned>(i);
      ASSERT_EQ(r.queued_queue.enqueue(s, nullptr), 1);
      queued.push_back(s);
    }
    EXPECT_EQ(r.test_maxqueued(), c.expected) << c.maxQueued << " " << c.queued;
    EXPECT_EQ(r.at_max, c.expected ? 0 : 1);
    // r ends with this iteration, so its queue is emptied first.
    for (cmStep* s : queued) r.queued_queue.dequeue(s);
  }
}

TEST_F(ClassRecTest, ScanHandsTheWaitingThenTheHeldBackSteps) {
  // The filter turns down w.2.0, to show that scan leaves out steps that check() refuses.
  struct Wanted : ScanSteps {
    bool check(cmStep* s) override { return s->id() != "w.2.0"; }
  } wanted;
  ClassRec* a = get("A");
  cmStep* w1 = step(nullptr, "w.1.0", "A");
  cmStep* w2 = step(nullptr, "w.2.0", "A");
  cmStep* held = step(nullptr, "w.3.0", "A");
  w1->arrival_seq = 1;
  w2->arrival_seq = 2;
  a->waiting_queue.enqueue(w2, nullptr);
  a->waiting_queue.enqueue(w1, nullptr);
  a->not_queued_queue.enqueue(held, nullptr);
  Vector<cmStep*> found(0, 5);
  ClassRec::scan(a, &found, &wanted);
  ASSERT_EQ(found.size(), 2);
  EXPECT_EQ(found[0], w1);
  EXPECT_EQ(found[1], held);
  // Each step in the result carries a reference under the "scan" label, which the receiver has to
  // release.
  for (int i = 0; i < found.size(); ++i) found[i]->rel_ref("scan");
  a->waiting_queue.dequeue(w1);
  a->waiting_queue.dequeue(w2);
  a->not_queued_queue.dequeue(held);
}

// Passing null must end the process with a message that names the callback; EXPECT_DEATH matches
// the text against the child's stderr.
TEST(ClassRecDeath, ScanCallbacksRefuseWrongArguments) {
  EXPECT_DEATH(ClassRec::set_scan_off(nullptr, nullptr, nullptr), "set_scan_off");
  EXPECT_DEATH(ClassRec::scan(nullptr, nullptr, nullptr), "ClassRec::scan");
}

}  // namespace
