/*
 * Passes one record down a tree of nodes, each node sending it on to a few others, and reports the
 * nodes that missed it to the originator. No tree is stored: a destination's place in the list,
 * the stride and the fan-out give its children. rootSend starts at the first destination, forward
 * serves a node's children, and reportToOriginator carries failures back. These messages go
 * through sendOnce and deliver_now, on a connection of their own and in the calling thread. The
 * route methods serve both directions, so the order of their fields is the wire format.
 */
#include "lib/hier/Hierarchical.h"

#include <map>
#include <mutex>

#include "lib/model/Job.h"
#include "lib/object/Element.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"

int HierarchicalCommunique::global_fanout = 2;

namespace {

std::mutex alloc_m;
// The table is built on the first call, so an allocator can be registered from another file's
// static initialiser whatever the order of initialisation. Callers hold alloc_m while they use the
// reference.
std::map<int, HierarchicalData::Allocator>& allocators() {
  static std::map<int, HierarchicalData::Allocator> table;
  return table;
}

HierarchicalData* baseAllocate(int subType) {
  switch (subType) {
    case JobStartOrder::SUB_TYPE:
      return new JobStartOrder;
    case HierJobCmd::SUB_TYPE:
      return new HierJobCmd;
    case HierMasterPort::SUB_TYPE:
      return new HierMasterPort;
  }
  return nullptr;
}

int routeStrings(ZqStream& s, std::vector<string>& v, int max) {
  int n = static_cast<int>(v.size());
  if (!s.route(n)) return 0;
  if (s.isDecoding()) {
    // The count is checked before it sizes the vector, so a wild value allocates nothing. A
    // negative one would turn into a huge size_t.
    if (n < 0 || n > max) return 0;
    v.assign(static_cast<size_t>(n), string());
  }
  for (string& x : v)
    if (!s.route(x)) return 0;
  return 1;
}

// An opaque buffer of at most 16 MB.
int routeBytes(ZqStream& s, std::vector<char>& b) {
  if (s.isDecoding()) {
    datum d{nullptr, 0};
    if (!s.route(&d)) return 0;
    // The decoded buffer is owned here, so both the refusal and the copy below release it with
    // delete[]. The size must be tested before it marks the end of the range to copy.
    if (d.dsize < 0 || d.dsize > (16 << 20)) {
      delete[] d.dptr;
      return 0;
    }
    b.assign(d.dptr, d.dptr + d.dsize);
    delete[] d.dptr;
    return 1;
  }
  datum d{b.data(), static_cast<int>(b.size())};
  return s.route(&d);
}

// The data record: its sub_type, then its body; decoding makes it through the factory.
int routeData(ZqStream& s, std::shared_ptr<HierarchicalData>& data) {
  // A missing record goes out as type 0 and then fails at the last line, so encoding without data
  // returns 0 after the type has already been written.
  int type = data ? data->sub_type() : 0;
  if (!s.route(type)) return 0;
  if (s.isDecoding()) {
    HierarchicalData* d = HierarchicalData::allocate(type);
    if (d == nullptr) {
      dprintfx(D_ALWAYS, "HierarchicalCommunique: unknown data record type %d.\n", type);
      return 0;
    }
    data.reset(d);
  }
  return data ? data->routeBody(s) : 0;
}

// A connection made for one transaction and closed after it, on the calling thread.
class OneShotQueue : public MachineStreamQueue {
 public:
  // Attempts while the connection or its opening fails, and the pause after the first.
  enum { OPEN_ATTEMPTS = 3, OPEN_PAUSE_MS = 200 };

  OneShotQueue(const char* path, int port, int timeout_s) : MachineStreamQueue(path, port) {
    setTimeouts(timeout_s, timeout_s);
  }
  // A connection whose opening (header, challenge, proof) failed ran nothing at the
  // receiver: it is tried again, soon and a few times. A busy receiver may drop an opening,
  // and a start order lost so rejects its step for minutes. A refused connection is not (no
  // one listens there, and a fan-out reaches its other nodes after it); once opened, a
  // failure is final: the receiver may have acted on it.
  int once(OutboundTransAction* tx, Machine* m) {
    for (int attempt = 1;; ++attempt) {
      // Cleared for each attempt because deliver may fail before it reaches sendHeader. A flag
      // left from the attempt before would make a refused connection look like a failed opening
      // and have it tried again.
      opening_failed_ = false;
      if (deliver(tx, m)) return 1;
      if (!opening_failed_ || attempt >= OPEN_ATTEMPTS) return 0;
      // With no descriptors to watch, poll serves as a sleep: 200 ms after the first attempt and
      // 400 ms after the second. A third failure returns before any pause.
      Clock::current()->poll(nullptr, 0, Clock::deadline_in(OPEN_PAUSE_MS * attempt));
    }
  }

 protected:
  int sendHeader(ZqStream& stream, OutboundTransAction* tx, string& why) override {
    const int ok = MachineStreamQueue::sendHeader(stream, tx, why);
    opening_failed_ = ok == 0;
    return ok;
  }

 private:
  bool opening_failed_ = false;
};

class HierMessageOut : public OutboundTransAction {
 public:
  // Keeps a reference to the communique, not a copy, so the caller's object must outlive the
  // delivery. sendOnce meets this by waiting for deliver_now.
  HierMessageOut(const HierarchicalCommunique& c, int number)
      : OutboundTransAction(number, SOCKET_STREAM), c_(c) {
    setQualifiers(c.sendingKind, c.receivingKind);
  }
  void do_command() override {
    ZqStream& s = *transactionStream();
    s.encode();
    HierarchicalCommunique& c = const_cast<HierarchicalCommunique&>(c_);
    int ok = (number() == HIERARCHICAL_MESSAGE ? c.route(s) : c.routeFailure(s)) &&
             s.endofrecord(1);
    int ack = 0;
    if (ok) {
      s.decode();
      ok = s.route(ack) && s.skiprecord();
    }
    // Success needs the whole answer read and equal to 1. If sending failed, the answer is not
    // waited for and ack is still 0.
    status = ok && ack == 1 ? 1 : 0;
  }

 private:
  const HierarchicalCommunique& c_;
};

int sendOnce(const HierarchicalCommunique& c, int number, const string& host, int port,
             int timeout_s) {
  Machine* m = Machine::get_machine(host.data());
  if (m == nullptr) return 0;
  auto* tx = new HierMessageOut(c, number);
  // route does not send peerCluster, so a receiver cannot learn it from the message; it matters to
  // this side's connection alone.
  if (c.peerCluster.length() > 0) tx->setPeerCluster(c.peerCluster);
  tx->get_ref(nullptr);
  int ok = deliver_now(tx, m, nullptr, port, timeout_s);
  tx->rel_ref(nullptr);
  return ok;
}

}  // namespace

int deliver_now(OutboundTransAction* tx, Machine* machine, const char* path, int port,
                int timeout_s) {
  if (machine == nullptr || tx == nullptr) return 0;
  auto* q = new OneShotQueue(path, port, timeout_s);
  // This reference keeps the transaction alive until its status has been read, whatever the queue
  // does with its own.
  tx->get_ref(nullptr);
  tx->setTarget(machine);
  int ok = q->once(tx, machine);
  ok = ok && tx->getStatus();
  tx->rel_ref(nullptr);
  q->rel_ref(nullptr);
  return ok;
}

// ---- records --------------------------------------------------------------------------------

int HierarchicalData::getErrorMachine(int i, string& name, int& code) const {
  if (i < 0 || i >= errorCount()) return 0;
  name = errors[static_cast<size_t>(i)].first;
  code = errors[static_cast<size_t>(i)].second;
  return 1;
}

// Joins the names of the known bits with spaces, so HIC_REFUSED and HIC_COLLATERAL together give
// "node refused not reached". Unknown bits are dropped beside known ones; a code with no known
// bit, 0 included, becomes "error" and its number. The result is the caller's own text,
// overwritten.
string& HierarchicalData::hicErrorString(int code, string& text) {
  static const struct {
    int bit;
    const char* name;
  } names[] = {{HIC_REFUSED, "node refused"},
               {HIC_LOCAL_ERROR, "local error"},
               {HIC_UNREACHABLE, "node unreachable"},
               {HIC_NOT_APPLICABLE, "step unknown or not applicable"},
               {HIC_COLLATERAL, "not reached"}};
  text = "";
  for (const auto& n : names) {
    if ((code & n.bit) == 0) continue;
    if (text.length()) text += " ";
    text += n.name;
  }
  if (text.length() == 0) text = string("error ") + string(code);
  return text;
}

void HierarchicalData::setAllocator(int subType, Allocator a) {
  std::lock_guard<std::mutex> g(alloc_m);
  allocators()[subType] = a;
}

HierarchicalData* HierarchicalData::allocate(int subType) {
  Allocator a = nullptr;
  {
    std::lock_guard<std::mutex> g(alloc_m);
    auto it = allocators().find(subType);
    if (it != allocators().end()) a = it->second;
  }
  // The allocator runs after the lock is released, so it may itself call setAllocator or allocate;
  // alloc_m is not recursive. A registered allocator takes precedence over the built-in types.
  return a ? a(subType) : baseAllocate(subType);
}

JobStartOrder::~JobStartOrder() { setJob(nullptr); }

void JobStartOrder::setJob(Job* job) {
  // The new reference is taken before the old one is dropped, so setting the job already held
  // cannot free it in between.
  if (job) job->get_ref("void JobStartOrder::setJob(Job*)");
  if (job_) job_->rel_ref("void JobStartOrder::setJob(Job*)");
  job_ = job;
}

int JobStartOrder::routeBody(ZqStream& s) {
  if (!s.route(first_)) return 0;
  if (s.isDecoding()) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    Job* j = dynamic_cast<Job*>(e);
    // An element of another class is freed and refused, while a null element is accepted and
    // leaves the order without a job.
    if (e != nullptr && j == nullptr) {
      Element::free_elem(e);
      return 0;
    }
    setJob(j);
  } else {
    Element* e = job_;
    if (!Element::route_element(s, e)) return 0;
  }
  if (!s.route(stepId) || !s.route(clusterName)) return 0;
  // The optional buffers, each behind its number, ended by 0.
  if (s.isDecoding()) {
    // Three rounds leave room for both buffers and the closing 0. A third number that is not 0
    // ends in failure, as does an unknown number, since the length of what follows it is not
    // known.
    for (int n = 0; n < 3; ++n) {
      int spec = 0;
      if (!s.route(spec)) return 0;
      if (spec == 0) return 1;
      if (spec == 111004) {
        if (!routeBytes(s, scaleAcross1)) return 0;
      } else if (spec == 111005) {
        if (!routeBytes(s, scaleAcross2)) return 0;
      } else {
        return 0;
      }
    }
    return 0;
  }
  for (auto [spec, buf] : {std::pair<int, std::vector<char>*>{111004, &scaleAcross1},
                           std::pair<int, std::vector<char>*>{111005, &scaleAcross2}}) {
    // An empty buffer is left out altogether, so the reader finds its own still empty in a newly
    // made record.
    if (buf->empty()) continue;
    if (!s.route(spec) || !routeBytes(s, *buf)) return 0;
  }
  int end = 0;
  return s.route(end);
}

int HierJobCmd::routeBody(ZqStream& s) {
  return s.route(stepId) && s.route(command) && s.route(dispatchTime) &&
         routeStrings(s, done, HierarchicalCommunique::MAX_DESTINATIONS);
}

int HierMasterPort::routeBody(ZqStream& s) {
  return s.route(stepId) && s.route(port) && s.route(masterMachine);
}

// ---- the communique ---------------------------------------------------------------------------

int HierarchicalCommunique::route(ZqStream& s) {
  if (!(s.route(sendingKind) && s.route(receivingKind) && s.route(flag) && s.route(fanout) &&
        s.route(index) && s.route(stride) && s.route(originator) &&
        routeStrings(s, destinations, MAX_DESTINATIONS)))
    return 0;
  if (s.isDecoding()) {
    const int n = static_cast<int>(destinations.size());
    // A stride of 0 would make a node its own child and keep subtree from ending. An empty
    // destination list passes with any index from 0 up, so users of index still test it against
    // the list.
    if (fanout < 0 || fanout > MAX_FANOUT || index < 0 || (n > 0 && index >= n) || stride < 1 ||
        stride > MAX_DESTINATIONS)
      return 0;
  }
  return routeData(s, data);
}

int HierarchicalCommunique::routeFailure(ZqStream& s) {
  if (!route(s)) return 0;
  int n = data ? data->errorCount() : 0;
  if (!s.route(n)) return 0;
  if (s.isDecoding() && (n < 0 || n > MAX_DESTINATIONS)) return 0;
  // route fails when there is no record, so data is set from here on. The decoded list replaces
  // whatever the record held.
  if (s.isDecoding()) data->errors.assign(static_cast<size_t>(n), {string(), 0});
  for (auto& e : data->errors)
    if (!s.route(e.first) || !s.route(e.second)) return 0;
  return 1;
}

bool HierarchicalCommunique::fromTree(Machine* from) const {
  if (from == nullptr) return false;
  if (from->hasName(originator.data())) return true;
  for (const string& d : destinations)
    if (from->hasName(d.data())) return true;
  return false;
}

bool HierarchicalCommunique::addressedTo(const char* name) const {
  return index >= 0 && index < static_cast<int>(destinations.size()) &&
         Machine::nameCompare(destinations[static_cast<size_t>(index)].data(), name) == 0;
}

// The children of a node are at + k * atStride for k from 1 to the fan-out, as far as the list
// goes. With fan-out 2, node 0 at stride 1 has children 1 and 2; at stride 2, node 1 has 3 and 5
// and node 2 has 4 and 6. Multiplying the stride by the fan-out at each level gives every index
// one parent.
std::vector<int> HierarchicalCommunique::children(int at, int atStride) const {
  std::vector<int> out;
  const long n = static_cast<long>(destinations.size());
  const int f = effectiveFanout();
  for (int k = 1; k <= f; ++k) {
    long c = static_cast<long>(at) + static_cast<long>(k) * atStride;
    if (c >= n) break;
    out.push_back(static_cast<int>(c));
  }
  return out;
}

std::vector<int> HierarchicalCommunique::subtree(int at, int atStride) const {
  // Depth-first with a stack of its own: a chain of fan-out 1 is as deep as the list is long.
  std::vector<int> out;
  // A communique read with no destinations names no node, not even its own index.
  if (at < 0 || at >= static_cast<int>(destinations.size())) return out;
  std::vector<std::pair<int, int>> todo{{at, atStride}};
  while (!todo.empty()) {
    auto [node, s] = todo.back();
    todo.pop_back();
    out.push_back(node);
    long next = static_cast<long>(s) * effectiveFanout();
    // The cap keeps the stride within int. It loses no child in a list of at most
    // MAX_DESTINATIONS, because a step that long already passes the end.
    if (next > MAX_DESTINATIONS) next = MAX_DESTINATIONS;
    std::vector<int> kids = children(node, s);
    // Pushed in reverse so that the lowest child is popped first: seven destinations at fan-out 2
    // come out as 0, 1, 3, 5, 2, 4, 6.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.emplace_back(*it, static_cast<int>(next));
  }
  return out;
}

HierarchicalCommunique HierarchicalCommunique::forChild(int childIndex) const {
  HierarchicalCommunique c = *this;
  c.index = childIndex;
  long next = static_cast<long>(stride) * effectiveFanout();
  // The same cap also keeps the stride within what route accepts when the child decodes it.
  c.stride = next > MAX_DESTINATIONS ? MAX_DESTINATIONS : static_cast<int>(next);
  return c;
}

// ---- sending ----------------------------------------------------------------------------------

namespace hierarchical {

int sendTo(const HierarchicalCommunique& c, int port, int timeout_s) {
  if (c.index < 0 || c.index >= static_cast<int>(c.destinations.size())) return 0;
  return sendOnce(c, HIERARCHICAL_MESSAGE, c.destinations[static_cast<size_t>(c.index)], port,
                  timeout_s);
}

std::vector<std::pair<string, int>> forward(const HierarchicalCommunique& c, int ownCode,
                                            int port, int timeout_s) {
  std::vector<std::pair<string, int>> failures;
  const int self = c.index;
  // A non-zero ownCode needs an index inside destinations, which is not tested here.
  if (ownCode != 0) failures.emplace_back(c.destinations[static_cast<size_t>(self)], ownCode);
  for (int child : c.children(self, c.stride)) {
    HierarchicalCommunique down = c.forChild(child);
    if (sendTo(down, port, timeout_s)) continue;
    dprintfx(D_ALWAYS, "HierarchicalCommunique: %s could not be reached.\n",
             c.destinations[static_cast<size_t>(child)].data());
    // The walk needs the child's stride, not this node's. If node 1 of seven is lost at fan-out 2,
    // it is listed as unreachable, and 3 and 5, which only it would have served, as collateral.
    std::vector<int> lost = c.subtree(child, down.stride);
    for (int i : lost)
      failures.emplace_back(c.destinations[static_cast<size_t>(i)],
                            i == child ? HIC_UNREACHABLE : HIC_COLLATERAL);
  }
  return failures;
}

int reportToOriginator(const HierarchicalCommunique& c,
                       const std::vector<std::pair<string, int>>& failures, int port,
                       int timeout_s) {
  if (failures.empty() || !c.data) return 1;
  HierarchicalCommunique up = c;
  // The entries travel on a copy of the record's list; the record itself is shared.
  std::vector<std::pair<string, int>> saved = c.data->errors;
  // up shares this record through its pointer, so setting the list here is what puts the failures
  // into the message. sendOnce returns after the delivery, so the old list can then be put back.
  c.data->errors = failures;
  int ok = sendOnce(up, HIERARCHICAL_FAILURE, c.originator, port, timeout_s);
  c.data->errors = saved;
  return ok;
}

int rootSend(HierarchicalCommunique& c, int port, int timeout_s) {
  if (c.destinations.empty() || !c.data) return 0;
  c.index = 0;
  c.stride = 1;
  // A result of 1 means that the first destination acknowledged the message, not that the whole
  // tree has it. If that node fails, nobody else was reached, so every destination is recorded and
  // the record's own reportFailure is called here.
  if (sendTo(c, port, timeout_s)) return 1;
  c.data->errors.clear();
  for (int i : c.subtree(0, 1))
    c.data->errors.emplace_back(c.destinations[static_cast<size_t>(i)],
                                i == 0 ? HIC_UNREACHABLE : HIC_COLLATERAL);
  c.data->reportFailure();
  return 0;
}

}  // namespace hierarchical
