/*
 * Carries execute-node reports from the wire into the machine records. The inbound side tests the
 * sender, reads a report as raw bytes, checks which machine it names and queues a local
 * transaction, which later decodes the same bytes through cmMachine. StartdReportBaseline and
 * trimConsumables serve the decoding under the machine's lock: the baseline is built before it and
 * asked after it, the trimming works on the values the report left. Two outbound transactions ask
 * a daemon to verify its jobs or tell it of a step's wall-clock limit.
 */
#include "cm/trans/StartdTransactions.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "cm/machine/MachineGroup.h"
#include "cm/machine/cmMachine.h"
#include "cm/trans/ScheddTracking.h"
#include "lib/frame/NetProcess.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "zqapi/config/ZorqUserid.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

// 1 when the installed configuration lists m among the cluster's machines.
int isConfigured(Machine* m) {
  // The caller holds the "Configuration" lock, as refuseUnlessStartd does around the call. An
  // empty machine list leaves the loop unentered and answers 0.
  SimpleVector<string> names;
  int n = ZqConfig::machine_list(names);
  for (int i = 0; i < n; ++i)
    if (m->hasName(names[i].data())) return 1;
  return 0;
}

// A decoding record stream over a received buffer (the buffer must outlive it).
struct BufferStream {
  // The direction is set first and the stream then moved to the start of a record, so a
  // BufferStream can be routed from as soon as it is built.
  explicit BufferStream(const datum& d) : s(new MemoryConnection(d)) {
    s.decode();
    s.skiprecord();
  }
  ZqStream s;
};

// The name of the machine record a report carries ("" when it holds none that decodes).
string reportedName(const datum& buffer) {
  static const char* const fn = "string reportedName(const datum&)";
  BufferStream in(buffer);
  // The report is decoded into a throwaway record, so the real one stays untouched until the name
  // has been checked. The name counts only while e still points at that scratch record after
  // decoding, and it is copied into n before rel_ref gives the record up.
  auto* scratch = new ZqMachine;
  scratch->get_ref(fn);
  Element* e = scratch;
  string n = Element::route_decode(in.s, e) && e == scratch ? scratch->name() : string();
  scratch->rel_ref(fn);
  return n;
}

// Frees a received buffer and its bytes.
void dropBuffer(datum* d) {
  delete[] d->dptr;
  delete d;
}

}  // namespace

// Null both for a missing peer and for a peer of another class. log_trans_start and
// refuseUnlessStartd test for that; receiveReport and the do_command methods use the result
// untested and so rely on the filter having answered 0.
cmMachine* InboundColTransAction::machine() const { return dynamic_cast<cmMachine*>(peer()); }

void InboundColTransAction::log_trans_start() {
  static const char* const fn = "virtual void InboundColTransAction::log_trans_start()";
  InboundTransAction::log_trans_start();
  cmMachine* m = machine();
  if (m == nullptr) {
    // [machine monitoring] A report without a machine record is outside input: the filters
    // refuse it, and it never ends the daemon.
    dprintfx(D_ALWAYS, "InboundColTransAction created with zqmachine NULL.\n");
    return;
  }
  // The reset concerns a cluster, not a machine, so it returns before the daemon test and leaves
  // HEARD_FROM alone.
  if (stream().transactionNumber() == 180) {
    // A reset from another cluster: the main cluster is in contact again.
    mainClusterHeardFrom(identity());
    return;
  }
  // Only the machine's own daemon is heard from; anyone else's report is refused later.
  if (!proven_daemon_of(identity(), m)) return;
  m->writeLock(fn);
  m->setFlag(cmMachine::HEARD_FROM);
  m->unlock(fn);
}

// A null why is the verdict "accepted", so whatever refuses must leave a text in it,
// is_daemon_sender included. The tests run from cheap to costly: identity and machine record, then
// the sender's user, then the configured machine list.
int InboundColTransAction::refuseUnlessStartd(const char* what) {
  static const char* const fn = "int InboundColTransAction::refuseUnlessStartd(const char*)";
  const ProvenIdentity& id = identity();
  const char* why = nullptr;
  if (!id.proven() || id.machine == nullptr || id.machine != peer() || machine() == nullptr) {
    why = "the sender is not a proven machine";
  } else if (is_daemon_sender(id, &why)) {
    // The lock covers just the walk through the machine list and is released before anything is
    // logged.
    config_read(ZqConfig::configLock(), fn);
    if (!isConfigured(id.machine)) why = "the machine is not a configured machine of this cluster";
    config_release(ZqConfig::configLock(), fn);
  }
  if (why == nullptr) return 0;
  dprintfx(D_ALWAYS, "%s from %s (user %s) refused: %s.\n", what,
           id.host.length() ? id.host.data() : "an unknown host",
           id.user.length() ? id.user.data() : "unknown", why);
  return 1;
}

// On success the buffer belongs to the caller, which hands it to a local transaction. Both failure
// paths free it here and set status to 0, so a caller that gets null has nothing to clean up.
datum* InboundColTransAction::receiveReport(const char* what, const char* cannot) {
  cmMachine* m = machine();
  stream().decode();
  auto* buffer = new datum{nullptr, 0};
  if (!stream().route(buffer)) {
    dprintfx(D_ALWAYS, cannot, m->name().data());
    dropBuffer(buffer);
    status = 0;
    return nullptr;
  }
  // The report becomes this machine's record: it must be this machine's.
  string named = reportedName(*buffer);
  // reportedName gives an empty name for a record that does not decode, so such a report is
  // refused here too, with nothing between the quotes in the log.
  if (Machine::nameCompare(named.data(), m->name().data()) != 0) {
    dprintfx(D_ALWAYS, "%s from %s refused: the report is for machine \"%s\".\n", what,
             m->name().data(), named.data());
    dropBuffer(buffer);
    status = 0;
    return nullptr;
  }
  dprintfx(D_ENTRY, "@@@ %s machine %s\n", what, m->name().data());
  return buffer;
}

void StartdInfoInboundTransaction::do_command() {
  datum* buffer =
      receiveReport("StartdInfo", "Cannot receive context buffer from startd at %s\n");
  if (buffer) machine()->queueLocal(new StartdInfoLocalTransaction(machine(), buffer));
}

// Nothing is read from the stream: the command itself is the message. It is applied at once, not
// through the machine's local queue as the two reports are.
void StartdShutdownCommand::do_command() {
  cmMachine* m = machine();
  dprintfx(D_ALWAYS | D_ENTRY, "@@@ StartdShutdown machine %s\n", m->name().data());
  m->startdShutdown();
}

void SendAllAdaptersInboundTransaction::do_command() {
  static const char* const fn = "virtual void SendAllAdaptersInboundTransaction::do_command()";
  datum* buffer = receiveReport(
      "SendAllAdapters",
      "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n");
  if (buffer == nullptr) return;
  // From here the local transaction owns the buffer. The answer below does not wait for the report
  // to be applied, and a failure to send it does not take the report back.
  machine()->queueLocal(new SendAllAdaptersLocalTransaction(machine(), buffer));

  // A daemon of version 90 gets no answer and one of version 91 does; sending the settings to an
  // older one would put data on the stream that it does not expect.
  if (remoteVersion() < 91) return;
  ZqCluster cluster;
  cluster.init();
  struct {
    int spec;
    int value;
  } settings[] = {{SPEC_ClusterSchedulerType, cluster.scheduler_type},
                  {SPEC_ClusterPreemptionSupport, cluster.preemption_support}};
  ZqStream& s = stream();
  s.encode();
  // Each setting goes out as its specification number followed by an integer element. The element
  // is released before status is tested, so the early return does not leak it.
  for (auto& f : settings) {
    Element* e = Element::allocate_int(f.value);
    status = s.route(f.spec) && e->route(s);
    e->deallocate();
    if (!status) {
      dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", fn,
               specification_name(static_cast<ZQ_Specification>(f.spec)));
      return;
    }
  }
  // The end marker closes the list of number and value pairs, so a reader need not know their
  // count.
  int end = SPEC_SettingsListEnd;
  status = s.route(end) && s.endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "%s: Unable to send data.\n", fn);
}

// The reference keeps the machine record alive while the transaction waits in the queue; the
// destructor gives it back.
StartdReportLocalTransaction::StartdReportLocalTransaction(int number, cmMachine* machine,
                                                           datum* buffer)
    : OutboundTransAction(number, SOCKET_STREAM), machine_(machine), buffer_(buffer) {
  machine_->get_ref("StartdReportLocalTransaction::StartdReportLocalTransaction");
}

// Also frees the buffer of a transaction that was dropped before its do_command ran.
StartdReportLocalTransaction::~StartdReportLocalTransaction() {
  dropBuffer(buffer_);
  machine_->rel_ref("StartdReportLocalTransaction::~StartdReportLocalTransaction");
}

// The answer of apply is saved before the free pass, whose own result is not used. The order is
// fixed: once the bytes are released, nothing may be decoded from this stream again.
int StartdReportLocalTransaction::applyReport(cmMachine* machine, datum* buffer,
                                              int (*apply)(cmMachine*, ZqStream&)) {
  BufferStream in(*buffer);
  int rc = apply(machine, in.s);
  // The stream borrows the bytes, but reads nothing more: its free pass releases them.
  in.s.setFreeMode();
  in.s.route(buffer);
  return rc;
}

// The answer of apply becomes the transaction's status, so a report that cannot be applied shows
// as a failed transaction.
void StartdReportLocalTransaction::applyBuffer(int (*apply)(cmMachine*, ZqStream&)) {
  status = applyReport(machine_, buffer_, apply);
}

// The lambda captures nothing, which is what lets it convert to the plain function pointer that
// applyReport takes.
void StartdInfoLocalTransaction::do_command() {
  applyBuffer([](cmMachine* m, ZqStream& s) { return m->startdInfo(s); });
}

void SendAllAdaptersLocalTransaction::do_command() {
  applyBuffer([](cmMachine* m, ZqStream& s) { return m->adapterInfo(s); });
}

void VerifyJobsOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  s->encode();
  status = s->endofrecord(1) ? 1 : 0;
}

// The D_DAEMON line is written before the data is routed, so it alone does not show that the limit
// went out; a failure is logged separately below. A kind other than HARD_LIMIT is logged as the
// soft limit.
void StepLimitOutboundTransaction::do_command() {
  const char* machine = peerMachine() ? peerMachine()->name().data() : "an unknown machine";
  dprintfx(D_DAEMON, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", number(),
           kind_ == HARD_LIMIT ? "Hard Wall Clock" : "Soft Wall Clock", step_id_.data(), machine);
  ZqStream* s = transactionStream();
  s->encode();
  int kind = kind_;
  status = s->route(step_id_) && s->route(kind) && s->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", machine);
    return;
  }
  // The value of the acknowledgement is not examined. Its arrival as a complete record is what
  // sets status.
  s->decode();
  int ack = -1;
  status = s->route(ack) && s->skiprecord();
  if (!status) dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", machine);
}

// Zero until set elsewhere, which makes real_memory the limit for ConsumableMemory.
std::atomic<int> consumable_memory_follows_total{0};

// Names and counts are copied, not pointed to, because decoding the report may change or remove
// the adapters themselves.
StartdReportBaseline::StartdReportBaseline(cmMachine& m) : smt_(m.affinity.smt) {
  Vector<ZqSwitchAdapter*> switches;
  m.getSwitchAdapters(switches);
  for (int i = 0; i < switches.size(); ++i)
    windows_.emplace_back(switches[i]->name, switches[i]->total_windows);
}

// With 16 windows remembered, an adapter now gone counts as 0 and is logged as a change from 16 to
// 0. One remembered with 0 windows and now gone is no change. Adapters that first appear in the
// report are not compared, since the loop runs over the remembered names.
int StartdReportBaseline::adaptersChanged(cmMachine& m) const {
  for (const auto& [name, count] : windows_) {
    ZqAdapter* a = m.get_adapter(name.data());
    // An adapter the report no longer lists changes the machine as much as a new count.
    const int now = a ? a->total_windows : 0;
    if (now == count) continue;
    dprintfx(D_NEGOTIATE, "%s: Adapter window count of %s on %s has changed from %d to %d\n",
             "Boolean cmMachine::startdInfo(ZqStream&)::AdapterState::changed(ZqSwitchAdapter*)",
             name.data(), m.name().data(), count, now);
    return 1;
  }
  return 0;
}

int StartdReportBaseline::smtChanged(cmMachine& m) const {
  if (static_cast<int>(m.affinity.smt) == smt_) return 0;
  dprintfx(D_FULLDEBUG, "smt status was changed on %s\n", m.name().data());
  return 1;
}

namespace {

// Null when the machine has no such resource; the callers then leave that resource alone.
ZqResource* findResource(cmMachine& m, const char* name) {
  ContextList<ZqResource>::cursor_t c = nullptr;
  for (ZqResource* r = m.resources.list.next(c); r; r = m.resources.list.next(c))
    if (strcmpx(r->name.data(), name) == 0) return r;
  return nullptr;
}

// Lowers the resource's initial value to limit when it is above it. A negative limit is no
// report at all and lowers nothing.
void lowerTo(ZqResource* r, int64_t limit, const char* line) {
  // With an initial value of 4096 and a limit of 3072 the value becomes 3072, while 2048 stays as
  // it is. The cast to unsigned follows the test for a negative limit.
  if (r == nullptr || limit < 0 || r->initial <= static_cast<uint64_t>(limit)) return;
  dprintfx(D_FULLDEBUG, line, static_cast<long long>(r->initial), static_cast<long long>(limit));
  r->initial = static_cast<uint64_t>(limit);
}

}  // namespace

// Enforcement must be on both in the configuration and on the machine, and each resource then has
// its own switch. The answer reflects ConsumableCpus alone: the memory branches lower values
// without setting changed.
int trimConsumables(cmMachine& m) {
  const MachineEnforcement& e = m.enforcement;
  if (!cmMachineGroup::config_enforce_resources.load() || !e.resources) return 0;
  int changed = 0;
  if (e.cpu) {
    if (ZqResource* r = findResource(m, "ConsumableCpus")) {
      // Processors are set to the smaller count in both directions, not just lowered: with cpus 8
      // and consumable_cpus 6, an initial value of 4 rises to 6 and one of 8 falls to 6. A
      // negative count would turn into a huge unsigned number and lose to the other one.
      const unsigned v = std::min(static_cast<unsigned>(m.cpus), static_cast<unsigned>(m.consumable_cpus));
      if (v != r->initial) {
        dprintfx(D_FULLDEBUG,
                 "KDX(startdInfo): ConsumableCpus current value %d is different with the actual "
                 "available value Startd reported. Resetting to %d.\n",
                 static_cast<int>(r->initial), static_cast<int>(v));
        r->initial = v;
        changed = 1;
      }
    }
  }
  if (e.memory) {
    const int64_t limit =
        consumable_memory_follows_total.load() ? m.total_real_memory : m.real_memory;
    lowerTo(findResource(m, "ConsumableMemory"), limit,
            "KDX(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported "
            "value. Resetting to %lld.\n");
  }
  if (e.vmemory) {
    int64_t limit = m.total_real_memory;
    if (m.swap_space < 1) {
      dprintfx(D_FULLDEBUG, "KDX(startdInfo): total real memory+large page(%lld)\n",
               static_cast<long long>(limit));
    } else {
      // The division brings swap to the unit of the memory figure: a total of 16384 and a
      // swap_space of 2097152 give 2048 more, so the limit is 18432. A swap_space from 1 to 1023
      // adds nothing.
      const int64_t swap = m.swap_space / 1024;
      dprintfx(D_FULLDEBUG, "KDX(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
               static_cast<long long>(limit), static_cast<long long>(swap));
      limit += swap;
    }
    if (ZqResource* r = findResource(m, "ConsumableVirtualMemory")) {
      dprintfx(D_FULLDEBUG,
               "KDX(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable "
               "vmem=%lld \n",
               static_cast<long long>(r->initial), static_cast<long long>(limit));
      lowerTo(r, limit,
              "KDX(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd "
              "reported value.  Resetting to %lld.\n");
    }
  }
  if (e.large_page) {
    // Clamped: a product that does not fit is no limit below any configured value.
    const __int128 bytes = static_cast<__int128>(m.large_page_count) * m.large_page_size;
    const int64_t limit = bytes >> 20 > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bytes >> 20);
    if (ZqResource* r = findResource(m, "ConsumableLargePageMemory")) {
      dprintfx(D_FULLDEBUG,
               "KDX(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable "
               "lpmem=%lld \n",
               static_cast<long long>(r->initial), static_cast<long long>(limit));
      lowerTo(r, limit,
              "KDX(startdInfo): ConsumableLargePageMemory initial value %lld is greater than "
              "Startd reported value.  Resetting to %lld.\n");
    }
  }
  return changed;
}
