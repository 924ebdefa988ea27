#pragma once
// The users' step commands on one negotiator daemon object for a whole suite: a request
// record runs through the command's driver in process, for the user the test says the
// transport proved, and the orders the command sends reach a fake job queue daemon over the
// machine's real queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/object/Element.h"
#include "cm/trans/StepOrders.h"
#include "lib/trans/MachineQueue.h"
#include "tests/cm/FakeOrders.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/cm/QueuesFixture.h"

namespace zqtest {

class CommandFixture : public QueuesFixture {
 public:
  // No integer came back.
  enum { NO_REPLY = -999 };

 protected:
  // Users alice and bob, the administrator opadmin, groups staff and crew.
  static void startCommandDaemon(const char* program, const std::string& more = "") {
    orders = new FakeDaemon;
    startSuiteDaemon(
        "default: type = class\n\tmaxjobs = 100\n"
        "default: type = user\n\tmaxjobs = 100\n"
        "alice: type = user\n\tfair_shares = 30\n"
        "default: type = group\n\tmaxjobs = 100\n"
        "staff: type = group\n\tfair_shares = 7\n"
        "default: type = machine\n"
        "localhost: type = machine\n",
        "ZORQ_ADMIN = opadmin\n" + more, orders->port(), program);
  }
  static void TearDownTestSuite() {
    stopSuiteDaemon();
    delete orders;
    orders = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(cluster->ready()) << cluster->error();
    ASSERT_EQ(loaded, 0);
    ASSERT_TRUE(orders->ready());
    daemon = suite_daemon;
    local = machine("localhost");
    ASSERT_NE(local, nullptr);
    local->setLastKnownVersion(ZqStream::CURRENT_VERSION);
    local->scheddQueue()->setRetryPolicy({10, 600, 600});
    // Also what the test before queued last and the fake daemon has not yet read.
    clearOrders();
  }
  void TearDown() override {
    // What a test queued last reaches the fake daemon now, not in the next test.
    local->scheddQueue()->drain();
    local->scheddQueue()->cancelTransactions();
    releaseSuiteSteps();
  }

  // Runs T for number with parms as its request, as user from machine from (this machine by
  // default); the one integer answered, or NO_REPLY.
  template <class T>
  int ask(int number, Element* parms, const std::string& user, Machine* from = nullptr) {
    std::vector<char> in = records([&](ZqStream& o) {
      Element* e = parms;
      if (e) Element::route_element(o, e);
    });
    if (from == nullptr) from = local;
    ProvenIdentity id = provenSender(from, user == "root" ? 0 : 1000);
    id.user = user.c_str();
    std::vector<char> out = runInbound<T>(number, in, id, from);
    if (out.empty()) return NO_REPLY;
    ZqStream r(new MemoryConnection(out.data(), static_cast<unsigned>(out.size())));
    r.decode();
    int v = NO_REPLY;
    return r.skiprecord() && r.route(v) ? v : NO_REPLY;
  }

  // Every order queued so far delivered to the fake daemon; what it took.
  std::vector<Order> deliveredOrders() {
    settleOrders();
    std::vector<Order> out;
    for (Order& o : orders->orders())
      if (!marker(o)) out.push_back(std::move(o));
    return out;
  }
  // Forgets what the fake daemon took, the orders still queued delivered first.
  void clearOrders() {
    settleOrders();
    orders->clear();
  }
  // Waits until the fake daemon has read every order queued so far. An order that reads no
  // answer is done for the queue once it is written, perhaps before the fake daemon read it,
  // and would be taken after a clear: a marker order queued behind it is read after it (the
  // fake daemon serves one connection after another, in the order they came).
  void settleOrders() {
    const size_t before = markers();
    local->scheddQueue()->enQueue(new ResumeJobOutboundTransaction(kMarker), local);
    EXPECT_TRUE(within(20, [&] { return markers() > before; })) << "the marker order did not arrive";
  }
  static bool marker(const Order& o) { return o.number == 96 && o.fields == std::vector<std::string>{kMarker}; }
  static size_t markers() {
    size_t n = 0;
    for (const Order& o : orders->orders(96)) n += marker(o) ? 1 : 0;
    return n;
  }
  static constexpr const char* kMarker = "zq-order-marker";

  // Moves a step to state as its job queue daemon's report would, preempted by origin.
  void moveTo(cmStep* s, int state, const char* origin = "") {
    lock();
    Step::writeLock(s, "test", __LINE__);
    daemon->dequeue_step(s);
    s->state = state;
    s->preemptOrigin = origin;
    daemon->enqueue_step(s);
    Step::unlock(s, "test", __LINE__);
    unlock();
  }

  static void setList(Vector<string>& list, const std::vector<std::string>& items) {
    list.clear();
    for (const std::string& i : items) list.insert(string(i.c_str()));
  }

  static inline FakeDaemon* orders = nullptr;
};

}  // namespace zqtest
