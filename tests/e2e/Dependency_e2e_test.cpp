// A two-step job on the real programs whose second step depends on the first's exit code:
// the second starts only after the first has ended with the code it asks for, and ends Not
// Run, without ever starting, when the first ends with another one.
#include "tests/e2e/OneMachine.h"

namespace {

using namespace e2e;

struct Case {
  const char* name;
  int firstExit;
  bool secondRuns;
};

class Dependency : public OneMachine, public ::testing::WithParamInterface<Case> {};

TEST_P(Dependency, TheSecondStepWaitsForTheFirstAndRunsOnlyWhenItsCodeIsMet) {
  const Case& c = GetParam();
  TestUser& u = addUser();
  ASSERT_NE(u.uid, 0u);
  startCluster();
  // Each step notes whether the first had ended when it began; the first takes a while, so a
  // second step started beside it finds no end mark.
  const std::string script =
      "#!/bin/sh\n# @ job_name = chain\n# @ step_name = first\n# @ output = first.out\n"
      "# @ error = first.err\n# @ queue\n# @ step_name = second\n# @ dependency = (first == 0)\n"
      "# @ output = second.out\n# @ error = second.err\n# @ queue\n"
      "if [ \"$ZORQ_STEP_NAME\" = first ]; then\n  sleep 4\n  echo ended > first.ended\n  exit " +
      std::to_string(c.firstExit) +
      "\nfi\nif [ -f first.ended ]; then echo after; else echo beside; fi\n";
  std::string out;
  const std::string id = submit(u, jobFile(u, "chain.cmd", script), &out);
  ASSERT_FALSE(id.empty()) << out;
  const std::string first = id + ".0", second = id + ".1";

  ASSERT_TRUE(waitEnded({first, second}, 120)) << "both steps end";
  std::map<std::string, StepEnd> e = ends();
  EXPECT_EQ(e[first].state, Step::COMPLETED);
  EXPECT_EQ(e[first].completionCode, c.firstExit << 8);
  EXPECT_EQ(e[first].records, 1);
  EXPECT_EQ(e[second].records, 1);
  if (c.secondRuns) {
    EXPECT_EQ(e[second].state, Step::COMPLETED);
    EXPECT_EQ(readFile(u.home + "/second.out"), "after\n") << "the second step ran beside the first";
  } else {
    EXPECT_EQ(e[second].state, Step::NOT_RUN);
    EXPECT_EQ(e[second].completionCode, Step::COMPLETION_NOT_RUN);
    EXPECT_EQ(readFile(u.home + "/second.out"), "") << "a step whose dependency failed never starts";
    EXPECT_EQ(log("NegotiatorLog").find("Sent JobStart (3) to schedd on " + host + " for step " + second),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(ByFirstExit, Dependency,
                         ::testing::Values(Case{"FirstSucceeds", 0, true}, Case{"FirstFails", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
