/*
 * Talks to the negotiator in both directions on a test's behalf. Outgoing requests each open a
 * fresh connection, send a header and, where the request has a body, an encoded machine record,
 * then close. Incoming orders reach the peer's callback, which decodes them, replies where a reply
 * is due and appends them to a list. That list is shared between the callback and the test's own
 * calls, so a mutex guards it.
 */
#include "tests/cm/FakeStartd.h"

#include <algorithm>
#include <memory>

#include "lib/model/CpuManager.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "zqapi/net/Socket.h"
#include "zqapi/object/RecordBuffer.h"

namespace zqtest {

// The header declares peer_ last, so the mutex and the order list exist before a callback can use
// them and outlive the peer on destruction.
FakeStartd::FakeStartd()
    : peer_([this](ZqStream& s, const TransHeader& h, const MungeCredential&) { answer(s, h); }) {}

void FakeStartd::answer(ZqStream& s, const TransHeader& h) {
  Order o;
  // The order number is the low 24 bits: a route_flag of 0x0100005A masks to 0x5A, which is 90.
  o.number = static_cast<int>(h.route_flag & 0xFFFFFF);
  if (o.number == 50) {
    o.read = true;
  } else if (o.number == 90) {
    string id;
    o.read = s.route(id) && s.route(o.kind);
    o.step_id = id.data();
    if (o.read) {
      s.encode();
      int done = 1;
      s.route(done);
      s.endofrecord(1);
    }
  }
  // An order is recorded even when its fields could not be read, with read left false. For 90 this
  // comes after the reply, so the negotiator may have its answer before waitOrder can see the
  // order.
  std::lock_guard<std::mutex> lk(m_);
  orders_.push_back(o);
}

datum FakeStartd::encodeReport(const Report& r) {
  // Not registered: the record only carries the values onto the wire.
  auto* m = new ZqMachine;
  // Holds the machine through the encoding; rel_ref gives the reference back once the bytes exist.
  m->get_ref(nullptr);
  m->setName(r.name.c_str());
  m->set_cpus(r.cpus);
  m->set_startd_state(r.state.c_str());
  m->set_startd_running(r.running);
  m->set_load_average(r.load);
  m->set_disk(r.disk);
  m->set_startd_configtime(r.configtime);
  m->smt_state = r.smt;
  m->rset_support = r.rset;
  if (r.consumable_cpus) {
    ContextList<ZqResource>::cursor_t cursor = nullptr;
    m->resources.insert_last(new ZqResource("ConsumableCpus", static_cast<uint64_t>(r.cpus)),
                             cursor);
  }
  if (r.runpolicy) {
    auto p = std::make_unique<ZqRunpolicy>();
    p->start_expr = r.start.c_str();
    p->max_tasks_per_machine = r.max_tasks;
    p->dstg_max_tasks_per_machine = r.dstg_max_tasks;
    for (const RunClass& c : r.classes)
      p->runclasses.emplace_back(c.name.c_str(), c.max, c.inuse, c.flags);
    m->setRunpolicy(std::move(p));
  }
  if (r.processors) {
    // The library's own classes: the receiver makes its own from the wire.
    auto* cpu = new CpuManager;
    cpu->setCpus(r.cpus);
    m->takeProcessorManager(SPEC_MachineCpuManager, cpu);
    auto set = [](const std::vector<int>& ids) {
      // The highest id sizes the map: {0, 2} gives 3 bits with 0 and 2 set, and an empty list
      // gives 0 bits.
      int top = -1;
      for (int id : ids) top = std::max(top, id);
      BitArray b(top + 1);
      for (int id : ids) b.set(id);
      return b;
    };
    if (!r.mcms.empty()) {
      auto* mm = new McmManager;
      mm->setCpus(r.cpus);
      ContextList<ZqMcm>::cursor_t cursor = nullptr;
      for (size_t i = 0; i < r.mcms.size(); ++i) {
        auto* z = new ZqMcm;
        z->id = static_cast<int>(i);
        z->cpus = set(r.mcms[i]);
        mm->mcms.insert_last(z, cursor);
      }
      m->takeProcessorManager(SPEC_MachineMcmManager, mm);
    }
    if (!r.cores.empty()) {
      auto* pm = new PCoreManager;
      ContextList<ZqPCore>::cursor_t cursor = nullptr;
      for (size_t i = 0; i < r.cores.size(); ++i) {
        auto* c = new ZqPCore;
        c->id = static_cast<int>(i);
        c->threads = set(r.cores[i]);
        pm->cores.insert_last(c, cursor);
      }
      m->takeProcessorManager(SPEC_MachinePCoreManager, pm);
    }
  }
  datum* d = record_buffer(m);
  m->rel_ref(nullptr);
  // Only the descriptor is deleted; the bytes pass to the caller through the copy, as sendReport
  // shows with its delete[].
  datum copy = *d;
  delete d;
  return copy;
}

namespace {

// Opens a proven connection to the negotiator and sends the header of number.
// With an address, the connection comes from it and the header names the machine.
ZqStream* open(int port, int number, int version, const std::string& address = "",
               const std::string& host = "localhost") {
  SocketConnection* c = address.empty() ? connectTcp(port) : connectTcpFrom(address.c_str(), port);
  if (c == nullptr) return nullptr;
  auto* s = new ZqStream(c);
  if (!sendHeader(*s, number, true, version, host)) {
    delete s;
    return nullptr;
  }
  return s;
}

bool sendReport(ZqStream& s, const FakeStartd::Report& r) {
  datum d = FakeStartd::encodeReport(r);
  bool ok = s.route(&d) && s.endofrecord(1);
  delete[] d.dptr;
  return ok;
}

}  // namespace

bool FakeStartd::sendStartdInfo(int port, const Report& r, int version) {
  ZqStream* s = open(port, 20, version, r.address, r.address.empty() ? "localhost" : r.name);
  bool ok = s && sendReport(*s, r);
  delete s;
  return ok;
}

bool FakeStartd::sendShutdown(int port, int version) {
  ZqStream* s = open(port, 27, version);
  bool ok = s && s->endofrecord(1);
  delete s;
  return ok;
}

FakeStartd::Settings FakeStartd::sendAllAdapters(int port, const Report& r, int version) {
  Settings got;
  ZqStream* s = open(port, 120, version);
  if (s && sendReport(*s, r)) {
    s->decode();
    int spec = 0;
    Element* value = nullptr;
    // (field number, value) pairs up to the list's end number.
    while (s->route(spec) && spec != 4001 && Element::route_decode(*s, value) && value) {
      got.answered = true;
      if (spec == 17038) value->to_int(got.scheduler_type);
      if (spec == 17080) value->to_int(got.preemption_support);
      Element::free_elem(value);
      value = nullptr;
    }
    // The loop also stops on a failed read, so the end number is checked again here. A list with
    // nothing but 4001 leaves both answered and ended false.
    got.ended = got.answered && spec == 4001;
  }
  delete s;
  return got;
}

std::vector<FakeStartd::Order> FakeStartd::orders() {
  std::lock_guard<std::mutex> lk(m_);
  return orders_;
}

bool FakeStartd::waitOrder(int number, int seconds) {
  return within(seconds, [&] {
    // Locking inside the predicate frees the mutex between evaluations, so answer can append.
    // Orders recorded before the call count too.
    std::lock_guard<std::mutex> lk(m_);
    for (const Order& o : orders_)
      if (o.number == number) return true;
    return false;
  });
}

}  // namespace zqtest
