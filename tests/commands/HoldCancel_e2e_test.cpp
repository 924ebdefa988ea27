// zqhold and zqcancel against a one-machine cluster of real programs (Zorq_negotiator and
// Zorq_schedd with a private munged on loopback): a job submitted with zqsubmit is held,
// released and cancelled through the negotiator, which orders the job queue daemon (its
// flags, 4; its removal, 133); the step as the job queue daemon stores it is checked after
// each. The negotiator acts for the proven user: another user is refused and changes
// nothing, an administrator may act on any job. A table of requests sent as each user gives
// each command's replies, run-scheduler's 0, -4 and -7 among them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/CmdParms.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/QueryParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/StepCmdParms.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "tests/commands/JobToolCluster.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"
#include "zqapi/util/HostName.h"

namespace {

using namespace zqtest;

class HoldCancel : public JobToolCluster {};

bool userHeld(const Held* h) { return h && (h->flags & Step::USER_HOLD); }
bool notHeld(const Held* h) { return h && !(h->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD)); }

TEST_F(HoldCancel, TheOwnerHoldsReleasesAndCancelsAJobThroughTheNegotiator) {
  const std::string id = submitJob(2);
  ASSERT_FALSE(id.empty());
  const std::string s0 = id + ".0", s1 = id + ".1";
  ASSERT_TRUE(scheddStep(s0, notHeld));

  ToolRun hold = tool("zqhold", {id});
  EXPECT_EQ(hold.status, 0) << hold.out;
  EXPECT_NE(hold.out.find("zqhold: Hold command has been sent to the central manager.\n"),
            std::string::npos)
      << hold.out;
  // Both steps of the job, as the job queue daemon keeps them.
  EXPECT_TRUE(scheddStep(s0, userHeld));
  EXPECT_TRUE(scheddStep(s1, userHeld));
  EXPECT_TRUE(negotiatorLogged("Step " + s0 + " enqueued HOLD"));

  // A second hold of a held step changes nothing and is no error.
  EXPECT_EQ(tool("zqhold", {"-q", s0}).status, 0);
  EXPECT_TRUE(negotiatorLogged("Step " + s0 + " already on user hold"));

  // Release of one step only.
  ToolRun release = tool("zqhold", {"-r", s1});
  EXPECT_EQ(release.status, 0) << release.out;
  EXPECT_TRUE(scheddStep(s1, notHeld));
  EXPECT_TRUE(userHeld(&scheddSteps()[s0])) << "the other step stays held";

  ToolRun cancel = tool("zqcancel", {id});
  EXPECT_EQ(cancel.status, 0) << cancel.out;
  EXPECT_NE(cancel.out.find("zqcancel: Cancel command has been sent to the central manager.\n"),
            std::string::npos)
      << cancel.out;
  // The job queue daemon removes both steps: they leave its queue.
  EXPECT_TRUE(scheddStep(s0, [](const Held* h) { return h == nullptr || h->state == Step::REMOVED; }));
  EXPECT_TRUE(scheddStep(s1, [](const Held* h) { return h == nullptr || h->state == Step::REMOVED; }));
  EXPECT_TRUE(negotiatorLogged("Removed step " + s0 + ", by user " + me()));

  // The job is gone: a second cancel names nothing the negotiator knows and is no error.
  EXPECT_EQ(tool("zqcancel", {"-q", id}).status, 0);
  EXPECT_TRUE(negotiatorLogged("Job " + id + " does not exist"));
}

// The fixture files (a parallel step with its machines, tasks, requirements and preferences;
// limits on two steps) reach both daemons with the values they set, field by field, and are
// cancelled as any job.
TEST_F(HoldCancel, FixtureFilesReachBothDaemonsWithTheirValues) {
  std::vector<std::string> ids;
  for (const char* name : {"parallel.cmd", "limits.cmd"}) {
    SCOPED_TRACE(name);
    ToolRun r = tool("zqsubmit", {std::string(ZQ_JCF_DIR) + "/" + name});
    ASSERT_EQ(r.status, 0) << r.out;
    const size_t at = r.out.find("The job \"");
    ASSERT_NE(at, std::string::npos) << r.out;
    ids.push_back(r.out.substr(at + 9, r.out.find('"', at + 9) - at - 9));
  }
  ASSERT_TRUE(negotiatorLogged("Step " + ids[1] + ".0 added to global_steppath."));
  auto firstNode = [](Step* s) {
    UiLink<Node>* l = nullptr;
    return s->getFirstNode(l);
  };
  auto stepsOf = [](Job* j) {
    std::vector<Step*> out;
    UiLink<Step>* link = nullptr;
    for (Step* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link)) out.push_back(s);
    return out;
  };
  for (int port : {scheddPort, negotiatorPort}) {
    SCOPED_TRACE(port == scheddPort ? "job queue daemon" : "negotiator");
    std::map<std::string, Job*> jobs = queryJobs(port);
    std::string names;
    for (auto& [name, j] : jobs) names += name + " ";
    ASSERT_EQ(jobs.count(ids[0]), 1u) << ids[0] << " among " << names;
    ASSERT_EQ(jobs.count(ids[1]), 1u);
    std::vector<Step*> par = stepsOf(jobs[ids[0]]);
    ASSERT_EQ(par.size(), 1u);
    EXPECT_EQ(par[0]->jobType, Step::JOB_PARALLEL);
    EXPECT_STREQ(par[0]->stepVars().jobName.data(), "ring");
    EXPECT_EQ(par[0]->stepVars().wallClock()->hard, 7200);
    EXPECT_EQ(par[0]->stepVars().wallClock()->soft, 5400);
    Node* n = firstNode(par[0]);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->minInstances, 2);
    EXPECT_EQ(n->maxInstances, 3);
    EXPECT_STREQ(n->requirements.data(), "(Memory >= 16) && (OpSys == \"Linux\")");
    EXPECT_STREQ(n->preferences.data(), "(Machine == \"fast1\")");
    int tasks = 0;
    ContextList<Task>::cursor_t c = nullptr;
    for (Task* t = n->tasks.list.next(c); t; t = n->tasks.list.next(c))
      if (t->type == Task::PARALLEL) tasks += t->instanceCount;
    EXPECT_EQ(tasks, 1);

    std::vector<Step*> lim = stepsOf(jobs[ids[1]]);
    ASSERT_EQ(lim.size(), 2u);
    StepVars& v = lim[0]->stepVars();
    EXPECT_EQ(v.notification, StepVars::NOTIFY_ERROR);
    EXPECT_EQ(v.limit(ZqLimit::LIMIT_CPU)->hard, 600);
    EXPECT_EQ(v.limit(ZqLimit::LIMIT_CPU)->soft, 300);
    EXPECT_EQ(v.limit(ZqLimit::LIMIT_DATA)->hard, 1LL << 30);
    EXPECT_EQ(v.limit(ZqLimit::LIMIT_DATA)->soft, 256LL << 20);
    EXPECT_EQ(v.limit(ZqLimit::LIMIT_STACK)->hard, 8LL << 20);
    EXPECT_EQ(v.limit(ZqLimit::LIMIT_CORE)->hard, 0);
    EXPECT_EQ(v.limit(ZqLimit::LIMIT_NPROC)->hard, 128);
    EXPECT_EQ(v.limit(ZqLimit::LIMIT_AS)->soft, 4LL << 30);
    EXPECT_EQ(v.limit(ZqLimit::LIMIT_MEMLOCK)->hard, 64LL << 20);
    EXPECT_EQ(v.limit(ZqLimit::LIMIT_NOFILE)->soft, 1024);
    EXPECT_EQ(v.stepLimit(0).hard, 3600);
    EXPECT_EQ(v.wallClock()->hard, 1800);
    StepVars& after = lim[1]->stepVars();
    EXPECT_EQ(after.wallClock()->hard, -1);
    EXPECT_EQ(after.limit(ZqLimit::LIMIT_DATA)->hard, 1LL << 30) << "kept from the first step";
    EXPECT_STREQ(lim[1]->dependency.data(), "(0 == 0)");
    freeJobs(jobs);
  }
  // Several tasks on a machine are more than the default scheduler places: the negotiator
  // refuses the step, which the job queue daemon then ends as not run.
  ToolRun many = tool("zqsubmit", {cluster.writeFile("many.cmd",
                                                     "# @ job_type = parallel\n# @ class = batch\n"
                                                     "# @ tasks_per_node = 4\n# @ queue\n")});
  ASSERT_EQ(many.status, 0) << many.out;
  const size_t at = many.out.find("The job \"");
  ASSERT_NE(at, std::string::npos) << many.out;
  const std::string refused = many.out.substr(at + 9, many.out.find('"', at + 9) - at - 9);
  EXPECT_TRUE(negotiatorLogged("Step " + refused +
                               ".0 cannot be scheduled because of the following reasons: The "
                               "default scheduler does not support multiple tasks per node."));
  EXPECT_TRUE(scheddStep(refused + ".0", [](const Held* h) { return h == nullptr || h->state == Step::NOT_RUN; }));
  for (const std::string& id : ids) {
    ToolRun cancel = tool("zqcancel", {id});
    EXPECT_EQ(cancel.status, 0) << cancel.out;
    EXPECT_TRUE(scheddStep(id + ".0", [](const Held* h) { return h == nullptr || h->state == Step::REMOVED; }));
  }
}

TEST_F(HoldCancel, AnotherUserIsRefusedAndAnAdministratorMayActOnAnyJob) {
  const std::string id = submitJob(1);
  ASSERT_FALSE(id.empty());
  const std::string s0 = id + ".0";
  auto holdOf = [&](int type) {
    auto* p = new ZqHoldParms;
    p->holdType = type;
    setList(p->jobs, {id});
    return p;
  };
  auto cancelOf = [&] {
    auto* p = new ZqCancelParms;
    setList(p->jobs, {id});
    return p;
  };
  // nobody owns nothing here and is no administrator; the request's claimed name is not
  // believed.
  ZqHoldParms* h = holdOf(ZqHoldParms::HOLD_USER);
  h->userName = me().c_str();
  EXPECT_EQ(as("nobody", 40, h), -1);
  EXPECT_TRUE(negotiatorLogged("User nobody cannot hold or release step " + s0));
  ZqCancelParms* c = cancelOf();
  EXPECT_EQ(as("nobody", 39, c), -1);
  EXPECT_TRUE(negotiatorLogged("User nobody cannot remove step " + s0));
  // Nothing changed.
  EXPECT_TRUE(scheddStep(s0, [](const Held* x) { return x && x->state == Step::IDLE && !x->flags; }));
  EXPECT_EQ(negotiator->output().find("Removed step " + s0), std::string::npos);

  // The administrator (daemon) holds it on system hold and releases it.
  ZqHoldParms* sys = holdOf(ZqHoldParms::HOLD_SYSTEM);
  EXPECT_EQ(as("daemon", 40, sys), 0);
  EXPECT_TRUE(scheddStep(s0, [](const Held* x) { return x && (x->flags & Step::SYSTEM_HOLD); }));
  // The owner may not release a system hold: the step stays held.
  ZqHoldParms* rel = holdOf(ZqHoldParms::HOLD_RELEASE);
  EXPECT_EQ(as("", 40, rel), 0);
  EXPECT_TRUE(negotiatorLogged("User " + me() + " cannot release step " + s0 + " from system hold"));
  EXPECT_TRUE(scheddStep(s0, [](const Held* x) { return x && (x->flags & Step::SYSTEM_HOLD); }));
  EXPECT_EQ(as("daemon", 40, rel), 0);
  EXPECT_TRUE(scheddStep(s0, notHeld));
  EXPECT_EQ(as("daemon", 39, c), 0);
  EXPECT_TRUE(scheddStep(s0, [](const Held* x) { return x == nullptr || x->state == Step::REMOVED; }));
  EXPECT_TRUE(negotiatorLogged("Removed step " + s0 + ", by user daemon"));
  for (Element* e : std::vector<Element*>{h, c, sys, rel}) Element::free_elem(e);
}

TEST_F(HoldCancel, EachCommandsRefusalsAndReplies) {
  const std::string id = submitJob(1);
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* name;
    std::string user;  // "" the test's own (the job's owner, no administrator)
    int number;
    std::function<Element*()> request;
    int answer;  // -9: the connection closed without one
    std::string logged;
  };
  auto hold = [&](int type, std::vector<std::string> jobs, int origin = 0) {
    return [=] {
      auto* p = new ZqHoldParms;
      p->holdType = type;
      p->origin = origin;
      setList(p->jobs, jobs);
      return static_cast<Element*>(p);
    };
  };
  auto cancel = [&](std::vector<std::string> jobs, std::vector<std::string> users) {
    return [=] {
      auto* p = new ZqCancelParms;
      setList(p->jobs, jobs);
      setList(p->users, users);
      return static_cast<Element*>(p);
    };
  };
  auto move = [&](std::string job) {
    return [=] {
      auto* p = new ZqMoveJobParms;
      p->jobId = job.c_str();
      p->targetCluster = "c2";
      return static_cast<Element*>(p);
    };
  };
  auto plain = [] { return static_cast<Element*>(new CmdParms); };
  const std::vector<Case> cases = {
      {"hold of an unknown type", "", 40, hold(9, {id}), -9, "Unknown hold command type"},
      {"hold naming nothing", "", 40, hold(0, {}), -1, "Unknown hold command type"},
      {"system hold by a user", "", 40, hold(1, {id}), -1,
       "User " + me() + " cannot place steps in system hold"},
      {"release of a step on no hold", "", 40, hold(2, {id}), 0, "Step " + id + ".0 not on hold"},
      {"move-hold release claimed by a user", "nobody", 40, hold(3, {id}, 2), -1,
       "User nobody cannot release steps from the move hold"},
      {"hold of an unknown job", "", 40, hold(0, {host + ".999"}), 0,
       "Job " + host + ".999 does not exist"},
      {"remove naming nothing", "", 39, cancel({}, {}), -1, "Unknown remove command type."},
      {"remove of a user's jobs that owns none", "", 39, cancel({}, {"bin"}), 0, ""},
      {"remove by another user", "nobody", 39, cancel({id}, {}), -1,
       "User nobody cannot remove step " + id + ".0"},
      {"move by a user", "", 143, move(id), -1, "Zorqen administrator must issue MoveJob command"},
      {"move of an unknown job", "daemon", 143, move(host + ".999"), -2,
       "Job " + host + ".999 does not exist."},
      {"run-scheduler by a user", "", 134, plain, -7,
       me() + " has no permissions to issue RunScheduler command"},
      {"run-scheduler by an administrator", "daemon", 134, plain, 0,
       "Posting event to do negotiation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Element* request = c.request();
    EXPECT_EQ(as(c.user, c.number, request), c.answer);
    Element::free_elem(request);
    if (!c.logged.empty()) {
      EXPECT_TRUE(negotiatorLogged(c.logged));
    }
  }
  // None of them changed the job.
  EXPECT_TRUE(scheddStep(id + ".0", [](const Held* x) { return x && x->state == Step::IDLE && !x->flags; }));

  // A move by an administrator marks the job moving and hands it to its job queue daemon.
  Element* m = move(id)();
  EXPECT_EQ(as("daemon", 143, m), 0);
  EXPECT_TRUE(negotiatorLogged("User daemon requested to move job " + id + " to cluster c2"));
  // A second move finds it moving already: refused with its reason, nothing sent again.
  EXPECT_EQ(as("daemon", 143, m), -3);
  EXPECT_TRUE(negotiatorLogged("2512-388 Cannot move job " + id));
  Element::free_elem(m);

  // With a cycle timer the administrator's request to run the scheduler is refused.
  reconfigure("daemon", 60);
  Element* p = plain();
  EXPECT_EQ(as("daemon", 134, p), -4);
  EXPECT_TRUE(negotiatorLogged("Negotiator interval must be zero to issue RunScheduler command"));
  Element::free_elem(p);
}

TEST_F(HoldCancel, TheToolsCommandLines) {
  const std::string jcf = cluster.writeFile("x.cmd", "# @ executable = " + exe + "\n# @ class = batch\n# @ queue\n");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"zqcancel", {}, 1, "zqcancel: Usage: zqcancel { -? | -H | -v | -f <hostlist>"},
      {"zqcancel", {"-?"}, 0, "zqcancel: Usage: zqcancel"},
      {"zqcancel", {"-H"}, 0, " -f hostlist\n\n     Forces all jobs"},
      {"zqcancel", {"-u", "alice", "-q", "12"}, 1,
       "zqcancel: 2512-019 Job ids must not be specified when host or user names are also "
       "specified.\n"},
      {"zqcancel", {"-o", "x", "12"}, 1, "zqcancel: Usage: zqcancel"},
      {"zqcancel", {"-X", "all", "12"}, 1,
       "zqcancel: The reserved word \"all\" is not a valid value for -X for this command.\n"},
      {"zqcancel", {"-X"}, 1, "zqcancel: 2512-284 The cluster must be provided for -X"},
      {"zqcancel", {"-X", "c2", "-u", "alice"}, 1,
       "zqcancel: The hostlist must be specified when the cluster name and the userlist are "
       "specified.\n"},
      {"zqcancel", {"-f", "node1"}, 1,
       "zqcancel -f: 2512-025 Only the Zorqen administrator is permitted to issue this command.\n"},
      {"zqcancel", {"x.y.z.w"}, 1, "2512-232 The format of character string specified"},
      {"zqcancel", {"-q", "caf\xc3\xa9"}, 1, "zqcancel: 2512-297 The arguments of this command"},
      {"zqhold", {"-v", "-?"}, 0, "zqhold"},
      {"zqhold", {"-s", "12"}, 1,
       "zqhold: 2512-229 Only a Zorqen administrator is permitted to use the -s option of this "
       "command.\n"},
      {"zqhold", {"-H"}, 0, " -r   Releases job(s) from hold."},
      {"zqhold", {"-h", "node1", "-q", "12"}, 1, "zqhold: 2512-019"},
      // Another cluster's job is not submitted here (nor anywhere): outside a multicluster
      // there is none.
      {"zqsubmit", {"-X", "c2", jcf}, 1,
       "zqsubmit: No multicluster environment found.\nzqsubmit: 2512-051 This job has not been "
       "submitted to Zorqen.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.args.empty() ? "" : " " + c.args[0]));
    ToolRun r = tool(c.program, c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
  // The tools' requests that the central manager refuses or never gets.
  const std::string id = submitJob(1);
  ASSERT_FALSE(id.empty());
  ToolRun refused = tool("zqcancel", {"-q", host + ".1", id});
  EXPECT_EQ(refused.status, 0) << "an unknown job beside a known one: " << refused.out;
  for (auto* d : {&schedd, &negotiator}) {
    (*d)->signal(SIGTERM);
    EXPECT_NE((*d)->waitExit(30), -1);
  }
  ToolRun gone = tool("zqhold", {id});
  EXPECT_EQ(gone.status, 1) << gone.out;
  EXPECT_NE(gone.out.find("zqhold: 2512-231 Hold command has not been sent to the central "
                          "manager.\n"),
            std::string::npos)
      << gone.out;
}

// An administrator's zqhold -s puts the step on system hold (not user hold); a request that
// the central manager refuses, or that cannot be sent at all, says that it has not been sent
// and ends with status 1.
TEST_F(HoldCancel, AnAdministratorsSystemHoldAndTheToolsRefusedOrUnsentRequests) {
  reconfigure("daemon " + me(), 0);
  const std::string id = submitJob(1);
  ASSERT_FALSE(id.empty());
  const std::string s0 = id + ".0";
  ToolRun sys = tool("zqhold", {"-s", id});
  EXPECT_EQ(sys.status, 0) << sys.out;
  EXPECT_TRUE(scheddStep(s0, [](const Held* h) {
    return h && (h->flags & Step::SYSTEM_HOLD) && !(h->flags & Step::USER_HOLD);
  }));
  EXPECT_EQ(tool("zqhold", {"-q", "-r", id}).status, 0);
  EXPECT_TRUE(scheddStep(s0, notHeld));
  reconfigure("daemon", 0);

  // The tools run as a user who owns nothing here: the negotiator refuses them.
  const struct {
    const char* program;
    std::string notSent;
  } tools[] = {
      {"zqcancel", "2512-283 Cancel command has not been sent to the central manager.\n"},
      {"zqhold", "2512-231 Hold command has not been sent to the central manager.\n"},
  };
  for (const auto& t : tools) {
    SCOPED_TRACE(t.program);
    ToolRun refused = toolAs("nobody", t.program, {id});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("You are not authorized to issue this command."), std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find(t.notSent), std::string::npos) << refused.out;
  }
  EXPECT_TRUE(scheddStep(s0, notHeld)) << "nothing changed";
  // A job the negotiator does not know: it answers remove, hold and favor before it looks
  // (0), so the tools can only say the request was sent.
  for (const auto& [program, sent] : std::vector<std::pair<std::string, std::string>>{
           {"zqcancel", "zqcancel: Cancel command has been sent to the central manager.\n"},
           {"zqhold", "zqhold: Hold command has been sent to the central manager.\n"}}) {
    ToolRun unknown = tool(program, {host + ".999"});
    EXPECT_EQ(unknown.status, 0) << program << ": " << unknown.out;
    EXPECT_EQ(unknown.out, sent);
  }
  // With the central manager gone nothing is sent either.
  for (auto* d : {&schedd, &negotiator}) {
    (*d)->signal(SIGTERM);
    EXPECT_NE((*d)->waitExit(30), -1);
  }
  for (const auto& t : tools) {
    SCOPED_TRACE(t.program);
    ToolRun gone = tool(t.program, {id});
    EXPECT_EQ(gone.status, 1) << gone.out;
    EXPECT_NE(gone.out.find(t.notSent), std::string::npos) << gone.out;
  }
}

// The user's limits from its stanza: with maxqueued 1 a second job waits held back (Not
// Queued); holding and releasing it keeps it back while the first is queued; removing the
// first admits it.
TEST_F(HoldCancel, AUsersQueueLimitHoldsStepsBackUntilAQueuedOneIsRemoved) {
  cluster.writeFile("Zorq_admin",
                    "default: type = user\ndefault: type = group\ndefault: type = class\n"
                    "batch: type = class\n" + me() + ": type = user\n\tmaxqueued = 1\n");
  reconfigure("daemon", 0);
  const std::string a = submitJob(1), b = submitJob(1);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_TRUE(negotiatorLogged("Step " + a + ".0 enqueued globalwait IDLE"));
  EXPECT_TRUE(negotiatorLogged("Step " + b + ".0 enqueued NOTQUEUED"));

  EXPECT_EQ(tool("zqhold", {"-q", b}).status, 0);
  EXPECT_TRUE(scheddStep(b + ".0", userHeld));
  EXPECT_EQ(tool("zqhold", {"-q", "-r", b}).status, 0);
  EXPECT_TRUE(scheddStep(b + ".0", notHeld));
  // Released while the first is queued: held back again, once.
  EXPECT_TRUE(negotiatorLogged("Step " + b + ".0 enqueued NOTQUEUED", 2));
  EXPECT_EQ(count(negotiator->output(), "Step " + b + ".0 enqueued globalwait IDLE"), 0u);

  EXPECT_EQ(tool("zqcancel", {"-q", a}).status, 0);
  EXPECT_TRUE(negotiatorLogged("Adding maxqueued step " + b + ".0 to system queues"));
  EXPECT_TRUE(negotiatorLogged("Step " + b + ".0 enqueued globalwait IDLE"));
}

// zqsubmit -s stays until every step of its job has ended for good: the job queue daemon runs
// the notification program (found in BIN) as the job's owner for each removed step, and the
// tool counts its proven notices and ends with status 0.
TEST_F(HoldCancel, SubmitWithSWaitsForANoticeFromEachStep) {
  const char* bin = getenv("ZQ_TEST_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string conf =
      cluster.writeConfig(settings + "BIN = " + std::string(bin) + "/helpers\n", "Zorq_config.s");
  std::string text;
  for (int i = 0; i < 2; ++i) text += "# @ executable = " + exe + "\n# @ class = batch\n# @ queue\n";
  DaemonProcess submit("commands/zqsubmit", conf, {"-s", cluster.writeFile("wait.cmd", text)},
                       cluster.dir() + "/submit-s.out");
  ASSERT_TRUE(submit.start());
  ASSERT_TRUE(submit.waitOutput("job steps has been submitted", 30)) << submit.output();
  const std::string out = submit.output();
  const size_t at = out.find("The job \"");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string id = out.substr(at + 9, out.find('"', at + 9) - at - 9);
  ASSERT_TRUE(negotiatorLogged("Step " + id + ".1 added to global_steppath."));
  EXPECT_TRUE(submit.running()) << "no step has ended yet: " << submit.output();

  EXPECT_EQ(tool("zqcancel", {"-q", id}).status, 0);
  const int st = submit.waitExit(40);
  ASSERT_NE(st, -1) << "zqsubmit -s still waits: " << submit.output() << schedd->output();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << ": " << submit.output();
}

}  // namespace
