// A step whose user, group and class have no stanza at all (no configuration is installed in
// this program, so not even a "default" one): the daemon goes on and refuses the step.
#include <gtest/gtest.h>

#include "cm/model/JobNotRunCommand.h"
#include "cm/model/NewStepCheck.h"
#include "tests/cm/ModelFixture.h"

namespace {

TEST_F(ModelFixture, StepWithoutStanzasIsRefusedNotRunInsteadOfStoppingTheDaemon) {
  ASSERT_EQ(ZqConfig::this_cluster, nullptr);
  cmStep* s = step(job("h.1", "alice"), "h.1.0", "small", "staff");
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(s->initialize(), -1);
  EXPECT_TRUE(log.contains("cmStep::build_step_context: User stanza is NULL."));
  EXPECT_TRUE(log.contains("cmStep::build_step_context: Group stanza is NULL."));
  EXPECT_TRUE(log.contains("cmStep::build_step_context: Class stanza is NULL."));
  EXPECT_EQ(s->user_rec, nullptr);
  EXPECT_EQ(s->class_rec, nullptr);
  EXPECT_EQ(cmModel::the().classpath.count(), 0);  // nothing half-made is stored

  std::vector<std::string> sent;
  cmModel::the().queue_to_schedd = [&](cmMachine*, OutboundTransAction* tx) {
    if (auto* o = dynamic_cast<JobNotRunCommand*>(tx)) sent.push_back(o->messages().data());
    return 1;
  };
  cmModel::the().global_steppath.enqueue(s, &s->stepId);
  UiList<string> ids;
  string id("h.1.0");
  ids.insert_last(&id);
  check_new_steps(&ids);
  ids.destroy();
  EXPECT_EQ(s->state, Step::NOT_RUN);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("The class small has neither a class stanza nor a default class stanza."),
            std::string::npos)
      << sent[0];
  cmModel::the().global_steppath.dequeue(&s->stepId);
}

}  // namespace
