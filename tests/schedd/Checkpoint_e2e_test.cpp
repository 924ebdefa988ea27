// Checkpoints at Zorq_schedd as a program: orders (94) sent as the checkpoint command sends
// them, with a waiting command that listens for the result; test execute-node daemons on
// 127.0.0.2 and up that take the step and its orders and report its status (63) and its
// checkpoint's updates (93) from their own address; a fake negotiator that hears the updates.
#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/StepVars.h"
#include "tests/schedd/CkptCommand.h"
#include "tests/schedd/DispatchFixture.h"
#include "zqapi/store/JobQueue.h"

using namespace dispatchtest;
using namespace zqtest;

namespace {


class Checkpoints : public StepDispatch {
 protected:
  void SetUp() override {
    StepDispatch::SetUp();
    ASSERT_TRUE(waiter.ready());
    // Both nodes are machines of the cluster; the steps run on the first.
    start(2, "MACHINE_LIST = localhost " + nodeName(0) + " " + nodeName(1) + "\n");
    nodes(2);
  }
  // A submitted step made checkpointable (adjust changes it further), started on node 0 and
  // reported running there.
  std::string running(const std::function<void(Step*)>& adjust = {}) {
    const std::string id = idle(adjust);
    EXPECT_EQ(startOrder(1), 1);
    EXPECT_EQ(node[0]->report(id, Status::READY), 1);
    EXPECT_EQ(node[0]->report(id, Status::RUNNING), 1);
    EXPECT_TRUE(daemon->waitOutput("ZQ: Step " + id + ": state change Pending(old)->Starting(cur)->Running(new)", 20));
    return id;
  }
  std::string idle(const std::function<void(Step*)>& adjust = {}) {
    return submitted([&](Job* j) {
      UiLink<Step>* l = nullptr;
      Step* s = j->getFirstJobStep(l);
      s->stepVars().checkpoint = StepVars::CKPT_YES;
      if (adjust) adjust(s);
    });
  }
  // An interactive job's step checkpointed under the checkpoint product, submitted as its API
  // process submits it (no files), started on node 0 and ready there (an interactive step runs
  // once all its machines are ready).
  std::string interactiveRunning() {
    auto [host, number] = getJobId(port);
    JobSpec spec;
    spec.host = host;
    spec.number = number;
    if (job) job->rel_ref("test");
    job = makeJob(spec);
    job->submitHost = "localhost";
    job->apiPort = waiter.port();
    job->interactive = 1;
    job->executables.clear();
    UiLink<Step>* l = nullptr;
    Step* st = job->getFirstJobStep(l);
    st->stepVars().checkpoint = StepVars::CKPT_YES;
    st->stepVars().flags |= StepVars::DROVANE;
    const std::string id = st->id().data();
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return "";
    {
      ZqStream s(c);
      s.setTimeout(10);
      Element* e = job;
      int first = -9, none = 0;
      EXPECT_TRUE(sendHeader(s, 34, true) && (s.encode(), Element::route_element(s, e)) && s.endofrecord(1) &&
                  (s.decode(), s.route(first)));
      EXPECT_EQ(first, 1);
      s.encode();
      EXPECT_TRUE(s.route(none) && s.endofrecord(1));
    }
    EXPECT_TRUE(daemon->waitOutput("JOB_NEW: Job " + std::string(job->name.data()) + " queued to CM.", 10));
    EXPECT_EQ(startOrder(1), 1);
    EXPECT_EQ(node[0]->report(id, Status::READY), 1);
    EXPECT_TRUE(daemon->waitOutput("ZQ: Step " + id + ": state change Idle(old)->Pending(cur)->Running(new)", 20));
    return id;
  }
  // 133 from the central manager: end the step by type, as user; the answer.
  int terminate(const std::string& step, int type, const std::string& user) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream s(c);
    s.setTimeout(20);
    string id(step.c_str()), who(user.c_str());
    int answer = -9;
    if (!sendHeader(s, 133, true) || (s.encode(), !s.route(id)) || !s.route(who) || !s.route(type) ||
        !s.endofrecord(1) || (s.decode(), !s.route(answer)))
      return -9;
    return answer;
  }
  // 94 as the checkpoint command sends it, waiting on the waiter's port; the daemon's answer.
  int order(const std::string& step, int type, int cmdType = CmdParms::CMD_USER, bool wait = true) {
    return sendCkptOrder(port, step, type, wait ? waiter.port() : -1, cmdType);
  }
  std::vector<WaitingCommand::Result> results(const std::string& step) { return waiter.results(step); }
  int ordersTo(int i, const std::string& step) {
    int n = 0;
    for (auto& g : node[i]->got())
      if (g.command == 94 && g.step == step) ++n;
    return n;
  }
  std::vector<int> cmEvents(const std::string& step) {
    std::vector<int> out;
    for (auto& h : heardSoFar())
      if (h.number == 93 && h.step == step) out.push_back(h.when);
    return out;
  }
  // The stored step (the daemon stopped); null when none. Released by the caller.
  Step* stored(const std::string& id) {
    Step* found = nullptr;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660);
    for (Job* j : q.scan_all()) {
      UiLink<Step>* l = nullptr;
      for (Step* st = j->getFirstJobStep(l); st; st = j->getNextJobStep(l))
        if (!found && st->id().data() == id) {
          found = st;
          found->get_ref("test");
        }
      j->rel_ref("test");
    }
    return found;
  }

  // The checkpoint command that waits for its result.
  WaitingCommand waiter;
};

const std::string kProgram = "Zorq_schedd: ";

// The refusals and the order's other ends, each on a step of its own: what the waiting command
// hears (in order), whether the order reached the step's machine, and how the daemon answered.
TEST_F(Checkpoints, EachOrderIsCheckedAgainstTheStepAndTheUser) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::function<void(const std::string&)> act;  // after the step is made
    std::vector<std::string> heard;                // texts (or event names) the command hears
    int orders;                                    // 94 that reached node 0 for the step
  };
  auto text = [](const std::string& t) { return t; };
  std::vector<Case> cases = {
      {"second order",
       [&] { return running(); },
       [&](const std::string& id) {
         EXPECT_EQ(order(id, CkptParms::CKPT_CONTINUE), 1);
         EXPECT_TRUE(within(10, [&] { return ordersTo(0, id) == 1; }));
         EXPECT_EQ(order(id, CkptParms::CKPT_CONTINUE), 0);
         EXPECT_TRUE(within(10, [&] { return results(id).size() == 1; }));
         // The running checkpoint's marks stayed: its end reaches the first order's command.
         EXPECT_EQ(node[0]->update(id, CkptUpdateData::START), 0);
         EXPECT_EQ(node[0]->update(id, CkptUpdateData::END), 0);
       },
       {"Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n", "END"},
       1},
      {"abort with nothing running",
       [&] { return running(); },
       [&](const std::string& id) { EXPECT_EQ(order(id, CkptParms::CKPT_ABORT), 0); },
       {},
       0},
      {"idle step",
       [&] { return idle(); },
       [&](const std::string& id) { EXPECT_EQ(order(id, CkptParms::CKPT_CONTINUE), 0); },
       {"Request to checkpoint job step %s is ignored because the job step is not running, current state = Idle.\n"},
       0},
      {"a daemon's flush of a step under the checkpoint product that is not running",
       [&] {
         const std::string id = idle([](Step* s) { s->stepVars().flags |= StepVars::DROVANE; });
         EXPECT_EQ(startOrder(1), 1);
         EXPECT_EQ(node[0]->report(id, Status::READY), 1);
         return id;
       },
       [&](const std::string& id) {
         // Vacated at once, not checkpointed.
         EXPECT_EQ(order(id, CkptParms::CKPT_FLUSH, CmdParms::CMD_DAEMON), 0);
         EXPECT_TRUE(daemon->waitOutput("ZQ: Step " + id + ": state change Pending(old)->Starting(cur)->Vacate Pending(new)", 10));
       },
       {},
       0},
      {"hold of a coschedule step",
       [&] { return running([](Step* s) { s->stepVars().flags |= StepVars::COSCHEDULED; }); },
       [&](const std::string& id) { EXPECT_EQ(order(id, CkptParms::CKPT_HOLD), 0); },
       {"Request to checkpoint job step %s is ignored because the checkpoint and hold option is not allowed "
        "for a coschedule step.\n"},
       0},
      {"not enabled",
       [&] { return running([](Step* s) { s->stepVars().checkpoint = StepVars::CKPT_NO; }); },
       [&](const std::string& id) { EXPECT_EQ(order(id, CkptParms::CKPT_CONTINUE), 0); },
       {"Request to checkpoint job step %s is ignored because checkpointing is not enabled for the job step.\n"},
       0},
      {"unauthorised user",
       [&] { return running(); },
       [&](const std::string& id) {
         EXPECT_EQ(askAs(cluster, 65534, 65534, [&] { return order(id, CkptParms::CKPT_CONTINUE); }), 0);
       },
       {"User nobody is not authorized to checkpoint the job.\n"},
       0},
      // A stranger learns nothing of the step: not whether it may be checkpointed, nor that a
      // checkpoint of it runs (whose marks stay the owner's).
      {"unauthorised user, step not enabled",
       [&] { return running([](Step* s) { s->stepVars().checkpoint = StepVars::CKPT_NO; }); },
       [&](const std::string& id) {
         EXPECT_EQ(askAs(cluster, 65534, 65534, [&] { return order(id, CkptParms::CKPT_CONTINUE); }), 0);
       },
       {"User nobody is not authorized to checkpoint the job.\n"},
       0},
      {"unauthorised user, checkpoint in progress",
       [&] { return running(); },
       [&](const std::string& id) {
         EXPECT_EQ(order(id, CkptParms::CKPT_CONTINUE, CmdParms::CMD_USER, false), 1);
         EXPECT_TRUE(within(10, [&] { return ordersTo(0, id) == 1; }));
         EXPECT_EQ(askAs(cluster, 65534, 65534, [&] { return order(id, CkptParms::CKPT_HOLD); }), 0);
       },
       {"User nobody is not authorized to checkpoint the job.\n"},
       1},
      {"node unreachable",
       [&] { return running(); },
       [&](const std::string& id) {
         node[0]->answer(0, 94, 0);
         EXPECT_EQ(order(id, CkptParms::CKPT_CONTINUE), 1);
         EXPECT_TRUE(within(10, [&] { return results(id).size() == 1; }));
         // The marks were cleared: the next order is taken.
         node[0]->answer(0, 94, 1);
         EXPECT_EQ(order(id, CkptParms::CKPT_CONTINUE), 1);
       },
       {"Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the Startd on "
        "node 127.0.0.2.\n"},
       2},
      {"step ended while waiting",
       [&] { return running(); },
       [&](const std::string& id) {
         EXPECT_EQ(order(id, CkptParms::CKPT_CONTINUE), 1);
         EXPECT_TRUE(within(10, [&] { return ordersTo(0, id) == 1; }));
         EXPECT_EQ(node[0]->report(id, Status::COMPLETED), 1);
       },
       {"Step %s terminated before checkpoint status could be determined.\n"},
       1},
  };
  int sentinels = 0;
  for (Case& c : cases) {
    const std::string id = c.make();
    ASSERT_FALSE(id.empty()) << c.name;
    c.act(id);
    std::vector<std::string> want;
    for (const std::string& h : c.heard) {
      if (h == "END") {
        want.push_back(h);
        continue;
      }
      char buf[1024];
      snprintf(buf, sizeof buf, text(h).c_str(), id.c_str());
      want.push_back(kProgram + buf);
    }
    auto heardTexts = [&] {
      std::vector<std::string> out;
      for (auto& r : results(id)) out.push_back(r.event == CkptUpdateData::END ? "END" : r.message);
      return out;
    };
    EXPECT_TRUE(within(10, [&] { return heardTexts().size() >= want.size(); })) << c.name;
    // An order for a step nobody holds is answered after everything queued before it to the
    // same command: once it came, nothing else is on its way.
    const std::string sentinel = "nohost." + std::to_string(++sentinels) + ".0";
    EXPECT_EQ(order(sentinel, CkptParms::CKPT_CONTINUE), 0);
    EXPECT_TRUE(within(10, [&] { return !results(sentinel).empty(); })) << c.name;
    EXPECT_EQ(heardTexts(), want) << c.name;
    EXPECT_TRUE(within(10, [&] { return ordersTo(0, id) == c.orders; })) << c.name << ": " << ordersTo(0, id);
  }
}

// A checkpoint that goes on, and one that holds: the central manager hears start and end, the
// waiting command the end; the step is stored able to restart from its checkpoint, the second
// also on user hold, with no order left marked.
TEST_F(Checkpoints, AGoodCheckpointIsBookedAndAHoldOrderHoldsTheStep) {
  const std::string on = running();
  ASSERT_EQ(order(on, CkptParms::CKPT_CONTINUE), 1);
  ASSERT_TRUE(within(10, [&] { return ordersTo(0, on) == 1; }));
  for (auto& g : node[0]->got())
    if (g.command == 94) {
      EXPECT_EQ(g.ckptType, CkptParms::CKPT_CONTINUE);
      EXPECT_TRUE(g.sealed);
    }
  EXPECT_EQ(node[0]->update(on, CkptUpdateData::START), 0);
  EXPECT_EQ(node[0]->update(on, CkptUpdateData::END, 0, "checkpointed\n"), 0);
  EXPECT_TRUE(within(10, [&] { return cmEvents(on) == std::vector<int>{CkptUpdateData::START, CkptUpdateData::END}; }));
  EXPECT_TRUE(within(10, [&] { return results(on).size() == 1; }));
  ASSERT_EQ(results(on).size(), 1u);
  EXPECT_EQ(results(on)[0].event, CkptUpdateData::END);
  // Nobody waits any more: a second order is taken.
  const std::string held = running();
  ASSERT_EQ(order(held, CkptParms::CKPT_HOLD), 1);
  ASSERT_TRUE(within(10, [&] { return ordersTo(0, held) == 1; }));
  EXPECT_EQ(node[0]->update(held, CkptUpdateData::START), 0);
  EXPECT_EQ(node[0]->update(held, CkptUpdateData::END), 0);
  EXPECT_TRUE(within(10, [&] { return results(held).size() == 1; }));
  stop();
  for (const std::string& id : {on, held}) {
    Step* s = stored(id);
    ASSERT_NE(s, nullptr) << id;
    EXPECT_TRUE(s->stepVars().flags & StepVars::RESTART_FROM_CKPT) << id;
    EXPECT_EQ(s->ckptInProgress, 0) << id;
    EXPECT_EQ(s->ckptWaitPort, -1) << id;
    EXPECT_EQ(s->ckptOrderType, 0) << id;
    EXPECT_EQ((s->flags & Step::USER_HOLD) != 0, id == held) << id;
    if (id == on) {
      EXPECT_NE(std::string(s->getMessages().data()).find("checkpointed"), std::string::npos);
    }
    s->rel_ref("test");
  }
}

// zqckpt waits for the checkpoint's end and follows it: a checkpoint that ends with a
// non-zero code is printed as failed with its reason, and the command exits non-zero.
TEST_F(Checkpoints, TheCheckpointCommandPrintsAFailedEndAndExitsNonZero) {
  const std::string id = running();
  const std::string tool = cluster.writeConfig(conf + "DROVANE_ENABLEMENT = true\n", "Zorq_config.zqckpt");
  DaemonProcess zqckpt("commands/zqckpt", tool, {id}, cluster.dir() + "/zqckpt.out");
  ASSERT_TRUE(zqckpt.start());
  ASSERT_TRUE(within(20, [&] { return ordersTo(0, id) == 1; })) << zqckpt.output();
  EXPECT_EQ(node[0]->update(id, CkptUpdateData::START), 0);
  EXPECT_EQ(node[0]->update(id, CkptUpdateData::END, 3, "the image could not be written\n"), 0);
  const int st = zqckpt.waitExit(30);
  ASSERT_TRUE(st != -1 && WIFEXITED(st)) << zqckpt.output();
  EXPECT_EQ(WEXITSTATUS(st), 255) << zqckpt.output();
  EXPECT_NE(zqckpt.output().find("zqckpt: 2512-754 Checkpoint FAILED for job step " + id +
                                 ", with the following error:\nthe image could not be written"),
            std::string::npos)
      << zqckpt.output();
  EXPECT_EQ(zqckpt.output().find("completed successfully"), std::string::npos) << zqckpt.output();
}

// What a machine's report brings in its message while the step runs becomes the step's own
// message (stored with it), each line once: the status message grows line by line.
TEST_F(Checkpoints, AMessageOfARunningStepIsKeptWithTheStep) {
  const std::string id = running();
  const std::string first = "Zorq_starter: The last good checkpoint of job step " + id + " cannot be used.";
  EXPECT_EQ(node[0]->report(id, Status::RUNNING, first, 2), 1);
  EXPECT_EQ(node[0]->report(id, Status::RUNNING, first, 2), 1);
  EXPECT_EQ(node[0]->report(id, Status::RUNNING, first + "\nsecond line", 2), 1);
  stop();
  Step* s = stored(id);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->getMessages().data()), first + "\nsecond line\n");
  s->rel_ref("test");
}

// Only the step's machines report its checkpoint, and only a daemon of the cluster orders one
// without the user's checks: a forged update and a user's order claiming a daemon's command
// type are refused and logged, and change nothing.
TEST_F(Checkpoints, ForgedUpdatesAndOrdersChangeNothing) {
  const std::string id = running();
  EXPECT_EQ(node[1]->update(id, CkptUpdateData::START), 0);
  EXPECT_TRUE(daemon->waitOutput("CkptUpdate: a checkpoint START of step " + id + " from 127.0.0.3, which is not "
                                 "one of the step's machines, is refused.", 10));
  EXPECT_TRUE(cmEvents(id).empty());
  const int claimed = askAs(cluster, 65534, 65534, [&] {
    return order(id, CkptParms::CKPT_CONTINUE, CmdParms::CMD_DAEMON);
  });
  EXPECT_EQ(claimed, 0);
  EXPECT_TRUE(daemon->waitOutput("of command type 3 for step " + id + " from user nobody", 10));
  EXPECT_EQ(ordersTo(0, id), 0);
  // Nothing was marked: the owner's order is taken.
  EXPECT_EQ(order(id, CkptParms::CKPT_CONTINUE), 1);
  EXPECT_TRUE(within(10, [&] { return ordersTo(0, id) == 1; }));
  EXPECT_TRUE(results(id).empty());
}

// Marks stored before a stop are from an order whose result nobody owes any more: at the next
// start the waiting command hears that the step's checkpoint status is unknown, and a new
// order is taken.
TEST_F(Checkpoints, MarksStoredBeforeAStopHoldOffNoLaterOrder) {
  const std::string id = running();
  ASSERT_EQ(order(id, CkptParms::CKPT_CONTINUE), 1);
  ASSERT_TRUE(within(10, [&] { return ordersTo(0, id) == 1; }));
  stop();
  start(2, "MACHINE_LIST = localhost " + nodeName(0) + " " + nodeName(1) + "\n");
  EXPECT_TRUE(within(20, [&] { return results(id).size() == 1; }));
  ASSERT_EQ(results(id).size(), 1u);
  // The step may well run on: its checkpoint's status is unknown, not the step ended.
  EXPECT_EQ(results(id)[0].message, kProgram + "The status of the checkpoint of job step " + id +
                                        " is unknown: the job queue daemon was restarted while the checkpoint ran.\n");
  EXPECT_EQ(order(id, CkptParms::CKPT_CONTINUE), 1);
  EXPECT_TRUE(within(10, [&] { return ordersTo(0, id) == 2; }));
}

// The central manager's removal of an interactive step (zqcancel) while its checkpoint runs
// under the checkpoint product: the abort goes to the step's first machine, sealed, as the
// daemon's own order, and the step goes once the checkpoint's end is reported.
TEST_F(Checkpoints, ARemovalDuringACheckpointAbortsItFirst) {
  const std::string id = interactiveRunning();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(order(id, CkptParms::CKPT_CONTINUE), 1);
  ASSERT_TRUE(within(10, [&] { return ordersTo(0, id) == 1; }));
  EXPECT_EQ(node[0]->update(id, CkptUpdateData::START), 0);
  EXPECT_TRUE(within(10, [&] { return cmEvents(id).size() == 1; }));
  EXPECT_EQ(terminate(id, 0, "root"), 1);
  ASSERT_TRUE(within(10, [&] { return ordersTo(0, id) == 2; }));
  TestNode::Got abort;
  for (auto& g : node[0]->got())
    if (g.command == 94) abort = g;
  EXPECT_EQ(abort.ckptType, CkptParms::CKPT_ABORT);
  EXPECT_EQ(abort.cmdType, CmdParms::CMD_SCHEDD);
  EXPECT_TRUE(abort.sealed);
  EXPECT_TRUE(daemon->waitOutput(id + " Queuing checkpoint abort order to Startd on machine 127.0.0.2.", 10));
  const std::string removal = "REMOVE_STEP: Step " + id + " starting remove.";
  EXPECT_EQ(daemon->output().find(removal), std::string::npos);
  // The aborted checkpoint ends: now the step goes.
  EXPECT_EQ(node[0]->update(id, CkptUpdateData::END, 1, "aborted\n"), 0);
  EXPECT_TRUE(daemon->waitOutput(removal, 10));
  EXPECT_TRUE(within(10, [&] { return results(id).size() == 1; }));
}

// The same removal when the daemon stops before the checkpoint's end: the end was owed to
// marks the restart drops, so the step goes at the start, not never.
TEST_F(Checkpoints, ARemovalThatWaitedForACheckpointGoesOnAfterARestart) {
  const std::string id = interactiveRunning();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(order(id, CkptParms::CKPT_CONTINUE), 1);
  ASSERT_TRUE(within(10, [&] { return ordersTo(0, id) == 1; }));
  EXPECT_EQ(node[0]->update(id, CkptUpdateData::START), 0);
  EXPECT_EQ(terminate(id, 0, "root"), 1);
  ASSERT_TRUE(within(10, [&] { return ordersTo(0, id) == 2; }));
  const std::string removal = "REMOVE_STEP: Step " + id + " starting remove.";
  EXPECT_EQ(daemon->output().find(removal), std::string::npos);
  stop();
  start(2, "MACHINE_LIST = localhost " + nodeName(0) + " " + nodeName(1) + "\n");
  EXPECT_TRUE(daemon->waitOutput(removal, 20));
}

}  // namespace
