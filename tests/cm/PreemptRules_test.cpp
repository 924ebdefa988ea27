// Whether one step may preempt another under the PREEMPT_CLASS rules, and how the entries of
// coscheduled steps combine.
#include <gtest/gtest.h>

#include "cm/model/ClassRec.h"
#include "tests/cm/ModelFixture.h"

namespace {

const char* const kAdmin =
    "default: type = user\n"
    "default: type = group\n"
    "default: type = class\n"
    "A: type = class\n\tpreempt_class = ALL:SU { B } ENOUGH:VC { C avodadures }\n"
    "B: type = class\n"
    "C: type = class\n"
    "D: type = class\n\tpreempt_class = ENOUGH:UH { B }\n"
    "E: type = class\n\tpreempt_class = ALL:RM { B }\n"
    "F: type = class\n\tpreempt_class = ALL { AVODADURES }\n";

class PreemptRulesTest : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    configure("", kAdmin);
  }
  cmStep* arrived(cmJob* j, const char* id, const char* cls, bool coscheduled = false) {
    cmStep* s = step(j, id, cls);
    if (coscheduled) s->stepVars().flags |= StepVars::COSCHEDULED;
    EXPECT_EQ(s->initialize(), 0);
    return s;
  }
};

TEST(PreemptPrecedence, Tables) {
  EXPECT_GT(cmStep::modePrecedence(0), cmStep::modePrecedence(1));
  // Method 2 wins over 1, 1 over 3, 3 over 4, 4 over 0.
  const int order[] = {2, 1, 3, 4, 0};
  for (int i = 0; i + 1 < 5; ++i)
    EXPECT_GT(cmStep::methodPrecedence(order[i]), cmStep::methodPrecedence(order[i + 1]));
  EXPECT_EQ(cmStep::methodPrecedence(5), -1);
  EXPECT_EQ(cmStep::modePrecedence(2), -1);
}

TEST_F(PreemptRulesTest, SinglePairs) {
  cmJob* j = job("p.1", "u");
  cmStep* a = arrived(j, "p.1.0", "A");
  cmStep* a2 = arrived(j, "p.1.1", "A");
  cmStep* b = arrived(j, "p.1.2", "B");
  cmStep* c = arrived(j, "p.1.3", "C");
  cmStep* x = arrived(j, "p.1.4", "X");
  cmStep* f = arrived(j, "p.1.5", "F");
  int mode = -1, method = -1;
  EXPECT_EQ(a->getPreemptRuleForSingleStep(a2, mode, method), 0);  // never its own class
  EXPECT_EQ(mode, -1);                                             // outputs untouched
  EXPECT_EQ(a->getPreemptRuleForSingleStep(b, mode, method), 1);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(method, 0);
  EXPECT_EQ(a->getPreemptRuleForSingleStep(c, mode, method), 1);  // C's own entry
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(method, 1);
  EXPECT_EQ(a->getPreemptRuleForSingleStep(x, mode, method), 1);  // "avodadures"
  EXPECT_EQ(b->getPreemptRuleForSingleStep(a, mode, method), 0);  // B has no rule
  // "AVODADURES" in capitals is a class of that name, not every class.
  EXPECT_EQ(f->getPreemptRuleForSingleStep(x, mode, method), 0);
  EXPECT_TRUE(a->canPreempt());
  EXPECT_FALSE(b->canPreempt());
  EXPECT_EQ(a->canPreemptStep(b), 1);
  EXPECT_EQ(b->canPreemptStep(a), 0);
}

TEST_F(PreemptRulesTest, CoscheduledPreemptorsCombineByPrecedence) {
  cmJob* jp = job("c.1", "u");
  cmStep* d = arrived(jp, "c.1.0", "D", true);  // (1, 4) against B
  arrived(jp, "c.1.1", "E", true);              // (0, 2) against B
  cmStep* b = arrived(job("c.2", "u"), "c.2.0", "B");
  int mode = -1, method = -1;
  EXPECT_EQ(d->getPreemptRuleForStep(b, mode, method), 1);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(method, 2);
  EXPECT_TRUE(d->canPreempt());

  // A partner whose class has no rule stops the whole group.
  cmStep* c = arrived(jp, "c.1.2", "C", true);
  EXPECT_EQ(d->getPreemptRuleForStep(b, mode, method), 0);
  EXPECT_FALSE(d->canPreempt());
  c->state = Step::COMPLETED;  // ended partners are not asked
  EXPECT_EQ(d->getPreemptRuleForStep(b, mode, method), 1);
  EXPECT_TRUE(d->canPreempt());
}

TEST_F(PreemptRulesTest, CoscheduledVictims) {
  cmStep* a = arrived(job("v.1", "u"), "v.1.0", "A");
  cmJob* jv = job("v.2", "u");
  cmStep* b = arrived(jv, "v.2.0", "B", true);
  arrived(jv, "v.2.1", "C", true);
  int mode = -1, method = -1;
  EXPECT_EQ(a->getPreemptRuleForStep(b, mode, method), 1);
  EXPECT_EQ(mode, 0);                            // B's entry (0, 0) beats C's mode
  EXPECT_EQ(method, 1);                          // C's method 1 beats 0
  cmStep* a2 = arrived(jv, "v.2.2", "A", true);  // a partner of A's own class
  EXPECT_EQ(a->getPreemptRuleForStep(b, mode), 0);
  a2->state = Step::NOT_RUN;
  EXPECT_EQ(a->getPreemptRuleForStep(b, mode), 1);
}

TEST_F(PreemptRulesTest, Preemptable) {
  cmJob* j = job("q.1", "u");
  cmStep* s = arrived(j, "q.1.0", "B", true);
  cmStep* t = arrived(j, "q.1.1", "B", true);
  EXPECT_TRUE(s->isStepPreemptable());
  t->preemptable = 0;
  EXPECT_FALSE(s->isStepPreemptable());
  t->state = Step::COMPLETED;
  EXPECT_TRUE(s->isStepPreemptable());
  cmStep* single = arrived(job("q.2", "u"), "q.2.0", "B");
  single->preemptable = 0;
  EXPECT_FALSE(single->isStepPreemptable());
}

}  // namespace
