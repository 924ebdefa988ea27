// The scale-across messages (172) through the real handler on real negotiator objects, once
// as a local cluster (west, whose main cluster is east) and once as the main cluster: who may
// send what (refused with its line, nothing changed), synchronisation on the dispatching
// cycle and on steps, the wrapped orders and responses queued on their step and waking it,
// and the clusters a job query of a scale-across step shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/trans/MultiCluster.h"
#include "lib/model/ZqMCluster.h"
#include "tests/cm/QueuesFixture.h"
#include "zqapi/log/Debug.h"

namespace {

using namespace ScaleAcross;

// Three clusters with three different central managers, so a message can be proven as coming from
// exactly one of them. South is there as a second local cluster: it belongs to the multicluster,
// yet west may not take orders from it, and east can leave it unasked while asking west.
const char* const kAdmin =
    "default: type = class\n\tmaxjobs = 100\n"
    "default: type = user\n\tmaxjobs = 100\n"
    "default: type = group\n\tmaxjobs = 100\n"
    "default: type = machine\n"
    "localhost: type = machine\n"
    "east: type = cluster\n"
    "\tcentral_managers = localhost\n"
    "\tmain_scale_across_cluster = true\n"
    "west: type = cluster\n"
    "\tcentral_managers = westcm\n"
    "\tallow_scale_across_jobs = true\n"
    "south: type = cluster\n"
    "\tcentral_managers = southcm\n"
    "\tallow_scale_across_jobs = true\n";

// The negotiator of cluster `me` of the multicluster above.
class MetaFixture : public zqtest::QueuesFixture {
 protected:
  // The administration text is the same for each suite, so the name given as CLUSTER_NAME alone
  // decides whether the negotiator is the main cluster (east) or a local one. With scale_across
  // false the multicluster is still defined and only the scheduling of steps across it is switched
  // off.
  static void loadAs(const char* me, const char* program, bool scale_across = true) {
    cluster = new zqtest::TestCluster;
    startd = new zqtest::FakeStartd;
    std::string admin = cluster->writeFile("Zorq_admin", kAdmin);
    std::string conf = cluster->writeConfig(
        "ADMIN_FILE = " + admin + "\nCLUSTER_NAME = " + me +
        "\nSCALE_ACROSS_SCHEDULING = " + (scale_across ? "true" : "false") +
        "\nSCALE_ACROSS_RESPONSE_TIMEOUT = 40\n" +
        "STARTD_STREAM_PORT = " + std::to_string(startd->port()) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(zqtest::freePort()) +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(zqtest::freePort()) + "\n");
    // The source structure only points into conf, so conf has to live until load has returned.
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load(program, &src);
  }
  static void TearDownTestSuite() {
    ZqMCluster::clear_known();
    QueuesFixture::TearDownTestSuite();
  }
  void SetUp() override {
    QueuesFixture::SetUp();
    ZqMCluster::load();
    SemaphoreConfig& lock = ZqConfig::configLock();
    // The daemon takes over its settings while the configuration is held for reading, after the
    // clusters have been loaded from it.
    config_read(lock, "test");
    daemon->config();
    config_release(lock, "test");
    // The hook marks the steps the fixture makes as scale-across. A test that wants an ordinary
    // step has to take the flag away again afterwards.
    prepare = [](cmStep* s) { s->stepVars().flags |= StepVars::SCALE_ACROSS; };
  }

  // Finds a cluster by name and gives the found reference straight back, so callers hold a
  // borrowed pointer and must not release it. An unknown name gives null, which cmOf does not
  // expect: pass it only names defined in kAdmin.
  static ZqMCluster* mc(const char* name) {
    ZqMCluster* c = ZqMCluster::find(name);
    if (c) c->rel_ref("test");  // the registry keeps it
    return c;
  }
  static Machine* cmOf(const char* cluster) {
    return Machine::get_machine(mc(cluster)->central_managers[0].data());
  }
  // Sends the messages as cluster from's negotiator, proven as that cluster; the integer
  // answered (-1: none).
  // With answered, only an integer written back counts (-2: none).
  int send(const char* from, std::vector<MetaData*> messages, Machine* machine = nullptr,
           bool answered = false) {
    ContextList<MetaData> list;
    ContextList<MetaData>::cursor_t at = nullptr;
    // The cursor moves on with each insertion, so the messages travel in the order the test lists
    // them. That matters where one list holds a refused and an accepted message.
    for (MetaData* m : messages) list.insert_last(m, at);
    std::vector<char> in = zqtest::records([&](ZqStream& s) {
      string name(from);
      // The cluster's name goes ahead of the list. Name and proof both come from the same argument
      // while the machine can be replaced, which lets a test speak in east's name from a machine
      // that is not east's central manager.
      s.route(name);
      sendMetaList(s, list);
    });
    Machine* m = machine ? machine : cmOf(from);
    std::vector<char> out =
        zqtest::runInbound<MetaInboundTransaction>(172, in, zqtest::provenCluster(m, from), m);
    // answerOf gives -1 both for silence and for a written -1. A test that needs the refusal
    // itself to be on the wire asks for answered, and silence then shows as -2.
    if (answered && out.empty()) return -2;
    return zqtest::answerOf(out);
  }
  template <class T>
  static T* msg(const char* step = "") {
    // An empty step id makes a synchronisation message speak of the whole dispatching cycle, while
    // an id such as east.1.0 makes it speak of that step.
    auto* m = new T;
    m->_step_id = step;
    return m;
  }
  template <class W, class P>
  static W* wrapped(const char* step) {
    // The wrapper carries the step id and the payload carries the order or answer itself. It is
    // the payload that ends up in the step's queue, so the wrapper's type is not seen there.
    auto* w = msg<W>(step);
    w->_meta_data.set(new P);
    return w;
  }
  cmStep* saStep(const char* id) { return step(job(id, "alice"), (std::string(id) + ".0").c_str()); }
  // Looks at the event under its own lock without consuming it, so the same post can be checked
  // more than once. Call clearEvent first, or an earlier post will pass for a new one.
  bool eventPosted(Event& e) {
    e.lock.p();
    int p = e.posted;
    e.lock.v();
    return p != 0;
  }
  void clearEvent(Event& e) {
    e.lock.p();
    e.posted = 0;
    e.lock.v();
  }
  // The state tables of a step are guarded by the step's scale_across_lock, not by a lock of their
  // own, so reading and setting both go through the step. The lock is not held on return, and the
  // value is a copy.
  ArrivalState stateIn(cmStep* s, ScaleAcrossClusterStates& st, const char* cluster) {
    s->scale_across_lock.p();
    ArrivalState out = st.stateOf(mc(cluster));
    s->scale_across_lock.v();
    return out;
  }
  void setState(cmStep* s, ScaleAcrossClusterStates& st, const char* cluster, ArrivalState to) {
    s->scale_across_lock.p();
    st.state(mc(cluster), to);
    s->scale_across_lock.v();
  }
};

// The negotiator as west, which takes orders from east and answers nobody's responses.
class MetaAtLocal : public MetaFixture {
 protected:
  static void SetUpTestSuite() { loadAs("west", "test_cm_meta_local"); }
};

// The negotiator as east, which gives the orders and collects the answers of west and south.
class MetaAtMain : public MetaFixture {
 protected:
  static void SetUpTestSuite() { loadAs("east", "test_cm_meta_main"); }
};

TEST_F(MetaAtLocal, OnlyItsMainClusterOrdersItAndNobodyAnswersIt) {
  cmStep* a = saStep("east.1");
  ScaleAcrossStepData* sa = a->getScaleAcross();
  // The first two cases have the right sender and the wrong kind of message, the last two the
  // right kind and the wrong sender, so each of the two conditions is shown to refuse by itself.
  struct Case {
    const char* what;
    const char* from;
    MetaData* message;
    const char* line;
  } cases[] = {
      {"a response to a local cluster", "east", msg<MetaResponseSynchronize>(),
       "SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses."},
      {"a step arrival to a local cluster", "east", msg<MetaResponseStepArrived>("east.1.0"),
       "SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses."},
      {"a synchronisation ordered by another local cluster", "south", msg<MetaOrderSynchronize>(),
       "LOCAL accepts MetaOrders only from its main cluster; MetaOrderSynchronize from cluster south refused."},
      {"a step's order from another local cluster", "south",
       wrapped<MetaOrderForScheduling, MetaOrderStartStep>("east.1.0"),
       "LOCAL accepts MetaOrders only from its main cluster; MetaOrderForScheduling from cluster south refused."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both events are cleared in each round, since making the step or an earlier round may have
    // posted them and the checks below look for a new post.
    clearEvent(daemon->sa_event);
    clearEvent(sa->step_event);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(send(c.from, {c.message}), 1) << "the list is taken, the message refused";
    EXPECT_EQ(log.count(c.line), 1);
    EXPECT_FALSE(daemon->sa_synchronized);
    EXPECT_FALSE(daemon->sa_timer.armed());
    EXPECT_FALSE(eventPosted(daemon->sa_event));
    EXPECT_FALSE(eventPosted(sa->step_event));
    EXPECT_EQ(sa->pendingCount(), 0);
  }
}

TEST_F(MetaAtLocal, AMachineThatIsNoCentralManagerOfTheNamedClusterIsNotHeard) {
  cmStep* a = saStep("east.1");
  // The first machine is no central manager at all, the second is one, but of west. Being a
  // central manager is therefore not enough: it has to be one of the cluster the message names.
  for (const char* machine : {"stranger", "westcm"}) {
    SCOPED_TRACE(machine);
    EXPECT_EQ(send("east",
                   {msg<MetaOrderSynchronize>(),
                    wrapped<MetaOrderForScheduling, MetaOrderStartStep>("east.1.0")},
                   Machine::get_machine(machine)),
              -1);
    EXPECT_FALSE(daemon->sa_synchronized);
    EXPECT_FALSE(daemon->sa_timer.armed());
    EXPECT_EQ(a->getScaleAcross()->pendingCount(), 0);
  }
}

TEST_F(MetaAtLocal, SynchronisationMovesFromStepToStepAndIsReleased) {
  cmStep* a = saStep("east.1");
  cmStep* b = saStep("east.2");
  ScaleAcrossStepData* sa = a->getScaleAcross();
  ScaleAcrossStepData* sb = b->getScaleAcross();
  {
    // A step can be synchronised only after the cycle as a whole has been. The request is still
    // answered with 1, because the answer speaks of the list and not of what became of its
    // messages.
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(send("east", {msg<MetaOrderSynchronize>("east.1.0")}), 1);
    EXPECT_EQ(log.count("synchronization on step east.1.0 requested, but no general synchonization established. Ignoring request."), 1);
    EXPECT_FALSE(daemon->sa_synchronized);
    EXPECT_FALSE(sa->step_timer.armed());
  }
  EXPECT_EQ(send("east", {msg<MetaOrderSynchronize>()}), 1);
  EXPECT_TRUE(daemon->sa_synchronized);
  EXPECT_TRUE(daemon->sa_synchronize_response_owed);
  EXPECT_STREQ(daemon->sa_synchronized_step.data(), "");
  EXPECT_TRUE(daemon->sa_timer.armed());
  // The configured 40 is in seconds and the timer counts milliseconds, so 40000 is the most that
  // can remain. The lower bound allows one second for the message to have been handled.
  EXPECT_GT(daemon->sa_timer.remaining_ms(), 39 * 1000) << "the cluster's response time-out";
  EXPECT_LE(daemon->sa_timer.remaining_ms(), 40 * 1000);
  EXPECT_TRUE(eventPosted(daemon->sa_event)) << "a dispatching thread waiting for orders wakes";

  // Naming a step now narrows the general synchronisation to it and starts the timer of that step
  // beside the daemon's.
  EXPECT_EQ(send("east", {msg<MetaOrderSynchronize>("east.1.0")}), 1);
  EXPECT_STREQ(daemon->sa_synchronized_step.data(), "east.1.0");
  EXPECT_TRUE(sa->step_timer.armed());

  clearEvent(sa->step_event);
  {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // Moving on needs no release in between: the order for east.2.0 lets go of east.1.0 by itself.
    // The thread waiting on the first step must be woken, or it would go on waiting for orders
    // that are now refused.
    EXPECT_EQ(send("east", {msg<MetaOrderSynchronize>("east.2.0")}), 1);
    EXPECT_EQ(log.count("SA: unsynchronize the dispatch cycle on step east.1.0, keep synchronization on step east.2.0"), 1);
  }
  EXPECT_STREQ(daemon->sa_synchronized_step.data(), "east.2.0");
  EXPECT_FALSE(sa->step_timer.armed()) << "the step left behind stops its timer";
  EXPECT_TRUE(eventPosted(sa->step_event)) << "and wakes its waiter";
  EXPECT_TRUE(sb->step_timer.armed());

  // Orders for the step of the synchronisation are queued on it; others are not.
  {
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    // One list with an order for the step left behind and one for the current step. The first is
    // dropped with a log line and does not keep the second from being queued.
    EXPECT_EQ(send("east", {wrapped<MetaOrderForScheduling, MetaOrderSchedulingAid>("east.1.0"),
                            wrapped<MetaOrderForScheduling, MetaOrderScheduleMaxSubStep>("east.2.0")}),
              1);
    EXPECT_EQ(log.count("receive ForScheduling request for step east.1.0 but synchronized on different step east.2.0. Request ignored."), 1);
  }
  EXPECT_EQ(sa->pendingCount(), 0);
  ASSERT_EQ(sb->pendingCount(), 1);
  // The popped payload is taken out of the queue and comes with a reference, which the test gives
  // back once it has looked at type and sender.
  MetaData* got = sb->popMetaData(sb->response_states);
  EXPECT_STREQ(got->type_name(), "MetaOrderScheduleMaxSubStep");
  EXPECT_EQ(got->cluster(), mc("east")) << "the payload names the proven sender";
  got->rel_ref("test");

  clearEvent(sb->step_event);
  // Releasing the general synchronisation undoes the step's as well: both timers stop, the owed
  // response is forgotten and the step's waiter wakes.
  EXPECT_EQ(send("east", {msg<MetaOrderUnSynchronize>()}), 1);
  EXPECT_FALSE(daemon->sa_synchronized);
  EXPECT_FALSE(daemon->sa_synchronize_response_owed);
  EXPECT_FALSE(sb->step_timer.armed());
  EXPECT_FALSE(daemon->sa_timer.armed());
  EXPECT_TRUE(eventPosted(sb->step_event));

  LogCapture log(D_ALWAYS | D_NEGOTIATE);
  // After the release an order for the step that was current a moment ago is refused like one for
  // a stranger. The second message names a step that does not exist, and the list is still
  // answered with 1.
  EXPECT_EQ(send("east", {wrapped<MetaOrderForScheduling, MetaOrderSchedulingAid>("east.2.0"),
                          msg<MetaOrderSynchronize>("east.404.0")}),
            1);
  EXPECT_EQ(log.count("receive ForScheduling request for step east.2.0 but not synchronized. Request ignored."), 1);
  EXPECT_EQ(sb->pendingCount(), 0);
}

class MetaOutsideScaleAcross : public MetaFixture {
 protected:
  static void SetUpTestSuite() { loadAs("west", "test_cm_meta_off", false); }
};

TEST_F(MetaOutsideScaleAcross, ANonScaleAcrossClusterRefusesTheWholeList) {
  cmStep* a = saStep("east.1");
  LogCapture log(D_ALWAYS);
  // Unlike the refusals of single messages, which leave the answer at 1, this one covers the list
  // and has to be written back as -1. Asking for answered makes sure that silence does not pass
  // for it.
  EXPECT_EQ(send("east", {msg<MetaOrderSynchronize>()}, nullptr, true), -1)
      << "refused in so many words";
  EXPECT_EQ(log.count("Non-scale-across cluster does not accept MetaTransactions."), 1);
  EXPECT_FALSE(daemon->sa_synchronized);
  EXPECT_EQ(a->getScaleAcross()->pendingCount(), 0);
}

TEST_F(MetaAtMain, TakesNoOrdersAndOnlyTheAnswersItAskedFor) {
  cmStep* s = saStep("east.5");
  ScaleAcrossStepData* sa = s->getScaleAcross();
  // An order to the main cluster: refused, nothing changed.
  {
    LogCapture log(D_ALWAYS);
    // Each order in the list is refused for itself, hence two log lines for two messages.
    EXPECT_EQ(send("west", {msg<MetaOrderSynchronize>(),
                            wrapped<MetaOrderForScheduling, MetaOrderStartStep>("east.5.0")}),
              1);
    EXPECT_EQ(log.count("SA: MetaInboundTransaction(): ERROR - MAIN does not accept MetaOrders."), 2);
    EXPECT_FALSE(daemon->sa_synchronized);
    EXPECT_EQ(sa->pendingCount(), 0);
  }
  // The scheduling exchange about the step: west was asked, south was not.
  daemon->sa_synchronized = true;
  // The cycle is put on the step by hand in place of an exchange of messages, and the end of the
  // test takes both fields back by hand.
  daemon->sa_synchronized_step = "east.5.0";
  setState(s, sa->response_states, "west", SENT);
  {
    LogCapture log(D_ALWAYS);
    // An answer counts only if the table has an entry for its sender. South has none, so its state
    // reads NOT_FOUND, and the refused answer must not create one.
    EXPECT_EQ(send("south", {wrapped<MetaResponseForScheduling, MetaResponseMaxSubStep>("east.5.0")}), 1);
    EXPECT_EQ(log.count("cluster south was not asked about step east.5.0 (state NOT_FOUND): its MetaResponseMaxSubStep is not queued."), 1);
    EXPECT_EQ(sa->pendingCount(), 0) << "no share from an unasked cluster";
    EXPECT_EQ(stateIn(s, sa->response_states, "south"), NOT_FOUND);
  }
  EXPECT_EQ(send("west", {wrapped<MetaResponseForScheduling, MetaResponseMaxSubStep>("east.5.0")}), 1);
  EXPECT_EQ(sa->pendingCount(), 1);
  EXPECT_EQ(stateIn(s, sa->response_states, "west"), RECEIVED);
  // Asked and answered already: a second answer is not queued either.
  EXPECT_EQ(send("west", {wrapped<MetaResponseForScheduling, MetaResponseMaxSubStep>("east.5.0")}), 1);
  // The first answer moved west from SENT to RECEIVED, and RECEIVED no longer admits an answer, so
  // the count stays at 1. This keeps a cluster from giving its share twice.
  EXPECT_EQ(sa->pendingCount(), 1);
  // Timed out and answering late: taken.
  setState(s, sa->response_states, "south", TIMEOUT);
  EXPECT_EQ(send("south", {wrapped<MetaResponseForScheduling, MetaResponseSchedulingAid>("east.5.0")}), 1);
  EXPECT_EQ(sa->pendingCount(), 2);
  EXPECT_EQ(stateIn(s, sa->response_states, "south"), RECEIVED);
  daemon->sa_synchronized = false;
  daemon->sa_synchronized_step = string();
}

TEST_F(MetaAtMain, ArrivalsAndSynchronisationAnswersWakeTheirWaiters) {
  cmStep* s = saStep("east.6");
  ScaleAcrossStepData* sa = s->getScaleAcross();
  // Arrivals have a table of their own, apart from the response states of the scheduling exchange,
  // and are taken here without the cycle being synchronised on the step.
  setState(s, sa->arrival_states, "west", SENT);
  clearEvent(daemon->dispatch_event);
  EXPECT_EQ(send("west", {msg<MetaResponseStepArrived>("east.6.0")}), 1);
  EXPECT_EQ(stateIn(s, sa->arrival_states, "west"), RECEIVED);
  EXPECT_TRUE(eventPosted(sa->step_event));
  EXPECT_TRUE(eventPosted(daemon->dispatch_event)) << "the negotiator thread wakes";

  // The answers to a general synchronisation are kept in the daemon's table under the daemon's
  // lock. It is given up before sending, because handling the message changes the same table.
  daemon->scale_across_lock.p();
  daemon->sa_cluster_states.state(mc("south"), SENT);
  daemon->scale_across_lock.v();
  EXPECT_EQ(send("south", {msg<MetaResponseSynchronize>()}), 1);
  daemon->scale_across_lock.p();
  EXPECT_EQ(daemon->sa_cluster_states.stateOf(mc("south")), RECEIVED);
  daemon->sa_cluster_states.clear();
  daemon->scale_across_lock.v();

  LogCapture log(D_ALWAYS);
  // A step that is gone by the time its arrival is reported costs a log line and nothing more; the
  // list is still answered with 1.
  EXPECT_EQ(send("west", {msg<MetaResponseStepArrived>("east.404.0")}), 1);
  EXPECT_EQ(log.count("SA: receive MetaResponseStepArrived for non-existing step east.404.0 from west"), 1);
}

// The bytes of the step's encoding on a stream routing for transaction flag.
std::vector<char> encoded(cmStep* s, RouteFlag_t flag) {
  auto* mem = new MemoryConnection;
  ZqStream out(mem);
  out.encode();
  out.setRouteFlag(flag);
  EXPECT_EQ(s->encode(out), 1);
  // The record is ended before the bytes are read, so that what the encoding wrote has reached the
  // connection.
  out.endofrecord(1);
  return mem->written();
}

bool holdsText(const std::vector<char>& bytes, const std::string& text) {
  // Looks for the text anywhere in the raw bytes, so a name counts as shown wherever it was
  // encoded. Cluster names looked up this way must not occur elsewhere in the step.
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST_F(MetaAtMain, AJobQueryShowsTheClustersTheStepReached) {
  // The same step encoded for two transactions: whatever differs between the two is what the query
  // adds, and the test needs no knowledge of the layout.
  const RouteFlag_t query = 0x3100001F, start = 0x3200006F;
  cmStep* s = saStep("east.7");
  ScaleAcrossStepData* sa = s->getScaleAcross();
  setState(s, sa->arrival_states, "west", SENT);
  setState(s, sa->arrival_states, "south", SENT);
  EXPECT_EQ(encoded(s, query), encoded(s, start)) << "nobody has it yet: nothing is added";
  setState(s, sa->arrival_states, "south", RECEIVED);
  std::vector<char> shown = encoded(s, query);
  EXPECT_GT(shown.size(), encoded(s, start).size());
  EXPECT_TRUE(holdsText(shown, "south"));
  EXPECT_FALSE(holdsText(shown, "west")) << "a cluster still SENT is not shown";
  EXPECT_EQ(stateIn(s, sa->arrival_states, "west"), SENT) << "the query changes no state";

  cmStep* plain = step(job("east.8", "alice"), "east.8.0");
  // The fixture's hook has marked this step scale-across like the others, so the flag is taken off
  // before encoding.
  plain->stepVars().flags &= ~StepVars::SCALE_ACROSS;
  EXPECT_EQ(encoded(plain, query), encoded(plain, start)) << "a step that is not scale-across";
}

TEST_F(MetaAtLocal, AJobQueryOnALocalClusterAddsNothing) {
  cmStep* s = saStep("east.9");
  // The state is the one that makes the main cluster show south in its query. Here the role of the
  // negotiator is what keeps the clusters out.
  setState(s, s->getScaleAcross()->arrival_states, "west", RECEIVED);
  EXPECT_EQ(encoded(s, 0x3100001F), encoded(s, 0x3200006F));
}

// A step that terminates while a thread waits on its exchange wakes that thread; the
// waiter's reference keeps the data until it has stopped.
TEST_F(MetaAtMain, ATerminatedStepWakesItsWaiter) {
  cmStep* s = saStep("east.10");
  ScaleAcrossStepData* sa = s->getScaleAcross();
  setState(s, sa->arrival_states, "west", SENT);
  // The timer is set far beyond the test's own limits of ten seconds, so a waiter that returns in
  // time was woken by the termination and not by a time-out.
  ASSERT_EQ(sa->step_timer.enable(600 * 1000, &sa->step_event), 1);
  // 99 stands for a waiter that has not returned yet; the expected result is -1.
  std::atomic<int> rc{99};
  std::thread waiter([&] { rc = sa->awaitAnswers(sa->arrival_states, [](MetaData*) {}); });
  // The step may be terminated only once the thread is really waiting. Otherwise the wait could
  // begin after the termination and the test would not show a wake-up.
  ASSERT_TRUE(zqtest::within(10, [&] { return sa->step_event.waiter_count() == 1; }));
  cmtest::terminateSteps(daemon, {s});
  EXPECT_TRUE(zqtest::within(10, [&] { return rc.load() != 99; })) << "the waiter woke";
  sa->step_timer.cancel();  // bounds the test when it did not
  waiter.join();
  EXPECT_EQ(rc.load(), -1);
}

}  // namespace
