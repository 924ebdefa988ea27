// A step that can never run is refused on the wire: the new-step check's JobNotRun order (65)
// leaves through the job queue daemon machine's real schedd queue and reaches a fake job
// queue daemon on loopback with the step's id and reasons.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cm/model/NewStepCheck.h"
#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "lib/trans/MachineQueue.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/config/ZqConfig.h"

namespace {

using zqtest::FakePeer;
using zqtest::TestCluster;

TEST(JobNotRunProgram, RefusedStepReachesItsJobQueueDaemon) {
  TestCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> orders;
  FakePeer schedd([&](ZqStream& s, const TransHeader&, const MungeCredential&) {
    string id, messages;
    if (!s.route(id) || !s.route(messages)) return;
    {
      std::lock_guard<std::mutex> lk(m);
      orders.emplace_back(id.data(), messages.data());
    }
    s.encode();
    int ack = 1;
    s.route(ack);
    s.endofrecord(1);
  });
  ASSERT_TRUE(schedd.ready());
  const std::string admin = cluster.writeFile(
      "admin", "default: type = user\ndefault: type = group\ndefault: type = class\n");
  const std::string conf = cluster.writeConfig(
      "ADMIN_FILE = " + admin + "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd.port()) + "\n");
  ZqConfigSources src;
  src.config_file = conf.c_str();
  ASSERT_EQ(ZqConfig::load("test_cm_jobnotrun", &src), 0);
  cm* daemon = new cm;
  cmModel::reset();

  cmJob* job = new cmJob;
  job->get_ref("test");
  job->name = "localhost.1";
  job->scheddHost = "localhost";
  job->credential().userName = "alice";
  cmModel::the().jobpath.enqueue(job, &job->name);
  cmStep* step = new cmStep;
  step->get_ref("test");
  step->stepId = "localhost.1.0";
  step->addNode(new Node);
  step->addNode(new Node);  // two nodes: beyond the default scheduler
  job->addStep(step);
  ASSERT_EQ(step->initialize(), 0);
  cmModel::the().global_steppath.enqueue(step, &step->stepId);

  UiList<string> ids;
  string id("localhost.1.0");
  ids.insert_last(&id);
  check_new_steps(&ids);
  ids.destroy();
  EXPECT_EQ(step->state, Step::NOT_RUN);
  ASSERT_TRUE(schedd.waitReceived(65, 20));
  ASSERT_TRUE(zqtest::within(20, [&] {
    std::lock_guard<std::mutex> lk(m);
    return !orders.empty();
  }));
  {
    std::lock_guard<std::mutex> lk(m);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].first, "localhost.1.0");
    EXPECT_NE(orders[0].second.find("2544-852 The default scheduler does not support multiple "
                                    "tasks per node."),
              std::string::npos)
        << orders[0].second;
  }
  cmMachine* machine = step->schedd_machine;
  machine->scheddQueue()->drain();
  EXPECT_EQ(machine->scheddQueue()->queuedCount(), 0) << "acknowledged: not sent again";
  EXPECT_EQ(schedd.refused(), 0);

  cmModel::the().global_steppath.dequeue(&step->stepId);
  job->removeStep(step);
  cmModel::the().jobpath.dequeue(&job->name);
  step->rel_ref("test");
  job->rel_ref("test");
  cmModel::reset();
  delete daemon;
}

}  // namespace
