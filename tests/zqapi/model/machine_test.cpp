/*
 * Checks machine, cluster, adapter and resource records: their setters and lookups, their trip
 * over the wire, and their build from a configuration. Many tests fill a record, send it, decode
 * the bytes into a new or an existing object and compare; cut or inconsistent bytes must yield no
 * object. Some tests decode into one machine on one thread while another thread decodes into it or
 * sends it. The machine registry, the known clusters and the default printer are shared by the
 * process, so the fixtures empty them after a test. Reference counts are checked because lookups
 * such as locate hand the caller a reference to release.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/zqapi/log/Capture.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/CpuManager.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/ZqResource.h"
#include "lib/stream/StreamConnection.h"
#include "lib/trans/MachineQueue.h"
#include "tests/zqapi/object/ObjectTestSupport.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/expr/Expr.h"
#include "zqapi/log/Printer.h"
#include "zqapi/object/ContextExprContext.h"

namespace {

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZqMachine::register_model_kinds();
  }
  // Registry and default printer belong to the process. The printer must not outlast a test,
  // because a LineSink writes into a vector that is local to the test body.
  void TearDown() override {
    Machine::clear_registry();
    Printer::setDefPrinter(nullptr);
  }
};

// A machine with a value in every kind of field.
void fill(ZqMachine& m) {
  // The numbers and texts differ from field to field, so two fields swapped on the wire would fail
  // the comparison. A new field needs a value here and a check in RoundTripsThroughTheWire.
  m.set_architecture("x86_64");
  m.set_opsys("Linux6");
  m.set_subnet("10.1.0");
  m.set_cpus(16);
  m.set_custom_metric(-3);
  // 5000000000 does not fit in 32 bits, so a disk size narrowed on its way would come back
  // changed.
  m.set_disk(5000000000L);
  m.set_real_memory(65536);
  m.set_total_real_memory(70000);
  m.set_free_real_memory(1234);
  m.set_swap_space(8192);
  m.set_tmp(77);
  m.set_large_page_real_memory(2048);
  m.set_load_average(0.75);
  m.set_machine_speed(2.5);
  m.set_keyboard_idle(600);
  m.set_startd_state("Idle");
  m.set_startd_zqversion("1.2.3");
  m.set_level("6.1.0");
  m.max_starters = 4;
  m.schedd_state = ZqMachine::SCHEDD_DRAINING;
  m.start_expr = "LoadAvg < 1.5";
  m.feature_list.insert("gpu");
  m.feature_list.insert("ssd");
  m.pool_list.insert(1);
  m.pool_list.insert(3);
  m.append_step("node1.5.0");
  m.get_reservation_list().insert("node1.r.1");
}

TEST_F(MachineTest, RoundTripsThroughTheWire) {
  ZqMachine sent;
  sent.setName("node1.example");
  fill(sent);
  objtest::Wire wire;
  ASSERT_TRUE(sent.route(wire.out()));
  wire.words();
  auto reader = wire.reader();
  // Starting from null asks the decoder to create the record. The test then owns it and gives it
  // back with free_elem at the end.
  Element* got = nullptr;
  ASSERT_TRUE(Element::route_decode(*reader, got));
  auto* m = dynamic_cast<ZqMachine*>(got);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->name().data(), "node1.example");
  EXPECT_STREQ(m->architecture.data(), "x86_64");
  EXPECT_STREQ(m->opsys.data(), "Linux6");
  EXPECT_STREQ(m->subnet.data(), "10.1.0");
  EXPECT_EQ(m->cpus, 16);
  EXPECT_EQ(m->custom_metric, -3);
  EXPECT_EQ(m->disk, 5000000000L);
  EXPECT_EQ(m->real_memory, 65536);
  EXPECT_EQ(m->total_real_memory, 70000);
  EXPECT_EQ(m->free_real_memory, 1234);
  EXPECT_EQ(m->swap_space, 8192);
  EXPECT_EQ(m->tmp, 77);
  EXPECT_EQ(m->large_page_real_memory, 2048);
  EXPECT_DOUBLE_EQ(m->load_average, 0.75);
  EXPECT_DOUBLE_EQ(m->machine_speed, 2.5);
  EXPECT_EQ(m->keyboard_idle, 600);
  EXPECT_STREQ(m->startd_state.data(), "Idle");
  EXPECT_STREQ(m->startd_zqversion.data(), "1.2.3");
  EXPECT_STREQ(m->level().data(), "6.1.0");
  EXPECT_EQ(m->max_starters, 4);
  EXPECT_EQ(m->schedd_state, ZqMachine::SCHEDD_DRAINING);
  EXPECT_STREQ(m->start_expr.data(), "LoadAvg < 1.5");
  ASSERT_EQ(m->feature_list.size(), 2);
  EXPECT_STREQ(m->feature_list[1].data(), "ssd");
  ASSERT_EQ(m->pool_list.size(), 2);
  EXPECT_EQ(m->pool_list[1], 3);
  ASSERT_EQ(m->step_list.size(), 1);
  EXPECT_STREQ(m->step_list[0].data(), "node1.5.0");
  ASSERT_EQ(m->reservation_list.size(), 1);
  EXPECT_STREQ(m->reservation_list[0].data(), "node1.r.1");
  Element::free_elem(got);
}

TEST_F(MachineTest, ATruncatedRecordFailsCleanly) {
  ZqMachine sent;
  sent.setName("node1");
  fill(sent);
  objtest::Wire wire;
  ASSERT_TRUE(sent.route(wire.out()));
  std::vector<uint32_t> body = wire.words();
  // The cut is counted in bytes, four to a word. Steps of 3 give 1, 4, 7, 10, so the cuts fall at
  // all four offsets within a word, not just between fields.
  for (size_t cut = 1; cut < body.size() * 4; cut += 3) {
    auto reader = objtest::readerOf(body, cut);
    Element* got = nullptr;
    EXPECT_FALSE(Element::route_decode(*reader, got)) << cut;
    // A failed decode must leave the pointer null: the caller has nothing to free and cannot
    // mistake half a record for a whole one.
    EXPECT_EQ(got, nullptr);
  }
}

// A machine whose daemon reported its run policy and processors.
void fillChildren(ZqMachine& m) {
  auto p = std::make_unique<ZqRunpolicy>();
  p->start_expr = "KeyboardIdle > 60";
  p->machine_mode = "shared";
  p->max_tasks_per_machine = 6;
  p->dstg_max_tasks_per_machine = 1;
  // The members are name, max_count, starters_inuse and flags, in that order: "small" allows 4 and
  // has 1 starter in use, "stage" allows 1 and carries flag 0x8.
  p->runclasses = {{"small", 4, 1, 0}, {"stage", 1, 0, 0x8}};
  // Ownership moves into the machine; p is empty from here on.
  m.setRunpolicy(std::move(p));
  m.smt_state = 1;
  m.rset_support = 0;
  auto* cpu = new CpuManager;
  cpu->setCpus(4);
  // The specification picks which of the managers is being set, and the machine takes over the
  // pointer, so nothing in this function deletes it.
  m.takeProcessorManager(SPEC_MachineCpuManager, cpu);
  auto* mcm = new McmManager;
  mcm->setCpus(4);
  ContextList<ZqMcm>::cursor_t mc = nullptr;
  for (int i = 0; i < 2; ++i) {
    auto* z = new ZqMcm;
    z->id = i;
    z->cpus = BitArray(4);
    // Module 0 holds CPUs 0 and 1, module 1 holds CPUs 2 and 3, which together cover the 4 CPUs of
    // the manager.
    z->cpus.set(2 * i);
    z->cpus.set(2 * i + 1);
    mcm->mcms.insert_last(z, mc);
  }
  m.takeProcessorManager(SPEC_MachineMcmManager, mcm);
  auto* cores = new PCoreManager;
  ContextList<ZqPCore>::cursor_t pc = nullptr;
  auto* core = new ZqPCore;
  core->threads = BitArray(4, 1);
  cores->cores.insert_last(core, pc);
  m.takeProcessorManager(SPEC_MachinePCoreManager, cores);
}

TEST_F(MachineTest, RunPolicyAndProcessorsTravelAsChildren) {
  ZqMachine sent;
  sent.setName("node2");
  fillChildren(sent);
  objtest::Wire wire;
  ASSERT_TRUE(sent.route(wire.out()));
  std::vector<uint32_t> body = wire.words();
  Element* got = nullptr;
  // The reader is a temporary that lives until the end of the full expression, which is as long as
  // the decode needs it.
  ASSERT_TRUE(Element::route_decode(*objtest::readerOf(body), got));
  auto* m = dynamic_cast<ZqMachine*>(got);
  ASSERT_NE(m, nullptr);
  const ZqRunpolicy* p = m->runpolicy();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->start_expr.data(), "KeyboardIdle > 60");
  EXPECT_STREQ(p->machine_mode.data(), "shared");
  EXPECT_EQ(p->get_max_tasks_per_machine(), 6);
  EXPECT_EQ(p->get_dstg_max_tasks_per_machine(), 1);
  ASSERT_EQ(p->runclasses.size(), 2u);
  EXPECT_STREQ(p->runclasses[1].name.data(), "stage");
  EXPECT_EQ(p->runclasses[0].max_count, 4);
  EXPECT_EQ(p->runclasses[0].starters_inuse, 1);
  EXPECT_EQ(p->runclasses[1].flags, 0x8);
  EXPECT_EQ(m->smt_state, 1);
  EXPECT_EQ(m->rset_support, 0);
  ASSERT_NE(m->cpuManager(), nullptr);
  EXPECT_EQ(m->cpuManager()->cpus.ones(), 4);
  ASSERT_NE(m->mcmManager(), nullptr);
  EXPECT_EQ(m->mcmManager()->mcms.list.count, 2);
  ASSERT_NE(m->pcoreManager(), nullptr);
  EXPECT_EQ(m->pcoreManager()->cores.list.count, 1);
  Element::free_elem(got);

  // Every cut of the record fails without a record left behind.
  for (size_t cut = 1; cut < body.size() * 4; cut += 5) {
    Element* part = nullptr;
    EXPECT_FALSE(Element::route_decode(*objtest::readerOf(body, cut), part)) << cut;
    EXPECT_EQ(part, nullptr);
  }
}

// A sender whose run-class arrays disagree.
class SkewedRunpolicy : public ZqRunpolicy {
 public:
  // Names the one array to falsify; values is what goes out in its place.
  ZQ_Specification skewed = SPEC_RunclassFlags;
  SimpleVector<int> values;
  // Sending asks fetch for the value of a field, so overriding it is enough to put a false array
  // on the wire. The other specifications still come from the base class, which keeps the rest of
  // the record well formed.
  Element* fetch(ZQ_Specification spec) override {
    if (spec == skewed) return Element::allocate_array(KIND_Integer, values);
    return ZqRunpolicy::fetch(spec);
  }
};

// The record of a machine with a run policy and processor managers, as sent; empty when it
// cannot be sent.
std::vector<uint32_t> recordWithChildren(const char* name) {
  ZqMachine sent;
  sent.setName(name);
  fillChildren(sent);
  objtest::Wire wire;
  // ASSERT_ macros return without a value and so cannot be used in a function that returns one. An
  // empty vector reports the failure, and callers must check for it before decoding.
  if (!sent.route(wire.out())) return {};
  return wire.words();
}

// A registered machine is decoded in place by every record that names it; two threads that
// read such records at once (two starters' status reports at the execute-node daemon) both
// replace its run policy and processor managers: each replacement is whole, none frees a
// policy twice.
TEST_F(MachineTest, ConcurrentDecodesIntoOneMachineReplaceItsChildrenWhole) {
  // Both threads read this one vector. It is const and outlives them, and a decode makes its own
  // reader, so the machine is the only thing they both change.
  const std::vector<uint32_t> body = recordWithChildren("node2");
  ASSERT_FALSE(body.empty());
  ZqMachine target;
  target.setName("node2");
  auto decodeMany = [&] {
    // A single round could pass without the threads ever meeting; thousands make it likely that
    // two replacements overlap.
    for (int i = 0; i < 3000; ++i) {
      // Pointing e at the machine asks for decoding in place, and the check after the decode makes
      // sure that no second machine was made.
      Element* e = &target;
      ASSERT_TRUE(Element::route_decode(*objtest::readerOf(body), e));
      ASSERT_EQ(e, &target);
    }
  };
  std::thread a(decodeMany), b(decodeMany);
  a.join();
  b.join();
  // The children are looked at only after both joins, when no decode can replace them any more.
  ASSERT_NE(target.runpolicy(), nullptr);
  EXPECT_STREQ(target.runpolicy()->start_expr.data(), "KeyboardIdle > 60");
}

// While one thread decodes a record naming the machine (a starter's status report), another
// sends a record that holds it (a starter fetching its job): the send never reads a run policy
// or processor manager that the decode has just replaced and freed.
TEST_F(MachineTest, AMachineSentWhileARecordIsDecodedIntoItIsSentWhole) {
  const std::vector<uint32_t> body = recordWithChildren("node4");
  ASSERT_FALSE(body.empty());
  ZqMachine target;
  target.setName("node4");
  // The machine gets its children before the thread starts, so the first sends already have a
  // policy and managers to read while the decodes replace them.
  fillChildren(target);
  std::thread decoder([&] {
    for (int i = 0; i < 3000; ++i) {
      Element* e = &target;
      ASSERT_TRUE(Element::route_decode(*objtest::readerOf(body), e));
    }
  });
  for (int i = 0; i < 3000; ++i) {
    objtest::Wire out;
    // The bytes are not compared, because they may come from before or after a replacement; what
    // counts is that the send succeeds.
    ASSERT_TRUE(target.route(out.out()));
  }
  decoder.join();
}

// Bytes of a record that stop halfway until released: a peer whose rest is still on its way.
class StallingConnection : public MemoryConnection {
 public:
  // stallAt is the number of bytes handed out before the reader is held up.
  StallingConnection(const std::vector<char>& bytes, size_t stallAt)
      : MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())), left_(stallAt) {}
  // Delivers at most left_ bytes, then blocks the reading thread until release. With 10 bytes
  // left, a read of 8 may return 8, the next is cut to 2, and the one after that stalls. Only the
  // reading thread touches left_, so it needs no lock; the two flags are shared with the test
  // thread and are guarded by m_.
  int read(void* buffer, unsigned length) override {
    if (left_ == 0) {
      std::unique_lock<std::mutex> lock(m_);
      stalled_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      // SIZE_MAX means no limit: later reads go straight through and are no longer counted down.
      left_ = SIZE_MAX;
    }
    const int got = MemoryConnection::read(buffer, static_cast<unsigned>(std::min<size_t>(length, left_)));
    if (got > 0 && left_ != SIZE_MAX) left_ -= static_cast<size_t>(got);
    return got;
  }
  // Returns once the reader has used up its first bytes and is blocked. It would wait forever if
  // the reader stopped earlier, so the stall point must lie inside the data that is read.
  void waitStalled() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return stalled_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    // The flag stays set, so a reader that reaches its stall point only after the release does not
    // block.
    released_ = true;
    cv_.notify_all();
  }

 private:
  size_t left_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stalled_ = false, released_ = false;
};

// A record naming the machine is read from a peer whose bytes stop halfway; meanwhile the
// machine is sent. The send must not wait for the peer (in one process, that peer may be the
// very thread that is sending).
TEST_F(MachineTest, AMachineIsSentWhileARecordNamingItWaitsForItsPeer) {
  const std::vector<uint32_t> body = recordWithChildren("node5");
  ASSERT_FALSE(body.empty());
  std::vector<char> bytes;
  auto put = [&](uint32_t v) {
    // Bytes go out with the highest first: 0x01020304 becomes 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(v >> shift));
  };
  // The record is preceded by a word with its top bit set and the length in bytes in the bits
  // below: 10 body words give 0x80000028. The length must match the body that follows.
  put(0x80000000u | static_cast<uint32_t>(4 * body.size()));
  for (uint32_t v : body) put(v);
  ZqMachine target;
  target.setName("node5");
  fillChildren(target);
  // Half of the bytes are enough to bring the reader into the record without letting it finish.
  auto* peer = new StallingConnection(bytes, bytes.size() / 2);
  std::thread decoder([&] {
    ZqStream in(peer);
    in.decode();
    in.skiprecord();
    Element* e = &target;
    EXPECT_TRUE(Element::route_decode(in, e));
  });
  // Starting the send before this point would prove nothing, since the decode might not have
  // begun.
  peer->waitStalled();
  // launch::async forces a thread of its own. A deferred call would not run until get, and
  // wait_for would not report it as ready.
  auto sent = std::async(std::launch::async, [&] {
    objtest::Wire out;
    return target.route(out.out());
  });
  // The time limit turns a blocked send into a failed check. Waiting without one would hang the
  // test, because the decoder resumes only on the release below.
  const bool finished = sent.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Release has to come before the join: the decoder sits in read until then. It also frees a send
  // that was waiting for the decoder, so that get below can return.
  peer->release();
  decoder.join();
  EXPECT_TRUE(finished) << "the send waited for the peer of a decode";
  EXPECT_TRUE(sent.get());
}

// The classes of a run policy travel as parallel arrays, one per attribute, and entry i of each
// array belongs to class i. Arrays of different lengths cannot be paired, and a count below 0 has
// no meaning, so one bad array refuses the whole machine record.
TEST_F(MachineTest, RunPolicyWithUnevenOrNegativeClassesIsRefused) {
  struct Case {
    const char* what;
    ZQ_Specification spec;
    std::vector<int> values;
  } cases[] = {
      {"a flag short", SPEC_RunclassFlags, {0}},
      {"a maximum too many", SPEC_RunclassMaxCounts, {1, 2, 3}},
      {"a negative maximum", SPEC_RunclassMaxCounts, {1, -2}},
      {"negative starters", SPEC_RunclassStartersInuse, {-1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZqMachine sent;
    sent.setName("node3");
    auto p = std::make_unique<SkewedRunpolicy>();
    // Two classes mean that arrays of exactly two entries fit; {0} is one short and {1, 2, 3} is
    // one too many.
    p->runclasses = {{"a", 1, 0, 0}, {"b", 1, 0, 0}};
    p->skewed = c.spec;
    for (int v : c.values) p->values.insert(v);
    sent.setRunpolicy(std::move(p));
    objtest::Wire wire;
    // The sender does not notice the mismatch; refusing it is up to the decoding side.
    ASSERT_TRUE(sent.route(wire.out()));
    Element* got = nullptr;
    EXPECT_FALSE(Element::route_decode(*objtest::readerOf(wire.words()), got));
    EXPECT_EQ(got, nullptr);
  }
}

TEST_F(MachineTest, ListDecodingFindsRegisteredMachines) {
  // The registry was empty, so get_machine made this record; find_machine and locate only look.
  Machine* known = Machine::get_machine("node7");
  ASSERT_NE(dynamic_cast<ZqMachine*>(known), nullptr);
  known->addAlias("node7-ib");
  ZqMachine* m = nullptr;
  {
    // The key is the alias in capitals: lookup covers aliases as well as names and ignores case.
    // The deleter hands the element back through deallocate, also when a check leaves the block
    // early.
    std::unique_ptr<Element, void (*)(Element*)> key(Element::allocate_string("NODE7-IB"),
                                                     [](Element* e) { e->deallocate(); });
    m = ZqMachine::locate(*key);
    EXPECT_EQ(m, known);
    EXPECT_EQ(m->display_ref(), 2);  // the registry's and ours
    EXPECT_TRUE(m->matches(key.get()));
    // Returns the reference that locate added, which leaves the registry's.
    m->rel_ref("test");
  }
  std::unique_ptr<Element, void (*)(Element*)> other(Element::allocate_string("node8"),
                                                     [](Element* e) { e->deallocate(); });
  EXPECT_EQ(ZqMachine::locate(*other), nullptr);
  // Where locate finds nothing, allocate makes the machine and enters it in the registry under the
  // key.
  ZqMachine* made = ZqMachine::allocate(*other);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(Machine::find_machine("node8"), made);
  EXPECT_EQ(made->display_ref(), 1);  // the registry's alone: the caller gets none
}

TEST_F(MachineTest, ReferenceTracesNameTheMachineEvenAfterItIsGone) {
  std::vector<std::string> lines;
  // A trace needs both D_REFCOUNT and D_MACHINE. The sink keeps a pointer to lines, which is why
  // lines is declared before the printer is installed.
  Printer::setDefPrinter(new Printer(new LineSink(&lines), D_ALWAYS | D_REFCOUNT | D_MACHINE));
  auto* m = new ZqMachine;
  m->setName("gone.example");
  m->get_ref("holder");
  // The count falls from 1 to 0 and the machine goes away, so m must not be used after this. The
  // trace still carries the name, and a null label is printed as NULL.
  m->rel_ref(nullptr);
  EXPECT_TRUE(contains(lines, "+REF(MACHINE): gone.example: count incremented to 1, label holder.\n"));
  EXPECT_TRUE(contains(lines, "-REF(MACHINE): gone.example: count decremented to 0, label NULL.\n"));

  // Either category alone writes nothing.
  lines.clear();
  Printer::setDefPrinter(new Printer(new LineSink(&lines), D_ALWAYS | D_REFCOUNT));
  auto* quiet = new ZqMachine;
  quiet->get_ref("x");
  quiet->rel_ref("x");
  EXPECT_FALSE(contains(lines, "REF(MACHINE)"));
}

TEST_F(MachineTest, SettersAndLists) {
  ZqMachine m;
  // A delay below 0 ends up as 0, not as a negative wait.
  m.set_hierarchical_level_delay(-2.5);
  EXPECT_EQ(m.hierarchical_level_delay, 0);
  m.set_hierarchical_level_delay(1.5);
  EXPECT_EQ(m.hierarchical_level_delay, 1.5);

  m.append_feature("gpu");
  m.append_feature("gpu");
  EXPECT_EQ(m.feature_list.size(), 1);
  m.append_pool(7);
  m.append_pool(7);
  EXPECT_EQ(m.pool_list.size(), 1);

  SimpleVector<string> names;
  names.insert("a");
  names.insert("b");
  names.insert("a");
  Element* list = Element::allocate_array(KIND_String, names);
  // The setters take the values and leave the element with the caller: the same list is used three
  // times and deallocated once at the end. Features drop the second "a", so three names give two
  // entries.
  m.set_feature_list(list);
  EXPECT_EQ(m.feature_list.size(), 2);  // a, b
  m.set_step_list(list);
  EXPECT_EQ(m.step_list.size(), 3);  // steps keep duplicates
  // Appending keeps what is there: 3 steps and 3 more make 6, whereas set_step_list replaces the
  // list.
  m.append_step_list(list);
  EXPECT_EQ(m.step_list.size(), 6);
  // A null list clears the features; it is not treated as an error.
  m.set_feature_list(nullptr);
  EXPECT_EQ(m.feature_list.size(), 0);
  list->deallocate();

  // Lists of the wrong kind change nothing.
  SimpleVector<int> pools;
  pools.insert(2);
  Element* ints = Element::allocate_array(KIND_Integer, pools);
  // Integers offered as features are ignored, but the same element is a proper list for the pools
  // below.
  m.append_feature_list(ints);
  EXPECT_EQ(m.feature_list.size(), 0);
  m.set_pool_list(ints);
  ASSERT_EQ(m.pool_list.size(), 1);
  EXPECT_EQ(m.pool_list[0], 2);
  ints->deallocate();
}

TEST_F(MachineTest, UnknownFieldsAreSkippedNotFatal) {
  ZqMachine m;
  // Null tells the caller that there is no such field, whether it is asked for by number or by
  // name.
  EXPECT_EQ(m.fetch(static_cast<ZQ_Specification>(25999)), nullptr);
  EXPECT_EQ(m.fetch("NoSuchAttribute"), nullptr);
  // A text where a number belongs is refused without changing the field.
  m.cpus = 3;
  // The result 0 reports the refusal, and the 3 set above must survive it.
  EXPECT_EQ(m.insert(SPEC_MachineCpus, Element::allocate_string("many")), 0);
  EXPECT_EQ(m.cpus, 3);
}

// Writes the record and decodes a new one from the bytes.
template <class T>
T* roundTrip(Context& sent) {
  // Returns a new object that the caller frees with free_elem, or null when the decode fails or
  // gives another kind. EXPECT_ is used because ASSERT_ cannot return from a function with a
  // result, so callers check for null.
  objtest::Wire wire;
  EXPECT_TRUE(sent.route(wire.out()));
  wire.words();
  auto reader = wire.reader();
  Element* got = nullptr;
  EXPECT_TRUE(Element::route_decode(*reader, got));
  T* typed = dynamic_cast<T*>(got);
  // A record of the wrong kind is freed here, as the caller only gets null and could not do it.
  if (typed == nullptr) Element::free_elem(got);
  return typed;
}

TEST_F(MachineTest, ResourceUsageIsChargedPerStep) {
  // Ten units in all: s1 takes 4 and later 2, s2 takes 3, so 9 are in use. The request of s3 for 2
  // is refused whole, without handing out the 1 that is left.
  ZqResource r("licA", 10);
  EXPECT_EQ(r.consume(4, "s1"), 1);
  EXPECT_EQ(r.consume(3, "s2"), 1);
  EXPECT_EQ(r.consume(2, "s1"), 1);
  EXPECT_EQ(r.consume(2, "s3"), 0);  // only 1 left
  EXPECT_EQ(r.amountUsedByStep("s1"), 6u);
  EXPECT_EQ(r.available(), 1u);
  EXPECT_EQ(r.amount.getReal(), 9u);
  string text;
  EXPECT_EQ(r.display(text), 0);
  // The text gives what is available, then the initial amount.
  EXPECT_STREQ(text.data(), " licA(1,10)");
  r.deleteUsage("s1");
  // Deleting the usage of a step that has none changes nothing: the 3 units of s2 remain.
  r.deleteUsage("unknown");
  EXPECT_EQ(r.amountUsedByStep("s1"), 0u);
  EXPECT_EQ(r.used(), 3u);
  EXPECT_EQ(r.amount.getReal(), 3u);

  r.kind = ZqResource::RESOURCE_MEMORY;
  r.flags = 5;
  ZqResource* got = roundTrip<ZqResource>(r);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->name.data(), "licA");
  EXPECT_EQ(got->kind, ZqResource::RESOURCE_MEMORY);
  EXPECT_EQ(got->initial, 10u);
  EXPECT_EQ(got->flags, 5);
  EXPECT_EQ(got->amountUsedByStep("s2"), 3u);
  // The decoded record still balances: 10 initial less the 3 charged to s2 leaves 7.
  EXPECT_EQ(got->available(), 7u);
  Element::free_elem(got);

  ZqResource none("x", 0);
  text = "";
  // A resource with an initial amount of 0 is both exhausted and unused, so the result is a set of
  // bits, not a single state.
  EXPECT_EQ(none.display(text), ZqResource::DISPLAY_EXHAUSTED | ZqResource::DISPLAY_UNUSED);
}

TEST_F(MachineTest, ResourceRefusesUsagesThatDoNotPair) {
  ZqResource r("licA", 10);
  SimpleVector<string> steps;
  steps.insert("s1");
  SimpleVector<int64_t> amounts;
  amounts.insert(2);
  amounts.insert(-7);
  EXPECT_EQ(r.insert(SPEC_ResourceUsageSteps, Element::allocate_array(KIND_String, steps)), 1);
  // Steps and amounts arrive as two arrays and are paired by index. Two amounts for one step do
  // not pair, and -7 is no usage either. The refusal also drops the step names accepted just
  // before, so no step is left without an amount.
  EXPECT_EQ(r.insert(SPEC_ResourceUsageAmounts, Element::allocate_array(KIND_Int64, amounts)), 0);
  EXPECT_EQ(r.used(), 0u);
  EXPECT_EQ(r.usage_steps.size(), 0);
  EXPECT_EQ(r.insert(SPEC_ResourceInitial, Element::allocate_int64(-1)), 0);
  EXPECT_EQ(r.initial, 10u);
}

TEST_F(MachineTest, ResourceRequestsTravelAndAreFoundByName) {
  // 1 << 40 exceeds 32 bits and would come back as 0 if the amount were narrowed.
  ZqResourceReq req("ConsumableMemory", 1ull << 40);
  req.set_mpl_id(0);
  ZqResourceReq* got = roundTrip<ZqResourceReq>(req);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->name.data(), "ConsumableMemory");
  EXPECT_EQ(got->amount, 1ull << 40);
  EXPECT_EQ(got->state(), ZqResourceReq::REQ_UNMET);
  Element::free_elem(got);

  // An index beyond the virtual spaces is refused.
  ZqResourceReq r2("x", 1);
  // The table has a single virtual space here, so index 5 is out of range and the index stays 0.
  EXPECT_EQ(r2.insert(SPEC_ResourceReqMplId, Element::allocate_int(5)), 0);
  EXPECT_EQ(r2.get_mpl_id(), 0);

  ResourceReqList list;
  list.add("ConsumableCpus", 2);
  list.add("licA", 1);
  // Names are matched without regard to case, so this replaces the 2 of "ConsumableCpus" with 4
  // and does not add a third entry.
  list.add("consumablecpus", 4);
  ASSERT_NE(list.getResourceReq("CONSUMABLECPUS"), nullptr);
  EXPECT_EQ(list.getResourceReq("ConsumableCpus")->amount, 4u);
  EXPECT_EQ(list.getResourceReq("licB"), nullptr);
  EXPECT_EQ(list.list.count, 2);

  // A node's list is decoded into the node's own list.
  objtest::Wire wire;
  ASSERT_TRUE(list.route(wire.out()));
  wire.words();
  auto reader = wire.reader();
  ResourceReqList copy;
  copy.add("stale", 9);
  // Decoding in place replaces the contents: "stale" must be gone, not merged with the two
  // requests received.
  Element* into = &copy;
  ASSERT_TRUE(Element::route_decode(*reader, into));
  EXPECT_EQ(copy.list.count, 2);
  EXPECT_EQ(copy.getResourceReq("stale"), nullptr);
  ASSERT_NE(copy.getResourceReq("licA"), nullptr);
  EXPECT_EQ(copy.getResourceReq("licA")->amount, 1u);
}

TEST_F(MachineTest, AdapterKindsAnswerForTheirBases) {
  // All nine kinds are tried against each adapter made, 81 checks in all, so an adapter that
  // claims a kind it lacks fails as surely as one that denies a base.
  const ZQ_Type kinds[] = {KIND_ZqAdapter,          KIND_ZqSwitchAdapter,
                           KIND_ZqUnlistedSwitchAdapter, KIND_ZqAdapterManager,
                           KIND_ZqRCxtSwitchAdapter,  KIND_ZqAggregateAdapter,
                           KIND_ZqStripedAdapter,     KIND_ZqIbSwitchAdapter,
                           KIND_ZqIbUsageSwitchAdapter};
  struct {
    ZQ_Type made;
    std::vector<ZQ_Type> is;  // besides the plain adapter kind
  } cases[] = {
      {KIND_ZqAdapter, {}},
      {KIND_ZqSwitchAdapter, {KIND_ZqSwitchAdapter}},
      {KIND_ZqUnlistedSwitchAdapter, {KIND_ZqSwitchAdapter, KIND_ZqUnlistedSwitchAdapter}},
      {KIND_ZqRCxtSwitchAdapter, {KIND_ZqSwitchAdapter, KIND_ZqRCxtSwitchAdapter}},
      {KIND_ZqIbSwitchAdapter, {KIND_ZqSwitchAdapter, KIND_ZqIbSwitchAdapter}},
      {KIND_ZqIbUsageSwitchAdapter,
       {KIND_ZqSwitchAdapter, KIND_ZqIbSwitchAdapter, KIND_ZqIbUsageSwitchAdapter}},
      {KIND_ZqAdapterManager, {KIND_ZqAdapterManager}},
      {KIND_ZqAggregateAdapter, {KIND_ZqAdapterManager, KIND_ZqAggregateAdapter}},
      {KIND_ZqStripedAdapter, {KIND_ZqAdapterManager, KIND_ZqStripedAdapter}},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ZqAdapter> a(ZqAdapter::make(c.made));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sub_type(), c.made);
    for (ZQ_Type k : kinds) {
      bool expected = k == KIND_ZqAdapter;
      for (ZQ_Type t : c.is) expected = expected || t == k;
      EXPECT_EQ(a->isType(k), expected ? 1 : 0) << c.made << " isType " << k;
    }
  }
  // A kind that is no adapter gives null, which callers of make have to expect.
  EXPECT_EQ(ZqAdapter::make(KIND_ZqMachine), nullptr);
}

TEST_F(MachineTest, AdapterManagerTravelsWithItsAdapters) {
  ZqAggregateAdapter agg;
  agg.name = "node1-agg";
  agg.network_id = 1ll << 40;
  // The adapters are created on the heap because manage hands them to the aggregate; the test does
  // not delete them.
  auto* ib = new ZqIbUsageSwitchAdapter;
  ib->name = "node1-ib0";
  ib->adapter_name = "ib0";
  ib->port_number = 1;
  ib->usage_count = 3;
  auto* rc = new ZqRCxtSwitchAdapter;
  rc->name = "node1-sn0";
  rc->rcxt_blocks = 12;
  agg.manage(ib);
  agg.manage(rc);

  ZqAggregateAdapter* got = roundTrip<ZqAggregateAdapter>(agg);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->name.data(), "node1-agg");
  EXPECT_EQ(got->network_id, 1ll << 40);
  std::vector<ZqAdapter*> seen;
  // Returning true from the visitor asks for the next adapter, and traverse returns true when it
  // was not stopped. The order is that of the manage calls, which the casts below rely on.
  EXPECT_TRUE(got->traverse([&](ZqAdapter* a) {
    seen.push_back(a);
    return true;
  }));
  ASSERT_EQ(seen.size(), 2u);
  auto* ib2 = dynamic_cast<ZqIbUsageSwitchAdapter*>(seen[0]);
  ASSERT_NE(ib2, nullptr);
  EXPECT_STREQ(ib2->adapter_name.data(), "ib0");
  EXPECT_EQ(ib2->port_number, 1);
  EXPECT_EQ(ib2->usage_count, 3);
  auto* rc2 = dynamic_cast<ZqRCxtSwitchAdapter*>(seen[1]);
  ASSERT_NE(rc2, nullptr);
  EXPECT_EQ(rc2->rcxt_blocks, 12);
  int visits = 0;
  // The first call makes visits 1, and 1 < 1 is false, so the walk stops there and traverse passes
  // the false on.
  EXPECT_FALSE(got->traverse([&](ZqAdapter*) { return ++visits < 1; }));
  EXPECT_EQ(visits, 1);
  Element::free_elem(got);
}

namespace fs = std::filesystem;

// An installed configuration read from a private directory.
class MachineConfigTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal. Every test gets its own directory, which keeps parallel runs
    // apart.
    char tmpl[] = "/tmp/zq_machine_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    MachineTest::TearDown();
    ZqMCluster::clear_known();
    fs::remove_all(dir_);
  }
  // Writes both files anew and loads them, so a second call in one test acts as a reread. config
  // must be empty or end with a newline, because the ADMIN_FILE line is appended directly to it.
  void load(const std::string& admin, const std::string& config = "") {
    // The stream is a temporary that is flushed and closed at the end of the statement, so both
    // files are complete before they are loaded.
    std::ofstream(dir_ + "/Zorq_config") << config << "ADMIN_FILE = " << dir_ << "/admin\n";
    std::ofstream(dir_ + "/admin") << admin;
    // Kept in a named string because src holds only the pointer from c_str, which must stay valid
    // during the load.
    const std::string path = dir_ + "/Zorq_config";
    ZqConfigSources src;
    src.config_file = path.c_str();
    src.host = "node1.example";
    ASSERT_EQ(ZqConfig::load("test", &src), 0);
  }
  std::string dir_;
};

TEST_F(MachineConfigTest, BuiltFromItsStanzaAnswersExpressions) {
  load("default: type = machine\n"
       "\tmax_starters = 2\n"
       "\tarch = x86_64\n"
       "node1.example: type = machine\n"
       "\talias = node1\n"
       "\tfeature = gpu ssd\n"
       "\tpool_list = 1 3\n"
       "\tspeed = 2.5\n"
       "\tstart = LoadAvg < 1.5\n"
       "node2.example: type = machine\n"
       "\tpool_list = 4 many\n");
  auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine("node1.example"));
  ASSERT_NE(m, nullptr);
  // get_machine supplies the record, and init fills it from the stanza of that name, with the
  // default stanza giving what the machine's own leaves out.
  m->init(m->name());
  EXPECT_EQ(m->max_starters, 2);  // from the default stanza
  EXPECT_DOUBLE_EQ(m->machine_speed, 2.5);
  EXPECT_STREQ(m->start_expr.data(), "LoadAvg < 1.5");
  EXPECT_EQ(Machine::find_machine("node1"), m);
  // The machine's features and pools have their stanzas now.
  for (auto [name, kind] : {std::pair{"gpu", ZQ_STANZA_FEATURE}, {"ssd", ZQ_STANZA_FEATURE},
                            {"3", ZQ_STANZA_POOL}}) {
    ZqStanza* s = ZqConfig::find_stanza(name, kind);
    EXPECT_NE(s, nullptr) << name;
    // find_stanza returned a counted reference, so it is given back when there is one.
    if (s) s->rel_ref();
  }
  // These values are not in the stanza; they are set by hand so that the expressions below mix
  // configured and reported fields.
  m->set_opsys("Linux6");
  m->set_real_memory(65536);
  m->set_disk(5000000000L);
  m->set_load_average(0.75);

  // Lets the evaluator look up the names in an expression as fields of this machine.
  ContextExprContext machine(m);
  // Some points to keep: names ignore case ("memory"), a list field such as Feature or Pool equals
  // a value if one entry does, a braced list on the right matches on one member, and 4000000000
  // must not be cut to 32 bits.
  struct {
    const char* text;
    int expected;
  } cases[] = {
      {"Arch == \"x86_64\" && OpSys == \"Linux6\"", 1},
      {"Memory >= 65536", 1},
      {"memory > 65536", 0},
      {"Disk > 4000000000", 1},
      {"Machine == \"node1.example\"", 1},
      {"Machine == {\"node2.example\" \"node1.example\"}", 1},
      {"Feature == \"ssd\"", 1},
      {"Feature == \"fpga\"", 0},
      {"Pool == 3", 1},
      {"LoadAvg < 1.0", 1},
      {"Speed > 2", 1},
      {"MaxStarters == 2", 1},
  };
  for (const auto& c : cases) {
    EXPR* e = scan(c.text);
    ASSERT_NE(e, nullptr) << c.text;
    // The return value is only the status, negative on an error; the truth goes to out. Starting
    // at -1 tells an unwritten result from false.
    int out = -1;
    EXPECT_GE(evaluate_bool(e, &out, &machine), 0) << c.text;
    EXPECT_EQ(out, c.expected) << c.text;
    free_expr(e);
  }
  EXPR* undefined = scan("Colour == \"blue\"");
  int out = 42;
  // A name the machine does not know is an error, not false, so callers must look at the status
  // before using out.
  EXPECT_LT(evaluate_bool(undefined, &out, &machine), 0);
  free_expr(undefined);

  // A bad pool number is left out with a message; the good one stays.
  auto* two = dynamic_cast<ZqMachine*>(Machine::get_machine("node2.example"));
  two->init(two->name());
  ASSERT_EQ(two->pool_list.size(), 1);
  EXPECT_EQ(two->pool_list[0], 4);
  // Initialising again rebuilds the list; appending would have left pool 4 twice or made the list
  // grow.
  EXPECT_EQ(two->reInit(), 1);
  EXPECT_EQ(two->pool_list.size(), 1);

  // A reread makes the records stale until they are initialised again.
  EXPECT_EQ(m->isCurrent(), 1);
  load("default: type = machine\n");
  EXPECT_EQ(m->isCurrent(), 0);
  // The reloaded file has no stanza for node1.example, yet the record can be brought up to date
  // from the default alone.
  EXPECT_EQ(m->reInit(), 1);
  EXPECT_EQ(m->isCurrent(), 1);
}

// Every PREEMPTION_SUPPORT but none lets the backfill scheduler preempt: the scheduler's
// decision and the job environment both read a setting of 0 or 1 as preemption off.
TEST_F(MachineConfigTest, EveryPreemptionSupportButNoneEnablesPreemption) {
  struct Case {
    const char* value;
    bool enabled;
  } cases[] = {{"none", false}, {"full", true}, {"no_adapter", true}, {"keep_adapter_windows", true},
               {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    load("", std::string("CLUSTER_NAME = west\nSCHEDULER_TYPE = backfill\nPREEMPTION_SUPPORT = ") + c.value + "\n");
    ZqCluster local;
    ASSERT_EQ(local.init(), 1);
    const int v = local.preemption_support;
    // The rule is spelled out by hand first, then preemptionEnabled must agree with it, so neither
    // can drift from the other unnoticed.
    EXPECT_EQ(v != 0 && v != 1, c.enabled) << v;
    EXPECT_EQ(ZqCluster::preemptionEnabled(v), c.enabled) << v;
  }
}

TEST_F(MachineConfigTest, ClustersFromTheirStanzas) {
  load("east: type = cluster\n"
       "\tmain_scale_across_cluster = true\n"
       "\tallow_scale_across_jobs = true\n"
       "\tcentral_managers = cm1.east\n"
       "\tinbound_schedds = in1.east in2.east\n"
       "west: type = cluster\n"
       "\tallow_scale_across_jobs = true\n"
       "\toutbound_schedds = out1.west\n",
       "CLUSTER_NAME = west\nSCHEDULER_TYPE = backfill\nPREEMPTION_SUPPORT = full\n"
       "SCALE_ACROSS_SCHEDULING = true\n");
  // Needs the configuration loaded just before; the result is the number of cluster stanzas, east
  // and west.
  EXPECT_EQ(ZqMCluster::load(), 2);
  ZqCluster local;
  ASSERT_EQ(local.init(), 1);
  EXPECT_STREQ(local.cluster_name.data(), "west");
  EXPECT_EQ(local.scheduler_type, ZqCluster::SCHED_BACKFILL);
  EXPECT_EQ(local.preemption_support, ZqCluster::PREEMPT_FULL);
  // CLUSTER_NAME makes this process part of west, while the flag for the main cluster is on east.
  EXPECT_EQ(local.isScaleAcrossMain(), 0);
  EXPECT_EQ(local.isScaleAcrossLocal(), 1);

  ZqMCluster* main = ZqCluster::getMainCluster();
  ASSERT_NE(main, nullptr);
  EXPECT_STREQ(main->name.data(), "east");
  // One reference belongs to the table of known clusters and one to this caller, who releases it
  // below.
  EXPECT_EQ(main->display_ref(), 2);
  // Schedd names ignore case, and the inbound and outbound lists are kept apart.
  EXPECT_TRUE(main->isInboundSchedd("IN2.east"));
  EXPECT_FALSE(main->isOutboundSchedd("in2.east"));
  main->rel_ref("test");

  // Scale-across off, or a cluster in no multicluster: not main, nothing released.
  local.cluster_name = "east";
  EXPECT_EQ(local.isScaleAcrossMain(), 1);
  local.scale_across = 0;
  EXPECT_EQ(local.isScaleAcrossMain(), 0);
  local.scale_across = 1;
  local.cluster_name = "north";
  EXPECT_EQ(local.isScaleAcrossMain(), 0);
  ZqMCluster* east = ZqMCluster::find("east");
  // Again the table's reference and the one from find: the isScaleAcrossMain calls above neither
  // kept a reference nor released one too many.
  EXPECT_EQ(east->display_ref(), 2);

  // A list that locates its clusters reuses the known record.
  ZqMCluster* sent = roundTrip<ZqMCluster>(*east);
  // Decoding from a null pointer makes a separate copy even for a known name; only locate, further
  // down, leads to the shared record.
  ASSERT_NE(sent, nullptr);
  EXPECT_NE(sent, east);
  EXPECT_EQ(sent->flags, east->flags);
  ASSERT_EQ(sent->inbound_schedds.size(), 2);
  EXPECT_STREQ(sent->inbound_schedds[1].data(), "in2.east");
  Element::free_elem(sent);
  std::unique_ptr<Element, void (*)(Element*)> key(Element::allocate_string("EAST"),
                                                   [](Element* e) { e->deallocate(); });
  ZqMCluster* found = ZqMCluster::locate(*key);
  EXPECT_EQ(found, east);
  // Both find and locate added a reference to the same record, so two releases follow.
  found->rel_ref("test");
  east->rel_ref("test");

  ZqCluster* copy = roundTrip<ZqCluster>(local);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->scheduler_type, ZqCluster::SCHED_BACKFILL);
  // The configuration sets no machine priority, so this is the default expression, and it travels
  // with the record.
  EXPECT_STREQ(copy->machprio.data(), "0 - (LoadAvg)");
  Element::free_elem(copy);
}

}  // namespace

// The queue does not exist until initMasterStarter is called. The first call fixes its port; a
// later call with another port keeps the same queue and the old port, so pointers handed out
// earlier stay valid.
TEST(MasterStarterQueue, MadeOnceWithTheFirstPort) {
  ZqMachine m;
  EXPECT_EQ(m.masterStarterQueue(), nullptr);
  m.initMasterStarter(4711);
  MachineQueue* q = m.masterStarterQueue();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->port(), 4711);
  EXPECT_EQ(q->socketType(), SOCKET_STREAM);
  EXPECT_STREQ(q->identity().data(), "port 4711");
  EXPECT_EQ(q->queuedCount(), 0);
  m.initMasterStarter(4712);
  EXPECT_EQ(m.masterStarterQueue(), q);
  EXPECT_EQ(q->port(), 4711);
}
