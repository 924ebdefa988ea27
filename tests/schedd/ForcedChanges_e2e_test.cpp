// The orders that stand in for missing reports, through Zorq_schedd as a program: the central
// manager's machine failure report (2) and cluster-down notice (187) for a step started on a
// test node, and an interactive job's completion order (89) from its API process.
#include <gtest/gtest.h>

#include "lib/model/StepVars.h"
#include "lib/object/Element.h"
#include "tests/schedd/DispatchFixture.h"

using namespace dispatchtest;

namespace {

class ForcedOrders : public StepDispatch {
 protected:
  // A restartable step started on node 0 (Pending there); its id.
  std::string started() {
    start(2);
    nodes(1);
    const std::string id = submitted([](Job* j) {
      UiLink<Step>* link = nullptr;
      j->getFirstJobStep(link)->stepVars().flags |= StepVars::RESTARTABLE;
    });
    EXPECT_EQ(startOrder(1), 1);
    EXPECT_TRUE(within(20, [&] { return gotBy(JobStartOrder::SUB_TYPE).size() == 1; }));
    return id;
  }
  // Sends number with what write puts on the stream; the int answered, -9 when none came.
  int order(int number, const std::function<bool(ZqStream&)>& write) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream st(c);
    st.setTimeout(20);
    if (!sendHeader(st, number, true)) return -9;
    st.encode();
    if (!write(st) || !st.endofrecord(1)) return -9;
    st.decode();
    int answer = -9;
    return st.route(answer) ? answer : -9;
  }
  // 2: the step id and the names, each an element.
  int machineFailure(const std::string& id, const std::vector<std::string>& names) {
    return order(2, [&](ZqStream& st) {
      SimpleVector<string> v(0, 5);
      for (auto& n : names) v.insert(string(n.c_str()));
      Element* e = Element::allocate_string(id.c_str());
      Element* list = Element::allocate_array(KIND_String, v);
      const bool ok = Element::route_element(st, e) && Element::route_element(st, list);
      Element::free_elem(e);
      Element::free_elem(list);
      return ok;
    });
  }
  bool heardFor(int number, const std::string& id) {
    for (auto& h : heardSoFar())
      if (h.number == number && h.step == id) return true;
    return false;
  }
};

// A failure report naming a machine that is not the step's changes nothing; one naming the
// step's machine vacates the step, which the central manager hears.
TEST_F(ForcedOrders, MachineFailureVacatesTheStep) {
  const std::string id = started();
  Machine::get_machine(nodeName(3).c_str());
  EXPECT_EQ(machineFailure(id, {nodeName(3)}), -1);
  EXPECT_EQ(machineFailure("nowhere.9.0", {nodeName(0)}), -1);
  EXPECT_FALSE(heardFor(12, id));
  EXPECT_EQ(machineFailure(id, {nodeName(0)}), 1);
  EXPECT_TRUE(within(20, [&] { return heardFor(12, id); }));
  // Back in Idle with nothing left to change: a second report finds nothing live.
  EXPECT_EQ(machineFailure(id, {nodeName(0)}), -2);
}

// The cluster-down notice is answered at once and the cluster named is marked down; a listed
// step that does not run across that cluster is not vacated (ScaleAcrossSteps_test has one
// that does).
TEST_F(ForcedOrders, ClusterFailureLeavesStepsThatDoNotRunThere) {
  admin = cluster.writeFile("Zorq_admin", readFile(admin) + "west: type = cluster\n");
  debug += " D_LOCKING";
  const std::string id = started();
  EXPECT_EQ(order(187, [&](ZqStream& st) {
              string cluster("west");
              Vector<string> steps(0, 5);
              steps.insert(string(id.c_str()));
              steps.insert(string("gone.4.0"));
              return st.route(cluster) && st.route(steps);
            }),
            1);
  // Marked down through the daemon's down hook (it was not up: the flag word stays).
  EXPECT_TRUE(daemon->waitOutput(
      "LOCK: (bool_t ZqMCluster::set_cluster_up(Boolean)) Attempting to lock cluster_cm_lock for write.", 10));
  EXPECT_TRUE(daemon->waitOutput("Step " + id + " is not a scale-across step of cluster west", 10));
  EXPECT_TRUE(daemon->waitOutput("Step gone.4.0 is not a scale-across step of cluster west", 10));
  EXPECT_EQ(gotBy(HierJobCmd::SUB_TYPE, 56).count(0), 0u);
}

// An interactive job that cannot run (it came without its delegated credentials): a wrong
// submission time is refused, the right one ends the job, and a second order finds no job.
TEST_F(ForcedOrders, CompleteJobEndsAnInteractiveJob) {
  start(2);
  auto [host, number] = getJobId(port);
  ASSERT_GT(number, 0);
  JobSpec spec;
  spec.host = host;
  spec.number = number;
  job = makeJob(spec);
  job->interactive = 1;
  EXPECT_EQ(submit(port, job).first, 1);
  const std::string jobId = job->name.data();
  ASSERT_TRUE(daemon->waitOutput("Not Run(new)", 20));
  auto complete = [&](int when) {
    return order(89, [&](ZqStream& st) {
      string sid(jobId.c_str());
      return st.route(sid) && st.route(when);
    });
  };
  EXPECT_EQ(complete(1700000001), -1);
  EXPECT_EQ(complete(1700000000), 0);
  EXPECT_TRUE(daemon->waitOutput("TERMINATE_JOB: Job " + jobId + " is terminating.", 20));
  EXPECT_EQ(complete(0), -1);
  EXPECT_TRUE(daemon->waitOutput("CompleteJobCmd: Cannot find ScheddJob for job " + jobId, 10));
}

}  // namespace
