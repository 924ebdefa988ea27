// The modify command (35) on an in-process negotiator: who may change what in which state,
// what each kind checks of its value, what an accepted change does to the negotiator's step
// and what reaches the fake job queue daemon; a refusal leaves the step, its queues and the
// daemon's job (nothing sent) as they were.
#include "cm/trans/ModifyJob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/ResourceAllocation.h"
#include "zqapi/util/Crontab.h"
#include "zqapi/util/RecurringSchedule.h"
#include "cm/trans/StepOrders.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/ParmRecord.h"
#include "lib/model/Node.h"
#include "lib/model/Task.h"
#include "lib/model/ZqCluster.h"
#include "tests/cm/CommandFixture.h"
#include "tests/cm/ModelFixture.h"

namespace {

using zqtest::CommandFixture;
using zqtest::Order;
using K = ModifyJobInboundTransaction;

// The answer stays NO_REPLY when the stream ends without one, and the lists are filled only after
// an answer of -1. textsSent tells a reply without the texts array from one whose array is empty,
// which is how replies to older tools are told apart.
struct Reply {
  int answer = CommandFixture::NO_REPLY;
  std::vector<int> codes;
  std::vector<std::string> entries, texts;
  bool textsSent = false;
};

// What a step holds that a change may touch, as one comparable text.
std::string snapshot(cmStep* s) {
  // Equal texts before and after a refusal show that nothing listed here was touched. A field that
  // a new kind of change can alter has to be added, or a half-done change would go unnoticed. Of
  // the user list only the length is recorded, and of the class only its name, not the class
  // record the step points to.
  StepVars& v = s->stepVars();
  std::string out = std::string(v.className.data()) + "|" + v.account.data() + "|" + std::to_string(s->preemptable) +
                    "|" + std::to_string(s->queueSysPrio) + "|" + std::to_string(s->flags) + "|" +
                    std::to_string(v.flags) + "|" + std::to_string(v.wallClock()->hard) + "|" +
                    std::to_string(v.wallClock()->soft) + "|" + std::to_string(v.grallix.view().gxSize) + "|" + v.grallix.view().gxShape.data() +
                    "|" + std::to_string(v.grallix.view().gxConnection) + "|" + v.grallix.view().gxPartition.data() + "|" +
                    std::to_string(v.grallix.view().gxPartitionType) + "|" + v.grallix.view().gxRequirements.data() + "|" +
                    std::to_string(v.grallix.view().gxUserList.size()) + "|" + v.rare.view().clusterOption.data();
  // The requests of the nodes and of their tasks are both walked, because a resource change can
  // fail at a later node after an earlier one has passed.
  UiLink<Node>* nl = nullptr;
  for (Node* n = s->getFirstNode(nl); n; n = s->getNextNode(nl)) {
    out += "|node:";
    ContextList<ZqResourceReq>::cursor_t c = nullptr;
    while (ZqResourceReq* q = n->resourceReqs.list.next(c)) out += std::string(q->name.data()) + "=" + std::to_string(q->amount) + ",";
    ContextList<Task>::cursor_t tc = nullptr;
    while (Task* t = n->tasks.list.next(tc)) {
      out += "|task:";
      ContextList<ZqResourceReq>::cursor_t rc = nullptr;
      while (ZqResourceReq* q = t->resourceReqs.list.next(rc))
        out += std::string(q->name.data()) + "=" + std::to_string(q->amount) + ",";
    }
  }
  return out;
}

// Gives the requests as name=amount, each followed by a blank, so a single request reads
// "ConsumableMemory=256 " and a task without requests gives an empty text.
std::string taskReqs(Task* t) {
  std::string out;
  ContextList<ZqResourceReq>::cursor_t c = nullptr;
  while (ZqResourceReq* q = t->resourceReqs.list.next(c)) out += std::string(q->name.data()) + "=" + std::to_string(q->amount) + " ";
  return out;
}

class ModifyJob : public CommandFixture {
 protected:
  // Classes: "small" bounds what a task and a node may ask for; "bobonly" takes bob alone,
  // "crewonly" the group crew alone, "closed" neither alice nor the group staff.
  static void SetUpTestSuite() {
    register_parameter_records();
    // The fake daemon has to exist before the negotiator is started, since its port is part of
    // what the negotiator is started with.
    orders = new zqtest::FakeDaemon;
    startSuiteDaemon(
        "default: type = class\n\tmaxjobs = 100\n"
        "small: type = class\n\tpriority = 5\n\tmax_resources = ConsumableCpus(4) licence(2)\n"
        "\tmax_node_resources = scratch(10)\n"
        "big: type = class\n\tpriority = 40\n"
        "bobonly: type = class\n\tinclude_users = bob\n"
        "crewonly: type = class\n\tinclude_groups = crew\n"
        "closed: type = class\n\tinclude_users = bob\n\tinclude_groups = crew\n"
        "wide: type = class\n\tallow_scale_across_jobs = true\n"
        "west: type = cluster\n\tallow_scale_across_jobs = true\n"
        "default: type = user\n\tmaxjobs = 100\n"
        "default: type = group\n\tmaxjobs = 100\n"
        "default: type = machine\n"
        "localhost: type = machine\n",
        "ZORQ_ADMIN = opadmin\nFLOATING_RESOURCES = floatlic(3)\n", orders->port(), "test_cm_modify");
  }
  void TearDown() override {
    // The daemon serves the whole suite, so what a test set on it is undone here. Placements go
    // before reservations, because each allocation was built from a reservation.
    daemon->api_scheduler = 0;
    dropPlacements();
    dropReservations();
    CommandFixture::TearDown();
  }

  // A reservation of the named machines on the negotiator's reservation path; setup begins
  // lead seconds before start. With a recurrence, a daily series whose occurrence 0 (its
  // current one) is the first at or after start.
  cmReservation* reservation(const char* id, int64_t start, std::vector<std::string> names, int64_t lead = 0,
                             const char* recurrence = nullptr, int state = RESERVATION_WAITING) {
    auto* r = new cmReservation;
    r->get_ref("test");
    r->id = id;
    r->owner = "alice";
    r->startTime = start;
    r->duration = 3600;
    r->setup_lead = lead;
    r->state = state;
    for (const std::string& n : names) r->machines.insert(string(n.c_str()));
    if (recurrence) {
      // The recurrence builds the schedule that the occurrence below takes its start from, so it
      // has to be set first. With "0 9 * * *" occurrence 0 falls on the first nine o'clock at or
      // after start.
      EXPECT_EQ(r->setRecurrence(recurrence, start), ZQ_CRONTAB_OK);
      // The series carries its current occurrence as a reservation of its own, with the series' id
      // and ".0" behind it and the same setup lead.
      auto* current = new cmReservation;
      current->id = (std::string(id) + ".0").c_str();
      current->occurrenceId = 0;
      current->isOccurrence = 1;
      current->startTime = r->schedule->timeAtIndex(0);
      current->setup_lead = lead;
      r->setFirstOccurrence(current);
    }
    string key = r->id;
    // The path is keyed by id, so two reservations of the same id cannot be told apart by it. A
    // test that uses an id again drops the earlier reservation first.
    EXPECT_EQ(daemon->global_reservation_path.enqueue(r, &key), 1);
    reservations_.push_back(r);
    return r;
  }
  // Places r's occurrence starting at t on the time line, on the machines given.
  void place(cmReservation* r, int64_t t, const std::vector<cmMachine*>& on) {
    auto* a = new ReservationAllocation(r, on, r->setup_lead);
    // The start is set after construction, so an occurrence other than the series' current one can
    // be placed. An empty list of machines is a placement too: one that occupies none.
    a->start_time = t;
    // The allocation is entered twice: the daemon's time line is what the command looks at, and
    // placed_ is what the fixture takes it away by.
    daemon->resource_allocation_list.push_back(a);
    placed_.push_back(a);
  }
  void dropPlacements() {
    for (ReservationAllocation* a : placed_) {
      auto& all = daemon->resource_allocation_list;
      // The daemon's list lets go of the pointer before the allocation is deleted, so the time
      // line does not keep a dangling entry.
      all.erase(std::remove(all.begin(), all.end(), static_cast<ResourceAllocation*>(a)), all.end());
      delete a;
    }
    placed_.clear();
  }
  void dropReservations() {
    for (cmReservation* r : reservations_) {
      string key = r->id;
      // The reservation leaves the path under the key it was entered with, before the fixture's
      // own reference is given up.
      daemon->global_reservation_path.dequeue(&key);
      r->rel_ref("test");
    }
    reservations_.clear();
  }
  std::vector<cmReservation*> reservations_;
  std::vector<ReservationAllocation*> placed_;

  // The request as the library sends it; the reply as the tool reads it.
  Reply modify(int kind, Element* value, const std::string& stepId, const std::string& user,
               int version = ZqStream::CURRENT_VERSION, const char* claimed = nullptr) {
    ZqModifyParms p;
    // The name inside the request is only a claim. It equals the proven user unless a test passes
    // claimed, and then the two must be kept apart by the command.
    p.userName = claimed ? claimed : user.c_str();
    p.steps.insert(stepId.c_str());
    p.addChange(kind, value);
    std::vector<char> in = zqtest::records([&](ZqStream& o) {
      Element* e = &p;
      Element::route_element(o, e);
    });
    ProvenIdentity id = zqtest::provenSender(local, 1000);
    // This is the identity the command has to go by; the user set here replaces whatever
    // provenSender filled in.
    id.user = user.c_str();
    std::vector<char> out = zqtest::runInbound<K>(35, in, id, local, version);
    Reply r;
    if (out.empty()) return r;
    ZqStream s(new MemoryConnection(out.data(), static_cast<unsigned>(out.size())));
    s.decode();
    // An answer that cannot be read counts as no reply, the same as an empty stream.
    if (!s.skiprecord() || !s.route(r.answer)) {
      r.answer = NO_REPLY;
      return r;
    }
    // Only -1 is followed by a second record with the arrays. After 0 there is nothing more to
    // read.
    if (r.answer != -1) return r;
    s.skiprecord();
    // Reads one array into a vector and frees the decoded element, since the vector has its
    // contents by then. It returns false when nothing could be decoded or the element is null, and
    // leaves the vector empty.
    auto array = [&](auto& into) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e) || e == nullptr) return false;
      e->to_vector(into);
      Element::free_elem(e);
      return true;
    };
    Vector<int> codes(0, 5);
    Vector<string> entries(0, 5), texts(0, 5);
    EXPECT_TRUE(array(codes));
    EXPECT_TRUE(array(entries));
    // The first two arrays are required of each refusal, while the texts depend on the version of
    // the tool, so their presence is recorded and not expected.
    r.textsSent = array(texts);
    for (int i = 0; i < codes.size(); ++i) r.codes.push_back(codes[i]);
    for (int i = 0; i < entries.size(); ++i) r.entries.push_back(entries[i].data());
    for (int i = 0; i < texts.size(); ++i) r.texts.push_back(texts[i].data());
    return r;
  }
  // A literal 0 as the value lands here, because an exact match on int wins over turning 0 into a
  // null pointer for the other overloads.
  Reply modify(int kind, int value, const std::string& id, const std::string& user) {
    return modify(kind, Element::allocate_int(value), id, user);
  }
  Reply modify(int kind, const char* value, const std::string& id, const std::string& user) {
    return modify(kind, Element::allocate_string(value), id, user);
  }

  cmStep* grallixStep(cmJob* j, const char* id, int state = Step::IDLE) {
    // The job type is set through the hook, as part of making the step, and the hook is cleared
    // again so that later steps are plain ones. A state other than idle needs a machine, and gets
    // the local one.
    prepare = [](cmStep* s) { s->jobType = Step::JOB_GRALLIX; };
    cmStep* s = step(j, id, state, state == Step::IDLE ? nullptr : local);
    prepare = nullptr;
    return s;
  }
  // Adds a node with the given number of ordinary tasks of one instance each. With master the
  // master task goes in first, so taskAt(n, 0) is the master and the ordinary tasks start at 1.
  static void addNode(cmStep* s, int tasks, bool master = false) {
    Node* n = new Node;
    if (master) {
      Task* m = new Task;
      m->type = Task::MASTER;
      m->instanceCount = 1;
      n->addTask(m);
    }
    for (int i = 0; i < tasks; ++i) {
      Task* t = new Task;
      t->instanceCount = 1;
      n->addTask(t);
    }
    s->addNode(n);
  }
  // Walks i nodes on from the first and gives null when the step has fewer. For i = 1 the loop
  // steps once and then stops on 0, at the second node.
  static Node* nodeAt(cmStep* s, int i) {
    UiLink<Node>* l = nullptr;
    Node* n = s->getFirstNode(l);
    while (n && i--) n = s->getNextNode(l);
    return n;
  }
  static Task* taskAt(Node* n, int i) {
    ContextList<Task>::cursor_t c = nullptr;
    Task* t = n->tasks.list.next(c);
    while (t && i--) t = n->tasks.list.next(c);
    return t;
  }
  // The orders of 35 (answered by nothing) the fake daemon took since the last clear.
  std::vector<Order> modifyOrders() {
    // Making or moving a step can send orders of other kinds, so only those numbered 35 are kept.
    std::vector<Order> out;
    for (const Order& o : deliveredOrders())
      if (o.number == 35) out.push_back(o);
    return out;
  }
  // An idle step belongs in the global waiting queue, and one in another state is looked for among
  // the running steps of the local machine. It is therefore no use for a step being removed.
  bool inQueueOf(cmStep* s) {
    return s->state == Step::IDLE ? queues().inGlobalWait(s) : queues().inRunning(local, s);
  }
};

// A value each kind accepts on an idle Grallix step without a partition.
Element* goodValue(int kind) {
  // Each value lies within the bounds of class small, such as 2 scratch of 10 and 1 licence of 2,
  // and differs from what a new step holds, because an accepted change must show in the snapshot.
  // The default serves the two kinds not named: the CPUs, where 2 is under the class's 4, and the
  // rotation.
  switch (kind) {
    case K::JOB_CLASS: return Element::allocate_string("big");
    case K::ACCOUNT_NO: return Element::allocate_string("acct9");
    case K::CONSUMABLE_MEMORY: return Element::allocate_int64(512);
    case K::GX_SHAPE: return Element::allocate_string("1x2x1");
    case K::GX_PARTITION: return Element::allocate_string("R00");
    case K::GX_REQUIREMENTS: return Element::allocate_string("(Memory > 1)");
    case K::RESOURCES: return Element::allocate_string("licence(1)");
    case K::NODE_RESOURCES: return Element::allocate_string("scratch(2)");
    case K::CLUSTER_OPTION: return Element::allocate_string("scale_across");
    case K::DSTG_RESOURCES: return Element::allocate_string("licence(1)");
    case K::GX_USER_LIST: return Element::allocate_string("alice bob");
    case K::WCLIMIT_ADD_MIN: return Element::allocate_int(10);
    case K::GX_SIZE: return Element::allocate_int(32);
    case K::GX_CONNECTION: return Element::allocate_int(1);
    case K::GX_PARTITION_TYPE: return Element::allocate_int(2);
    case K::PREEMPTABLE: return Element::allocate_int(0);
    case K::SYSPRIO: return Element::allocate_int(77);
    default: return Element::allocate_int(2);
  }
}

TEST_F(ModifyJob, EveryKindForEveryRequesterInEveryStateGetsItsAnswer) {
  enum { IDLE = Step::IDLE, RUNNING = Step::RUNNING, REMOVING = Step::REMOVE_PENDING };
  const int states[] = {IDLE, RUNNING, REMOVING};
  const char* users[] = {"alice", "bob", "opadmin"};
  int n = 0;
  // 19 kinds, 3 states and 3 users make 171 requests, each on a step of its own, so no case sees
  // what an earlier one changed.
  for (int kind = 1; kind <= 19; ++kind) {
    const bool adminOnly = kind == K::WCLIMIT_ADD_MIN || kind == K::PREEMPTABLE || kind == K::SYSPRIO;
    for (int state : states) {
      for (const char* user : users) {
        const std::string who = user;
        // The answer the command owes: 0, or the one code of the refusal (1: refused with
        // the step entry alone).
        int want = 0;
        // The first condition that holds decides, so the chain also fixes the order of the
        // command's checks: the user's right comes before the step's state. Bob changing the class
        // of a running step is owed -14 and not -12, and alice extending the limit of an idle one
        // -13 and not -16.
        if (kind == K::DSTG_RESOURCES)
          want = -28;  // only a data-staging step has the statement
        else if (who == "bob")
          want = adminOnly ? -13 : -14;
        else if (adminOnly && who != "opadmin")
          want = -13;
        else if (state == REMOVING)
          want = -20;
        else if (kind == K::WCLIMIT_ADD_MIN)
          want = state == RUNNING ? 0 : -16;
        else if (kind != K::PREEMPTABLE && kind != K::SYSPRIO && state != IDLE)
          want = -12;
        else if (kind == K::CLUSTER_OPTION)
          want = -30;  // this cluster is in no multicluster
        SCOPED_TRACE(std::string(K::keyword(kind)) + " by " + who + " in state " + std::to_string(state));
        // The number counts on over the loops, so the ids run from localhost.100 to localhost.270
        // without a repeat.
        const std::string jobId = "localhost." + std::to_string(100 + n);
        const std::string stepId = jobId + ".0";
        ++n;
        cmJob* j = job(jobId.c_str(), "alice");
        // A step being removed is made idle first and then moved to that state.
        cmStep* s = grallixStep(j, stepId.c_str(), state == REMOVING ? IDLE : state);
        if (state == REMOVING) moveTo(s, Step::REMOVE_PENDING);
        // Finite limits are needed for the extension to have something to add to; with none it
        // would be accepted without changing the step.
        s->stepVars().wallClock()->hard = 3600;
        s->stepVars().wallClock()->soft = 1800;
        // Cleared after the step is in place, so the orders looked at below come from the request
        // alone.
        clearOrders();
        const std::string before = snapshot(s);
        // For a step being removed the value is only a filler, since the check at the end leaves
        // that state out.
        const bool queued = state == REMOVING || inQueueOf(s);
        Reply r = modify(kind, goodValue(kind), stepId, who);
        const std::vector<Order> sent = modifyOrders();
        if (want == 0) {
          EXPECT_EQ(r.answer, 0);
          EXPECT_NE(snapshot(s), before) << "an accepted change is in the step";
          ASSERT_EQ(sent.size(), 1u);
          // A forwarded wall clock extension carries flags above the kind, so they are masked off
          // before the comparison.
          EXPECT_EQ(std::stoi(sent[0].fields[0]) & ZqModifyParms::KIND_MASK, kind);
          EXPECT_EQ(sent[0].fields[1], stepId);
        } else {
          EXPECT_EQ(r.answer, -1);
          EXPECT_EQ(r.codes, std::vector<int>{want});
          EXPECT_EQ(r.entries, std::vector<std::string>{stepId});
          EXPECT_EQ(snapshot(s), before);
          EXPECT_TRUE(sent.empty()) << "a refused change reached the job queue daemon";
        }
        // A change may take the step out of its queue and put it back in, and this catches one
        // that forgets the second half.
        if (state != REMOVING && queued) { EXPECT_TRUE(inQueueOf(s)) << "the step left its queue"; }
      }
    }
  }
}

TEST_F(ModifyJob, ARequestWithoutStepOrKindGetsWhatTheToolCanRead) {
  // An unknown step: -15 with its id.
  Reply r = modify(K::ACCOUNT_NO, "a", "localhost.9.9", "alice");
  EXPECT_EQ(r.answer, -1);
  EXPECT_EQ(r.codes, std::vector<int>{-15});
  EXPECT_EQ(r.entries, std::vector<std::string>{"localhost.9.9"});
  EXPECT_TRUE(r.textsSent);
  // Kinds outside the table are not answered at all: the tool sees the stream end.
  cmJob* j = job("localhost.10", "alice");
  step(j, "localhost.10.0");
  // The two numbers lie just below and just above the table's 1 to 19. The third is a valid kind
  // with one of the flags that only forwarded extensions carry, and a request may not bring that
  // along.
  for (int kind : {0, 20, int(K::ACCOUNT_NO) | ZqModifyParms::EXTEND_HARD_WALL}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(modify(kind, "a", "localhost.10.0", "alice").answer, NO_REPLY);
  }
}

TEST_F(ModifyJob, TheForwardedChangeIsWhatWasCheckedForTheProvenUser) {
  cmJob* j = job("localhost.11", "alice");
  cmStep* s = step(j, "localhost.11.0");
  clearOrders();
  // The request claims another user: the proven one is the one that acts and is forwarded.
  Reply r = modify(K::ACCOUNT_NO, Element::allocate_string("proj7"), "localhost.11.0", "alice",
                   ZqStream::CURRENT_VERSION, "opadmin");
  EXPECT_EQ(r.answer, 0);
  EXPECT_EQ(s->stepVars().account, "proj7");
  std::vector<Order> sent = modifyOrders();
  ASSERT_EQ(sent.size(), 1u);
  // The last field is the proven user alice, not the claimed opadmin, so the job queue daemon
  // judges the change by the same name as the negotiator did.
  EXPECT_EQ(sent[0].fields, (std::vector<std::string>{"5", "localhost.11.0", "1", "proj7", "alice"}));
  // A user who only claims to be the administrator may not extend a limit.
  s->stepVars().wallClock()->hard = 60;
  // The step is idle, which would give an administrator -16. The -13 shows that the right is
  // checked first, and against the proven name.
  EXPECT_EQ(modify(K::WCLIMIT_ADD_MIN, Element::allocate_int(5), "localhost.11.0", "alice",
                   ZqStream::CURRENT_VERSION, "opadmin")
                .codes,
            std::vector<int>{-13});
}

TEST_F(ModifyJob, AWallClockExtensionIsCappedAndTellsTheDaemonWhatChanged) {
  cmJob* j = job("localhost.12", "alice");
  cmStep* s = step(j, "localhost.12.0", Step::RUNNING, local);
  ZqLimit* w = s->stepVars().wallClock();
  // Limits are in seconds and the extension is in minutes: 10 minutes turn 600 and 300 into 1200
  // and 900. Of the forwarded flags 0x10000 tells of a changed hard limit, 0x100000 of a changed
  // soft one and 0x1000 of the external scheduler. An unlimited hard limit stays as it is, so only
  // the soft flag goes out; an expired soft limit stays too, leaving only the hard one.
  struct Case {
    const char* name;
    int64_t hard, soft;
    int minutes;
    int expired;
    int api;
    int answer;
    int64_t hardAfter, softAfter;
    int flags;  // of the forwarded kind; -1 nothing forwarded
  } cases[] = {
      {"both", 600, 300, 10, 0, 0, 0, 1200, 900, 0x110000},
      {"held at the largest int", INT_MAX - 600, 300, 60, 0, 0, 0, INT_MAX, 3900, 0x110000},
      {"the largest minutes", 600, 300, INT_MAX, 0, 0, 0, INT_MAX, INT_MAX, 0x110000},
      {"no limits: accepted, nothing forwarded", -1, -1, 10, 0, 0, 0, -1, -1, -1},
      {"unlimited", INT_MAX, 300, 10, 0, 0, 0, INT_MAX, 900, 0x100000},
      {"soft expired", 600, 300, 10, 1, 0, 0, 1200, 300, 0x10000},
      {"the external scheduler", 600, 300, 10, 0, 1, 0, 1200, 900, 0x111000},
      {"zero minutes", 600, 300, 0, 0, 0, -1, 600, 300, -1},
      {"negative minutes", 600, 300, -5, 0, 0, -1, 600, 300, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearOrders();
    // The limits are set anew in each round, since the round before has extended them. INT_MAX -
    // 600 plus 3600 seconds would pass the largest int and is held at INT_MAX.
    w->hard = c.hard;
    w->soft = c.soft;
    s->soft_limit_reached = c.expired;
    daemon->api_scheduler = c.api;
    const int64_t end = cmModel::now() + 100000;
    // The end lies far enough ahead for the step not to run out of time during the test. An
    // extension of 10 minutes has to move it by 600 seconds.
    s->hard_end_time = end;
    lock();
    // The queue is ordered by the hard end time, so the command cannot simply change that time in
    // a queued step; it has to keep the order right. The step is put in by hand because the
    // fixture does not do so.
    daemon->time_delay_queues.wallclock_hard_queue.enqueue(s);
    unlock();
    Reply r = modify(K::WCLIMIT_ADD_MIN, c.minutes, "localhost.12.0", "opadmin");
    EXPECT_EQ(r.answer, c.answer);
    if (c.answer) {
      // A bad number of minutes is refused with the step entry alone and without a code.
      EXPECT_TRUE(r.codes.empty());
      EXPECT_EQ(r.entries, std::vector<std::string>{"localhost.12.0"});
    }
    EXPECT_EQ(w->hard, c.hardAfter);
    EXPECT_EQ(w->soft, c.softAfter);
    // The hard queue's order follows the new end (the external scheduler's is left alone).
    if (c.minutes == 10 && c.flags > 0 && (c.flags & 0x10000)) { EXPECT_EQ(s->hard_end_time, end + 600); }
    lock();
    // Besides checking that the step is still queued, this empties the queue for the next round,
    // which enters the same step again.
    EXPECT_EQ(daemon->time_delay_queues.wallclock_hard_queue.dequeue(s), 1) << "the step left the hard queue";
    unlock();
    std::vector<Order> sent = modifyOrders();
    if (c.flags < 0) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      // 3 is the kind of the extension; with both limits changed the field reads 3 | 0x110000.
      EXPECT_EQ(std::stoi(sent[0].fields[0]), 3 | c.flags);
    }
  }
}

TEST_F(ModifyJob, AClassChangeChecksTheOwnerAndGroupAndMovesTheStep) {
  cmJob* j = job("localhost.13", "alice");
  cmStep* s = step(j, "localhost.13.0");
  // The entry names what stood in the way: the user for -17, the group for -18 and the step itself
  // for -33.
  struct Case {
    const char* cls;
    int code;
    const char* entry;
  } refusals[] = {
      {"bobonly", -17, "alice"},
      {"crewonly", -18, "staff"},
      {"closed", -17, "alice"},  // both refuse: the user's refusal is the one answered
      {"data_stage", -33, "localhost.13.0"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.cls);
    clearOrders();
    const std::string before = snapshot(s);
    Reply r = modify(K::JOB_CLASS, c.cls, "localhost.13.0", "alice");
    EXPECT_EQ(r.codes, std::vector<int>{c.code});
    EXPECT_EQ(r.entries, std::vector<std::string>{c.entry});
    EXPECT_EQ(snapshot(s), before);
    // The snapshot knows the class only by the name in the step's variables, so the record the
    // step is tied to is checked separately.
    EXPECT_EQ(std::string(s->class_rec->getName()), "small");
    EXPECT_TRUE(modifyOrders().empty());
  }
  // Kept so that the old class's waiting queue can still be looked at once the step points to the
  // new one.
  ClassRec* small = s->class_rec;
  EXPECT_EQ(s->classPrio, 5);
  EXPECT_EQ(modify(K::JOB_CLASS, "big", "localhost.13.0", "alice").answer, 0);
  EXPECT_EQ(std::string(s->class_rec->getName()), "big");
  // The step carries its own copy of the class priority, so a change of class has to bring it from
  // 5 to 40 along with the record.
  EXPECT_EQ(s->classPrio, 40);
  EXPECT_EQ(std::string(s->user_class_rec->class_rec->getName()), "big");
  EXPECT_TRUE(small->waiting_queue.find(s) == nullptr);
  // The find in the old queue comes back empty and holds no reference. This one succeeds, which is
  // why a single reference is given back below.
  EXPECT_TRUE(s->class_rec->waiting_queue.find(s) != nullptr);
  s->rel_ref("test");  // the finds' references
  EXPECT_TRUE(queues().inGlobalWait(s));
  // The step's place in the order depends on its class, so the change must also mark the ordered
  // steps to be built again.
  EXPECT_EQ(s->recreate_step_vector, 1);
  EXPECT_EQ(modifyOrders().size(), 1u);
}

// Gives n distinct names with a blank after each: for 3 it is "u0 u1 u2 ". It is used on both
// sides of the bound, with 1024 names accepted and 1025 refused.
std::string manyUsers(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "u" + std::to_string(i) + " ";
  return out;
}

TEST_F(ModifyJob, GrallixValuesAreCheckedBeforeTheRequestChanges) {
  cmJob* j = job("localhost.14", "alice");
  cmStep* s = grallixStep(j, "localhost.14.0");
  cmJob* plainJob = job("localhost.15", "alice");
  step(plainJob, "localhost.15.0");
  StepVars& v = s->stepVars();
  // Each value is allocated with the table and handed over by its one request, so a case cannot be
  // sent twice. An empty list of codes means a refusal with the step entry alone.
  struct Case {
    const char* name;
    int kind;
    Element* value;
    const char* partition;  // set before the request
    std::vector<int> codes;
  } cases[] = {
      {"size 0", K::GX_SIZE, Element::allocate_int(0), "", {-24}},
      {"connection 2", K::GX_CONNECTION, Element::allocate_int(2), "", {-25}},
      {"partition type -1", K::GX_PARTITION_TYPE, Element::allocate_int(-1), "", {-25}},
      {"partition type 5", K::GX_PARTITION_TYPE, Element::allocate_int(5), "", {-25}},
      {"shape with a zero", K::GX_SHAPE, Element::allocate_string("2x0x1"), "", {-22}},
      {"shape of two", K::GX_SHAPE, Element::allocate_string("2x2"), "", {-22}},
      {"empty partition", K::GX_PARTITION, Element::allocate_string(""), "", {-26}},
      {"rotate with a partition", K::GX_ROTATE, Element::allocate_int(1), "R01", {-27}},
      {"connection with a partition", K::GX_CONNECTION, Element::allocate_int(1), "R01", {-27}},
      {"empty requirements", K::GX_REQUIREMENTS, Element::allocate_string(""), "", {}},
      {"empty user list", K::GX_USER_LIST, Element::allocate_string(""), "", {}},
      // The job command file's bounds hold here too.
      {"size past 2^20", K::GX_SIZE, Element::allocate_int((1 << 20) + 1), "", {-24}},
      {"shape side of 256", K::GX_SHAPE, Element::allocate_string("1x256x1"), "", {-22}},
      {"requirements that do not read", K::GX_REQUIREMENTS, Element::allocate_string("(Memory >="), "", {-25}},
      {"a user name of 257 bytes", K::GX_USER_LIST, Element::allocate_string(std::string(257, 'u').c_str()), "", {-25}},
      {"1025 users", K::GX_USER_LIST, Element::allocate_string(manyUsers(1025).c_str()), "", {-25}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearOrders();
    // Set in each round, also to the empty name, so that R01 does not stay behind and cause a -27
    // in a case about something else.
    v.grallix.make().gxPartition = c.partition;
    const std::string before = snapshot(s);
    Reply r = modify(c.kind, c.value, "localhost.14.0", "alice");
    EXPECT_EQ(r.answer, -1);
    EXPECT_EQ(r.codes, c.codes);
    EXPECT_EQ(r.entries, std::vector<std::string>{"localhost.14.0"});
    EXPECT_EQ(snapshot(s), before);
    EXPECT_TRUE(modifyOrders().empty());
  }
  // The same kind on a step that is no Grallix step is refused for the step's type, although the
  // value 16 is a good one.
  EXPECT_EQ(modify(K::GX_SIZE, 16, "localhost.15.0", "alice").codes, std::vector<int>{-23});

  // A size replaces the partition named, and what went with it.
  v.grallix.make().gxPartition = "R01";
  v.grallix.make().gxConnection = 1;
  v.grallix.make().gxRequirements = "(x)";
  // The rotation flag is taken away here so that finding it set afterwards shows that the new size
  // put it back.
  v.flags &= ~StepVars::GX_ROTATE;
  v.grallix.make().gxShape = "1x1x1";
  EXPECT_EQ(modify(K::GX_SIZE, 64, "localhost.14.0", "alice").answer, 0);
  EXPECT_EQ(v.grallix.view().gxSize, 64);
  EXPECT_EQ(v.grallix.view().gxPartition, "");
  EXPECT_EQ(v.grallix.view().gxShape, "");
  EXPECT_EQ(v.grallix.view().gxConnection, 0);
  EXPECT_EQ(v.grallix.view().gxRequirements, "");
  // Rotation is allowed again, as on a step that never named a partition.
  EXPECT_NE(v.flags & StepVars::GX_ROTATE, 0);
  EXPECT_EQ(modify(K::GX_USER_LIST, "  carol  dave ", "localhost.14.0", "alice").answer, 0);
  // Sent between two requests for the short list. The last one must leave two names and not 1026,
  // which shows that a list replaces the one before it. Runs of blanks between and around names
  // make no empty entries.
  EXPECT_EQ(modify(K::GX_USER_LIST, manyUsers(1024).c_str(), "localhost.14.0", "alice").answer, 0);
  EXPECT_EQ(v.grallix.view().gxUserList.size(), 1024);
  EXPECT_EQ(modify(K::GX_USER_LIST, "  carol  dave ", "localhost.14.0", "alice").answer, 0);
  ASSERT_EQ(v.grallix.view().gxUserList.size(), 2);
  EXPECT_EQ(v.grallix.view().gxUserList[0], "carol");
  EXPECT_EQ(v.grallix.view().gxUserList[1], "dave");
}

TEST_F(ModifyJob, AConsumableNamedByANodeStatementIsRefusedBeforeAnyTaskChanges) {
  cmJob* j = job("localhost.16", "alice");
  // The hook adds a second node with two tasks to the one the fixture gives the step, so the
  // conflict can sit on the node that is reached last.
  prepare = [](cmStep* s) { addNode(s, 2); };
  cmStep* s = step(j, "localhost.16.0");
  prepare = nullptr;
  // The second node names the resource for itself.
  nodeAt(s, 1)->resourceReqs.add("ConsumableCpus", 2);
  // Three CPUs are within the class's bound of 4, so the node's own statement is the only reason
  // left for the refusal.
  const std::string before = snapshot(s);
  Reply r = modify(K::CONSUMABLE_CPUS, 3, "localhost.16.0", "alice");
  EXPECT_EQ(r.codes, std::vector<int>{-28});
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_NE(r.texts[0].find("2512-590"), std::string::npos) << r.texts[0];
  EXPECT_NE(r.texts[0].find("ConsumableCpus"), std::string::npos);
  // The first node has no conflict. If tasks were changed while the nodes are still being checked,
  // its task would already hold the new amount when the second node refuses.
  EXPECT_EQ(snapshot(s), before) << "the first node's task was changed";
  // A negative amount is no amount.
  nodeAt(s, 1)->resourceReqs.clearList();
  EXPECT_EQ(modify(K::CONSUMABLE_MEMORY, Element::allocate_int64(-1), "localhost.16.0", "alice").codes,
            std::vector<int>{-28});
  // A version-149 tool reads the refusal without the texts.
  Reply old = modify(K::CONSUMABLE_MEMORY, Element::allocate_int64(-1), "localhost.16.0", "alice", 149);
  // The code is the same as for a current tool; only the third array is left out, because a tool
  // of that version would not read it.
  EXPECT_EQ(old.codes, std::vector<int>{-28});
  EXPECT_FALSE(old.textsSent);
}

TEST_F(ModifyJob, AParallelStepsMasterTaskGetsNoPerTaskRequest) {
  cmJob* j = job("localhost.17", "alice");
  prepare = [](cmStep* s) {
    s->jobType = Step::JOB_PARALLEL;
    // The fixture's own node is removed first, so node 0 is the one added here: the master task at
    // 0 and two ordinary tasks at 1 and 2.
    s->nodeList().clearList();
    addNode(s, 2, true);
  };
  cmStep* s = step(j, "localhost.17.0");
  prepare = nullptr;
  Node* n = nodeAt(s, 0);
  // One ordinary task already asks for memory and the other does not, so the request has to
  // replace the amount in one and add it in the other.
  taskAt(n, 1)->resourceReqs.add("ConsumableMemory", 8);
  EXPECT_EQ(modify(K::CONSUMABLE_MEMORY, Element::allocate_int64(256), "localhost.17.0", "alice").answer, 0);
  EXPECT_EQ(taskReqs(taskAt(n, 0)), "");
  EXPECT_EQ(taskReqs(taskAt(n, 1)), "ConsumableMemory=256 ");
  EXPECT_EQ(taskReqs(taskAt(n, 2)), "ConsumableMemory=256 ");
  // An empty statement takes every task request away, the master task's left as it was.
  taskAt(n, 0)->resourceReqs.add("licence", 1);
  EXPECT_EQ(modify(K::RESOURCES, "", "localhost.17.0", "alice").answer, 0);
  EXPECT_EQ(taskReqs(taskAt(n, 0)), "licence=1 ");
  EXPECT_EQ(taskReqs(taskAt(n, 1)), "");
  EXPECT_EQ(taskReqs(taskAt(n, 2)), "");
}

TEST_F(ModifyJob, ResourceStatementsAreCheckedWholeAgainstTheOtherStatementAndTheClass) {
  cmJob* j = job("localhost.18", "alice");
  prepare = [](cmStep* s) { addNode(s, 1); };
  cmStep* s = step(j, "localhost.18.0");
  prepare = nullptr;
  cmJob* dj = job("localhost.19", "alice");
  prepare = [](cmStep* s) { s->stepVars().flags |= StepVars::DSTG_IN; };
  step(dj, "localhost.19.0");
  prepare = nullptr;
  // The task of the first node asks for memo and the second node for tape, so a statement on
  // either level can collide with one on the other.
  taskAt(nodeAt(s, 0), 0)->resourceReqs.add("memo", 1);
  nodeAt(s, 1)->resourceReqs.add("tape", 1);
  // The refusals come first and the accepted statements last, because an accepted one replaces the
  // requests that the refusals depend on. The bounds of class small are met from both sides:
  // licence 2 passes and 3 does not, scratch 10 passes and 11 does not.
  struct Case {
    const char* name;
    int kind;
    const char* value;
    const char* step;
    const char* text;  // in the refusal's text; null: accepted
  } cases[] = {
      {"a floating resource per node", K::NODE_RESOURCES, "floatlic(1)", "localhost.18.0", "2512-589"},
      {"per node what a task asks", K::NODE_RESOURCES, "memo(1)", "localhost.18.0", "2512-590"},
      {"per task what the second node asks", K::RESOURCES, "licence(1) tape(1)", "localhost.18.0", "2512-590"},
      {"above the class's task bound", K::RESOURCES, "licence(3)", "localhost.18.0", "2512-596"},
      {"above the class's node bound", K::NODE_RESOURCES, "scratch(11)", "localhost.18.0", "2512-596"},
      {"not a statement", K::RESOURCES, "licence(", "localhost.18.0", "2512-355"},
      {"a bad name", K::RESOURCES, "9lives(1)", "localhost.18.0", "not a valid consumable resource name"},
      {"resources of a data-staging step", K::RESOURCES, "licence(1)", "localhost.19.0", "2512-213"},
      {"dstg_resources of another step", K::DSTG_RESOURCES, "licence(1)", "localhost.18.0", "2513-214"},
      {"at the task bound", K::RESOURCES, "licence(2) ConsumableCpus(4)", "localhost.18.0", nullptr},
      {"at the node bound", K::NODE_RESOURCES, "scratch(10)", "localhost.18.0", nullptr},
      {"a data-staging step's own", K::DSTG_RESOURCES, "licence(1)", "localhost.19.0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearOrders();
    // The snapshot is of the first step in each round, also where the request goes to the
    // data-staging step.
    const std::string before = snapshot(s);
    Reply r = modify(c.kind, c.value, c.step, "alice");
    if (c.text == nullptr) {
      EXPECT_EQ(r.answer, 0);
      EXPECT_EQ(modifyOrders().size(), 1u);
      continue;
    }
    EXPECT_EQ(r.codes, std::vector<int>{-28});
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_NE(r.texts[0].find(c.text), std::string::npos) << r.texts[0];
    // The text comes without a line end, as the tool is to add its own.
    EXPECT_EQ(r.texts[0].back() == '\n', false);
    EXPECT_EQ(snapshot(s), before);
    EXPECT_TRUE(modifyOrders().empty());
  }
  // A resource named twice is taken once, with its first amount; every node gets the statement.
  EXPECT_EQ(modify(K::NODE_RESOURCES, "scratch(3) scratch(9)", "localhost.18.0", "alice").answer, 0);
  // Of the two amounts 3 and 9 the first one counts; they are neither added nor replaced by the
  // later one.
  EXPECT_EQ(nodeAt(s, 0)->resourceReqs.getResourceReq("scratch")->amount, 3u);
  EXPECT_EQ(nodeAt(s, 1)->resourceReqs.getResourceReq("scratch")->amount, 3u);
  // The statement replaces the node's whole list of requests, so the tape entered by hand at the
  // start is gone.
  EXPECT_EQ(nodeAt(s, 1)->resourceReqs.getResourceReq("tape"), nullptr);
}

TEST_F(ModifyJob, TheClusterOptionIsChangedOnlyToWhatThisClusterSupports) {
  cmJob* j = job("localhost.20", "alice");
  cmStep* s = step(j, "localhost.20.0");
  // A value that equals the present one in any case of letters is answered with 0, but nothing is
  // forwarded, since there is no change to tell the daemon of.
  struct Case {
    const char* value;
    int answer;
    const char* text;
  } cases[] = {
      {"none", 0, nullptr},  // the same as now: nothing to do
      {"NONE", 0, nullptr},
      {"scale_across", -1, "2512-098"},
      {"local", -1, "2512-577 local is not a valid value for the keyword CLUSTER_OPTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    clearOrders();
    const std::string before = snapshot(s);
    Reply r = modify(K::CLUSTER_OPTION, c.value, "localhost.20.0", "alice");
    EXPECT_EQ(r.answer, c.answer);
    if (c.text) {
      EXPECT_EQ(r.codes, std::vector<int>{-30});
      ASSERT_EQ(r.texts.size(), 1u);
      EXPECT_NE(r.texts[0].find(c.text), std::string::npos) << r.texts[0];
    }
    EXPECT_EQ(snapshot(s), before);
    EXPECT_TRUE(modifyOrders().empty());
  }
  // A step that is scale-across already: the option named again in other letters changes nothing.
  s->stepVars().rare.make().clusterOption = "scale_across";
  // Option and flag are two records of the same thing and are set together, as an accepted change
  // would leave them.
  s->stepVars().flags |= StepVars::SCALE_ACROSS;
  clearOrders();
  EXPECT_EQ(modify(K::CLUSTER_OPTION, "SCALE_ACROSS", "localhost.20.0", "alice").answer, 0);
  EXPECT_TRUE(modifyOrders().empty());
}

// In a multicluster, a step goes scale-across only when nothing it carries ties it to this
// cluster's machines or to its checkpoint here.
TEST_F(ModifyJob, AStepTiedToThisClusterCannotGoScaleAcross) {
  // The suite's administration file defines a cluster west that allows scale-across jobs. Taking
  // its name puts the negotiator into a multicluster without another start, and the name is put
  // back at the end because the daemon is shared by the suite.
  auto& cluster = const_cast<ZqCluster&>(daemon->cluster());
  const string was = cluster.cluster_name;
  cluster.cluster_name = "west";
  struct Case {
    const char* name;
    std::function<void(cmStep*)> tie;
    const char* text;  // null: accepted
  } cases[] = {
      {"a class that does not allow it", [](cmStep* s) { s->stepVars().className = "big"; }, "2512-097"},
      {"a host file", [](cmStep* s) { s->hostList.insert("localhost"); }, "\"hostfile\" is specified"},
      {"a restart on the same nodes, named before its host file",
       [](cmStep* s) {
         // Both conditions hold for this step, and the text must name the restart. That fixes the
         // order in which the two are checked.
         s->stepVars().flags |= StepVars::RESTART_ON_SAME_NODES;
         s->hostList.insert("localhost");
       },
       "\"restart_on_same_nodes=yes\" is specified"},
      {"a restart from its checkpoint", [](cmStep* s) { s->stepVars().flags |= StepVars::RESTART_FROM_CKPT; },
       "\"restart_from_ckpt=yes\" is specified"},
      {"nothing that ties it", [](cmStep*) {}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "localhost." + std::to_string(40 + n++);
    cmStep* s = step(job(id.c_str(), "alice"), (id + ".0").c_str());
    // The class is set to one that allows scale-across jobs before the tie is applied, so the
    // first case can still put big in its place, and in the others the class is not the reason.
    s->stepVars().className = "wide";
    c.tie(s);
    clearOrders();
    const std::string before = snapshot(s);
    Reply r = modify(K::CLUSTER_OPTION, "scale_across", id + ".0", "alice");
    if (c.text == nullptr) {
      EXPECT_EQ(r.answer, 0);
      // An accepted option is not only noted as text: the flag that makes the step scale-across is
      // set with it.
      EXPECT_NE(s->stepVars().flags & StepVars::SCALE_ACROSS, 0);
      EXPECT_EQ(modifyOrders().size(), 1u);
      continue;
    }
    EXPECT_EQ(r.codes, std::vector<int>{-30});
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_NE(r.texts[0].find(c.text), std::string::npos) << r.texts[0];
    EXPECT_EQ(snapshot(s), before);
    EXPECT_TRUE(modifyOrders().empty());
  }
  cluster.cluster_name = was;
}

TEST_F(ModifyJob, PreemptabilityAndAFixedPriorityReachARunningStep) {
  cmJob* j = job("localhost.21", "alice");
  cmStep* s = step(j, "localhost.21.0", Step::RUNNING, local);
  cmJob* dj = job("localhost.22", "alice");
  // The second step is a data-staging one. Such a step may not be made preemptable, whoever asks,
  // so the administrator gets -34.
  prepare = [](cmStep* st) { st->stepVars().flags |= StepVars::DSTG_OUT; };
  cmStep* d = step(dj, "localhost.22.0");
  prepare = nullptr;
  d->preemptable = 0;
  EXPECT_EQ(modify(K::PREEMPTABLE, 0, "localhost.21.0", "opadmin").answer, 0);
  EXPECT_EQ(s->preemptable, 0);
  EXPECT_EQ(modify(K::PREEMPTABLE, 1, "localhost.22.0", "opadmin").codes, std::vector<int>{-34});
  EXPECT_EQ(d->preemptable, 0);
  // The change must keep the value it replaces as the previous priority, so it is noted before the
  // request.
  const int old = s->queueSysPrio;
  EXPECT_EQ(modify(K::SYSPRIO, old + 9, "localhost.21.0", "opadmin").answer, 0);
  EXPECT_EQ(s->queueSysPrio, old + 9);
  EXPECT_EQ(s->prevQueueSysPrio, old);
  EXPECT_NE(s->flags & Step::SYSPRIO_FIXED, 0);
  EXPECT_EQ(s->calculate_sysprio(), old + 9) << "a later recalculation keeps the fixed value";
  EXPECT_TRUE(queues().inRunning(local, s));
  // The administrator's right does not lift the condition on the state: an account can be changed
  // only while the step is idle, while the two changes above also reach a running step.
  EXPECT_EQ(modify(K::ACCOUNT_NO, "x", "localhost.21.0", "opadmin").codes, std::vector<int>{-12});
}

TEST_F(ModifyJob, ALongerLimitOrNoPreemptionIsRefusedWhereTheStepWouldMeetAReservation) {
  cmJob* j = job("localhost.30", "alice");
  cmStep* s = step(j, "localhost.30.0", Step::RUNNING, local);
  // The cases depend on the step occupying exactly the local machine, since localhost in a
  // reservation means a meeting and elsewhere means none.
  ASSERT_EQ(s->machines.associations.count, 1);
  // The step is planned to end at E; a one-time reservation's setup begins 5 minutes after
  // it; the daily series begins two days on (its occurrences T0, T1, T2 a day apart).
  const int64_t E = cmModel::now() + 7200;
  // The schedule puts occurrence 0 at the first nine o'clock from this time on, so T0 itself is
  // read back from the schedule and not computed.
  const int64_t T0c = E + 2 * 86400;
  enum { ONCE, SERIES };
  // The one-time setup begins at E + 300. Five more minutes end exactly there and do not meet it,
  // six end at E + 360 and do. For the series, n * 1440 minutes reach the start of occurrence n -
  // 2, so 3 * 1440 + 10 runs ten minutes into occurrence 1. A binding to occurrence 1 covers it
  // and the later ones, not occurrence 0. Where an occurrence is placed or has an alternate, those
  // machines count and not the ones of the reservation.
  struct Case {
    const char* name;
    int make;  // ONCE or SERIES
    std::vector<std::string> on;  // the reserved machines
    int minutes;  // the extension asked for; 0: made non-preemptable instead
    int want;     // 0 accepted, else the code
    const char* bound = "";
    std::vector<int> cancelled = {};
    int state = RESERVATION_WAITING;
    int placedAt = -1;      // the occurrence placed on the time line (-1 none)
    bool placedHere = false;  // placed on this machine (else on none)
    int64_t onceAt = 300;     // the one-time reservation's start after E
    int alternateAt = -1;     // the occurrence served by an alternate (-1 none)
    bool alternateHere = false;  // the alternate's machine is the step's (else elsewhere)
  } cases[] = {
      {"a setup that begins at the new end is not met", ONCE, {"localhost"}, 5, 0},
      {"one that begins before it is", ONCE, {"localhost"}, 6, -19},
      {"on other machines", ONCE, {"elsewhere"}, 60, 0},
      {"shared", ONCE, {"localhost"}, 60, 0, "", {}, RESERVATION_ACTIVE_SHARED},
      {"cancelled", ONCE, {"localhost"}, 60, 0, "", {}, RESERVATION_CANCEL},
      {"the step's own", ONCE, {"localhost"}, 60, 0, "localhost.1.r"},
      {"the step's own occurrence", ONCE, {"localhost"}, 60, 0, "localhost.1.r.0"},
      {"as planned: no preemption refused", ONCE, {"localhost"}, 0, -21, "", {}, RESERVATION_WAITING, -1, false, -300},
      {"one after the planned end leaves it free", ONCE, {"localhost"}, 0, 0},
      {"the series' first occurrence", SERIES, {"localhost"}, 2 * 1440 + 10, -19},
      {"short of it", SERIES, {"localhost"}, 2 * 1440 - 10, 0},
      {"a removed occurrence", SERIES, {"localhost"}, 2 * 1440 + 10, 0, "", {0}},
      {"the next one after a removed one", SERIES, {"localhost"}, 3 * 1440 + 10, -19, "", {0}},
      {"bound to the series", SERIES, {"localhost"}, 5 * 1440, 0, "localhost.1.r"},
      {"bound from occurrence 1: the earlier one is met", SERIES, {"localhost"}, 3 * 1440 + 10, -19, "localhost.1.r.1"},
      {"bound from occurrence 1: its own are not", SERIES, {"localhost"}, 4 * 1440 + 10, 0, "localhost.1.r.1", {0}},
      {"placed elsewhere on the time line", SERIES, {"localhost"}, 3 * 1440 + 10, 0, "", {0}, RESERVATION_WAITING, 1},
      {"placed here on the time line", SERIES, {"elsewhere"}, 3 * 1440 + 10, -19, "", {0}, RESERVATION_WAITING, 1, true},
      {"an end past every time reaches a late occurrence", SERIES, {"localhost"}, INT_MAX, -19, "", {0, 1, 2, 3}},
      {"an occurrence served by an alternate elsewhere", SERIES, {"localhost"}, 3 * 1440 + 10, 0, "", {0},
       RESERVATION_WAITING, -1, false, 300, 1, false},
      {"an alternate here", SERIES, {"elsewhere"}, 3 * 1440 + 10, -19, "", {0}, RESERVATION_WAITING, -1, false, 300, 1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds use the same id, so the reservation of the round before has to leave the path
    // first.
    dropReservations();
    clearOrders();
    // The one-time reservation has no setup lead, so its setup begins at its start. The series
    // begins setting up 60 seconds early, and the extension that stays ten minutes short of it
    // still ends before that.
    cmReservation* r = c.make == ONCE ? reservation("localhost.1.r", E + c.onceAt, c.on)
                                      : reservation("localhost.1.r", T0c, c.on, 60, "0 9 * * *");
    r->state = c.state;
    // A removed occurrence is passed over, but the search has to go on to the next. With 0 to 3
    // removed and the largest number of minutes asked for, occurrence 4 is still to be found.
    for (int occ : c.cancelled) r->cancelledOccurrences.insert(occ);
    if (c.alternateAt >= 0) {
      Vector<string> hosts(0, 5);
      hosts.insert(string(c.alternateHere ? "localhost" : "elsewhere"));
      // An alternate is filed under the start time of the occurrence it stands in for, so the time
      // must come from the schedule itself.
      r->addAlternate(r->schedule->timeAtIndex(c.alternateAt), hosts);
    }
    if (c.placedAt >= 0)
      place(r, r->schedule->timeAtIndex(c.placedAt), c.placedHere ? std::vector<cmMachine*>{local} : std::vector<cmMachine*>{});
    s->reservationId = c.bound;
    // For the series the planned end is set exactly two days before occurrence 0, whatever time of
    // day the test runs at, so the minutes in the table hit the occurrences as intended.
    s->expected_end_time = c.make == ONCE ? E : r->schedule->timeAtIndex(0) - 2 * 86400;
    // The step is the same in all rounds. An accepted request has changed its limits or its
    // preemptability, so both are put back before the snapshot is taken.
    s->preemptable = 1;
    s->stepVars().wallClock()->hard = 3600;
    s->stepVars().wallClock()->soft = 1800;
    const std::string before = snapshot(s);
    // Zero minutes choose the other request that a reservation can refuse. It is judged by the
    // planned end as it stands and gives -21, while an extension is judged by the new end and
    // gives -19.
    Reply reply = c.minutes ? modify(K::WCLIMIT_ADD_MIN, c.minutes, "localhost.30.0", "opadmin")
                            : modify(K::PREEMPTABLE, 0, "localhost.30.0", "opadmin");
    const std::vector<Order> sent = modifyOrders();
    if (c.want == 0) {
      EXPECT_EQ(reply.answer, 0);
      EXPECT_EQ(sent.size(), 1u);
    } else {
      EXPECT_EQ(reply.codes, std::vector<int>{c.want});
      EXPECT_EQ(snapshot(s), before) << "a refused change is not in the step";
      EXPECT_TRUE(sent.empty()) << "a refused change reached the job queue daemon";
    }
    // The allocation was built from this round's reservation, which the next round releases at its
    // start, so it has to be gone by then.
    dropPlacements();
  }
  s->reservationId = "";
}

}  // namespace
