// The purge order (71) at Zorq_schedd as a program: the steps that have work outstanding on a
// purged machine are vacated from each of their machines down the fan-out, so that none of
// them waits for what was cancelled on the way to it; steps the machine is not part of are
// left alone.
#include <pwd.h>
#include <unistd.h>

#include "lib/model/AdminParms.h"
#include "tests/schedd/DispatchFixture.h"

namespace {

using namespace dispatchtest;

std::string me() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// 71 naming the machines, sent by the test's own (administrator) user in the name of user;
// the answer, -9 for none.
int purge(int port, const std::vector<std::string>& machines, const std::string& user = me()) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return -9;
  ZqStream s(c);
  s.setTimeout(20);
  if (!sendHeader(s, 71, true)) return -9;
  auto* request = new CtlParms;
  request->get_ref("purge");
  request->code = CtlParms::CTL_PURGE;
  request->uid = static_cast<int>(geteuid());
  request->userName = user.c_str();
  for (const std::string& m : machines) request->words.insert(string(m.c_str()));
  s.encode();
  Element* e = request;
  const bool sent = Element::route_element(s, e) && s.endofrecord(1);
  request->rel_ref("purge");
  if (!sent) return -9;
  s.decode();
  int answer = -9;
  return s.route(answer) ? answer : -9;
}

TEST_F(StepDispatch, PurgeOfAMachineVacatesTheStepsQueuedThereFromEachOfTheirMachines) {
  steps = 2;
  start(2, "ZORQ_ADMIN = " + me() + "\n");
  nodes(3);
  for (auto& n : node) n->answer(HierJobCmd::SUB_TYPE, 56, HIC_NOT_APPLICABLE);
  const std::string first = submitted();
  const std::string id = first.substr(0, first.rfind('.'));
  // Step 0 on nodes 0 and 1, step 1 on node 2 only.
  ASSERT_EQ(startOrderOn(0, {nodeName(0), nodeName(1)}), 1);
  ASSERT_EQ(startOrderOn(1, {nodeName(2)}), 1);
  ASSERT_TRUE(within(20, [&] { return gotBy(JobStartOrder::SUB_TYPE).size() == 3; }));
  EXPECT_TRUE(gotBy(HierJobCmd::SUB_TYPE, 56).empty());

  // Refused after the checks, with nothing purged: a request in another user's name, and one
  // that names no machine.
  EXPECT_EQ(purge(port, {nodeName(1)}, "daemon"), -1);
  EXPECT_EQ(purge(port, {}), -1);
  EXPECT_TRUE(daemon->waitOutput("PURGE: No host specified.", 10));
  EXPECT_TRUE(gotBy(HierJobCmd::SUB_TYPE, 56).empty());
  EXPECT_EQ(purge(port, {nodeName(1)}), 1);
  ASSERT_TRUE(within(20, [&] { return gotBy(HierJobCmd::SUB_TYPE, 56).size() == 2; }));
  auto vacated = gotBy(HierJobCmd::SUB_TYPE, 56);
  EXPECT_EQ(vacated.count(0), 1u);
  EXPECT_EQ(vacated.count(1), 1u);
  // Node 2 runs only the other step, which the purged machine has no part in.
  EXPECT_TRUE(daemon->waitOutput("PURGE: Step " + id + ".0: vacate order queued to 2 machines.", 10));
  EXPECT_EQ(daemon->output().find("PURGE: Step " + id + ".1:"), std::string::npos);
  EXPECT_EQ(vacated.count(2), 0u);
  EXPECT_TRUE(daemon->waitOutput("PURGE: All transactions to machine " + nodeName(1) + " are purged.", 5));
}

}  // namespace
