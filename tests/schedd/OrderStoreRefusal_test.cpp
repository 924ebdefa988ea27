// The central manager's preempt (95) and modify (35) orders in the test's process, with a job
// queue daemon whose store refuses every write: the preempt is answered -1 and the step keeps
// its state and preemption record; the modify leaves every field it changed as it was, and a
// cluster record it made for a scale-across step on the main cluster goes again. Likewise
// without a reservation store and a fair-share store: the reservation orders (124, 125) and
// the fair-share order (155) are answered -1 and change nothing, and a make request (123),
// which cannot draw a number, is answered -9.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/Node.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqMCluster.h"
#include "lib/stream/StreamConnection.h"
#include "lib/model/FairShare.h"
#include "lib/model/Reservation.h"
#include "lib/model/ReservationParms.h"
#include "schedd/orders/FairShareOrder.h"
#include "schedd/orders/ModifyOrder.h"
#include "schedd/orders/PreemptOrders.h"
#include "schedd/reservations/Reservations.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"

namespace {

// The tests drive inbound transactions directly, with no sockets and no second process. SetUp
// gives the daemon one running step, h.1.0, run() passes it an encoded order and decodes the
// reply, and the test then compares what the daemon holds with the values put there beforehand.
class OrderStoreRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    register_shared_records();
    // mkdtemp writes the generated suffix over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/zq_refusal_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string spool = dir + "/spool", admin = dir + "/Zorq_admin";
    mkdir(spool.c_str(), 0755);
    // This cluster is the scale-across main cluster of a multicluster.
    std::ofstream(admin) << "short: type = class\n\tpriority = 40\n"
                         << "mainc: type = cluster\n\tmain_scale_across_cluster = true\n";
    std::string conf = dir + "/Zorq_config";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before ZqConfig::load reads it.
    std::ofstream(conf) << "MACHINE_LIST = localhost\nSPOOL = " << spool
                        << "\nADMIN_FILE = " << admin << "\nCLUSTER_NAME = mainc\n";
    ZqConfigSources src;
    src.config_file = conf.c_str();
    ASSERT_EQ(ZqConfig::load("test", &src), 0);
    ZqMCluster::load();
    // No job queue store is opened: every store of a step fails.
    daemon = new ZmDaemon(1);
    job = new Job;
    // The fixture holds its own reference, so job and step can still be used whatever the daemon
    // does with its own; TearDown gives it back.
    job->get_ref("test");
    job->number = 1;
    job->jobQueueKey = 1;
    job->name = "h.1";
    step = new Step;
    step->stepId = "h.1.0";
    step->state = Step::RUNNING;
    // An earlier preemption by h.7.0 is already on record, so restoring means bringing back these
    // two values, not clearing them.
    step->preemptOrigin = "h.7.0";
    step->preemptTime = 1700000000;
    step->stepVars().className = "batch";
    step->stepVars().account = "a1";
    step->stepVars().wallClock()->hard = 3600;
    step->grallix.make().gxPartitionId = "P0";
    step->grallix.make().gxShape = "1x1x1";
    step->grallix.make().gxConnection = 1;
    auto* n = new Node;
    n->resourceReqs.add("licN", 1);
    auto* t = new Task;
    t->addResourceReq("ConsumableCpus", 1);
    n->addTask(t);
    step->addNode(n);
    job->addStep(step);
    // The job goes in last, when its step, node and task are complete, and the orders then find
    // the step by its id.
    ASSERT_EQ(daemon->insertJob(job, 0), 0);
  }
  // The job leaves the daemon while the fixture's reference still keeps it valid; only then is
  // that reference dropped and the daemon deleted. The multicluster data is reached through static
  // calls, so it is cleared here and not left to the next test.
  void TearDown() override {
    daemon->deleteJob(job);
    job->rel_ref("test");
    delete daemon;
    ZqMCluster::clear_known();
    (void)system(("rm -rf " + dir).c_str());
  }
  // Runs the transaction T on a request that write puts in one record; the int answered, -9
  // when none was.
  template <class T, class W>
  int run(W write) {
    // The request is first encoded into a memory connection, and its bytes become the input of a
    // second stream. The transaction reads from that stream and writes its reply to the same
    // connection, so everything runs synchronously on the test's thread.
    ZqStream out(new MemoryConnection);
    out.encode();
    write(out);
    out.endofrecord(1);
    auto* mc = static_cast<MemoryConnection*>(out.connection());
    std::vector<char> bytes = mc->written();
    ZqStream in(new MemoryConnection(bytes.data(), unsigned(bytes.size())));
    in.decode();
    // Decoding has to be positioned on the first record before the transaction routes its fields;
    // the reply below is opened the same way.
    in.skiprecord();
    T tx(in, nullptr);
    tx.do_command();
    std::vector<char> reply = static_cast<MemoryConnection*>(in.connection())->written();
    if (reply.empty()) return -9;
    ZqStream back(new MemoryConnection(reply.data(), unsigned(reply.size())));
    back.decode();
    back.skiprecord();
    // A reply too short to hold an int also ends as -9, so that value covers both a missing and an
    // unreadable answer.
    int answer = -9;
    return back.route(answer) ? answer : -9;
  }

  std::string dir;
  ZmDaemon* daemon = nullptr;
  Job* job = nullptr;
  Step* step = nullptr;
};

TEST_F(OrderStoreRefusal, PreemptIsAnsweredMinusOneAndChangesNothing) {
  const int answer = run<JobPreemptInboundTransaction>([](ZqStream& s) {
    // The step to preempt comes first, then the one it makes way for. h.9.0 differs from the
    // recorded h.7.0, so an origin left behind by the refused order would show.
    string id("h.1.0"), by("h.9.0");
    s.route(id);
    s.route(by);
  });
  EXPECT_EQ(answer, -1);
  EXPECT_EQ(step->state, Step::RUNNING);
  EXPECT_EQ(std::string(step->preemptOrigin.data()), "h.7.0");
  EXPECT_EQ(step->preemptTime, 1700000000);
}

// One request carries many changes, so the undo has to cover the step, its variables, its node and
// its task together, not just the field changed last.
TEST_F(OrderStoreRefusal, ModifyPutsEveryChangedValueBack) {
  ZqModifyParms p;
  p.steps.insert(string("h.1.0"));
  p.addChange(1, Element::allocate_int64(8));
  p.addChange(4, Element::allocate_string("short"));
  p.addChange(5, Element::allocate_string("a2"));
  p.addChange(6, Element::allocate_int(0));
  p.addChange(7, Element::allocate_int(12));
  // The key combines change number 3 with a flag, and the value is 10; the hard limit must still
  // read 3600 afterwards.
  p.addChange(3 | ZqModifyParms::EXTEND_HARD_WALL, Element::allocate_int64(10));
  p.addChange(14, Element::allocate_string("licA(2)"));
  p.addChange(16, Element::allocate_string("scale_across"));
  p.addChange(8, Element::allocate_int(4));
  p.addChange(10, Element::allocate_int(2));
  p.addChange(12, Element::allocate_int(1));
  p.addChange(15, Element::allocate_string("licM(3)"));
  EXPECT_EQ(run<JobModifyInboundTransaction>([&](ZqStream& s) {
              Element* e = &p;
              Element::route_element(s, e);
            }),
            -9)
      << "a modify is never answered";
  StepVars& v = step->stepVars();
  EXPECT_EQ(job->clusterInfo(), nullptr) << "the cluster record made for scale-across goes too";
  EXPECT_EQ(std::string(v.className.data()), "batch");
  // The admin file gives class short priority 40, so 0 here shows that the class priority went
  // back along with the class name.
  EXPECT_EQ(step->classPrio, 0);
  EXPECT_EQ(std::string(v.account.data()), "a1");
  EXPECT_EQ(step->preemptable, 1);
  EXPECT_EQ(step->queueSysPrio, 0);
  EXPECT_EQ(step->flags & Step::SYSPRIO_FIXED, 0);
  EXPECT_EQ(v.wallClock()->hard, 3600);
  EXPECT_EQ(v.flags & StepVars::SCALE_ACROSS, 0);
  EXPECT_EQ(v.flags & StepVars::GX_ROTATE, 0);
  EXPECT_EQ(std::string(step->grallix.view().gxPartitionId.data()), "P0");
  EXPECT_EQ(std::string(step->grallix.view().gxShape.data()), "1x1x1");
  EXPECT_EQ(step->grallix.view().gxSize, 0);
  EXPECT_EQ(step->grallix.view().gxConnection, 1);
  UiLink<Node>* nl = nullptr;
  Node* n = step->getFirstNode(nl);
  // The count and the lookup by name work together: one entry, still called licN with amount 1,
  // means that nothing was added, replaced or resized. The task's list is checked the same way.
  ASSERT_EQ(n->resourceReqs.list.count, 1);
  ZqResourceReq* nr = n->resourceReqs.getResourceReq("licN");
  ASSERT_NE(nr, nullptr);
  EXPECT_EQ(nr->amount, 1u);
  ContextList<Task>::cursor_t tl = nullptr;
  Task* t = n->tasks.list.next(tl);
  ASSERT_EQ(t->resourceReqs.list.count, 1);
  ZqResourceReq* r = t->resourceReqs.getResourceReq("ConsumableCpus");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->amount, 1u);
}

TEST_F(OrderStoreRefusal, ReservationOrdersChangeNothingTheyCannotStore) {
  auto* kept = new Reservation;
  kept->id = "h.4.r";
  kept->number = 4;
  // In crontab notation this is daily at 08:00. A recurring reservation has numbered occurrences,
  // which the first removal below needs.
  ASSERT_EQ(kept->setRecurrence("0 8 * * *", 1700000000), 0);
  // Occurrence 1 is cancelled beforehand. If the refused cancellation of 3 stayed, the set would
  // hold two entries instead of one.
  kept->cancelledOccurrences.insert(1);
  string key = kept->id;
  ASSERT_EQ(daemon->globalScheddReservationTreePath.enqueue(kept, &key), 1);
  auto* fresh = new Reservation;
  // This reference keeps the object alive while it is encoded; the transaction builds its own from
  // the bytes.
  fresh->get_ref("test");
  fresh->id = "h.5.r";
  fresh->number = 5;
  EXPECT_EQ(run<ChangeReservationInboundTransaction>([&](ZqStream& s) {
              Element* e = fresh;
              Element::route_element(s, e);
            }),
            -1);
  fresh->rel_ref("test");
  // Fields go out in the order id, end, type, list. Type 1 with {3} cancels a single occurrence,
  // while type 0 with an empty list removes the whole reservation.
  auto removal = [&](int type, std::vector<int> canceled) {
    return run<RemoveReservationInboundTransaction>([&](ZqStream& s) {
      string id = key;
      int end = 1700009999;
      Vector<int> list(0, 5);
      for (int c : canceled) list.insert(c);
      s.route(id);
      s.route(end);
      s.route(type);
      s.route(list);
    });
  };
  EXPECT_EQ(removal(1, {3}), -1) << "an occurrence the store cannot record";
  EXPECT_EQ(removal(0, {}), -1) << "a removal the store cannot record";
  EXPECT_EQ(daemon->globalScheddReservationTreePath.count(), 1) << "h.5.r did not enter";
  Reservation* r = daemon->globalScheddReservationTreePath.find(&key);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->cancelledOccurrences.size(), 1);
  r->rel_ref("test");
  daemon->globalScheddReservationTreePath.dequeue(&key);

  ZqMakeReservationParms request;
  request.startTime = 1800000000;
  request.duration = 60;
  EXPECT_EQ(run<MakeReservationInboundTransaction>([&](ZqStream& s) {
              Element* e = &request;
              Element::route_element(s, e);
            }),
            -9);
}

TEST_F(OrderStoreRefusal, BindThatCannotBeStoredIsAnsweredMinusOneAndUndone) {
  // The step starts with a soft binding to h.3.r and the order asks for a firm one to h.4.r, so
  // both fields would differ if either were not undone.
  step->reservationId = "h.3.r";
  step->reservationBinding = Step::BIND_SOFT;
  EXPECT_EQ(run<JobBindInboundTransaction>([](ZqStream& s) {
              string id("h.1.0"), reservation("h.4.r");
              int method = Step::BIND_FIRM;
              s.route(id);
              s.route(reservation);
              s.route(method);
            }),
            -1);
  EXPECT_EQ(std::string(step->reservationId.data()), "h.3.r");
  EXPECT_EQ(step->reservationBinding, Step::BIND_SOFT);
}

TEST_F(OrderStoreRefusal, FairShareOrdersLeaveTheTableAsItWas) {
  FairShareHashtable* mine = daemon->fairShareHashtable;
  mine->writeLock("test");
  mine->do_insert(new FairShareData("ann", 100, 1700000000, FairShare::USER, -1, 0), "test");
  // The lock is released before the orders run, because run() executes them on this same thread.
  mine->releaseLock("test");
  EXPECT_EQ(run<FairShareOrderInboundTransaction>([](ZqStream& s) {
              int order = FairShare::RESET;
              s.route(order);
            }),
            -1);
  EXPECT_EQ(run<FairShareOrderInboundTransaction>([](ZqStream& s) {
              int order = FairShare::RESTORE;
              string name("restored");
              FairShareHashtable table("restored");
              table.do_insert(new FairShareData("bob", 5, 1700000000, FairShare::USER, -1, 0), "test");
              s.route(order);
              s.route(name);
              table.routeFastPath(s, "test");
            }),
            -1);
  // One entry that is still ann with 100 rules out both a table emptied by the reset and bob's
  // entry brought in by the restore. The lookup key joins the entry's kind and name, giving
  // USER_ann.
  ASSERT_EQ(mine->size(), 1u);
  FairShareData* ann = mine->do_find("USER_ann");
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(ann->cpu(), 100);
}

}  // namespace
