#pragma once
// The hierarchical fan-out: one data record carried to a list of destination machines, each
// node delivering it to itself and forwarding it to part of the others, so that no sender
// talks to more than a few machines. Only failures come back, to the originator, as one
// report per node naming each machine of its subtree that failed with an error code.
//
// Tree: the originator sends to destination 0 (index 0, stride 1). A node at index i with
// stride s forwards to i + k*s for k = 1..f (those that exist), each with stride s*f; f is the
// communique's fan-out, or global_fanout when that is 0. Ten machines with f = 2 are reached
// in the preorder 0,1,3,7,5,9,2,4,8,6.
//
// Wire (XDR, one record): 103 "HierarchicalMessage" carries the communique: sending kind,
// receiving kind, flag, fan-out, index, stride, originator, the destination count and names,
// then the data record (its sub_type, then its body). The receiver answers one int 1 once it
// has read the communique whole (so the sender knows the node was reached), then works.
// 102 "HierarchicalFailureCmd" carries the same head, the data record, and the failure
// entries (count, then name and code each); answered with one int 1.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "lib/stream/ZqStream.h"
#include "lib/util/String.h"

class HierarchicalCommunique;
class Job;
class Machine;
class OutboundTransAction;

// Error code bits of a failure entry.
enum HierError {
  HIC_REFUSED = 0x1,      // the node refused the data (drained, no initiator, cannot start)
  HIC_LOCAL_ERROR = 0x2,  // the node failed on its own side
  HIC_UNREACHABLE = 0x4,  // the node could not be reached
  HIC_NOT_APPLICABLE = 0x8,  // the step is unknown there, or the command does not apply
  HIC_COLLATERAL = 0x20,  // not reached because a node above it failed
};

enum { HIERARCHICAL_FAILURE = 102, HIERARCHICAL_MESSAGE = 103 };

class HierarchicalData {
 public:
  virtual ~HierarchicalData() = default;
  virtual int sub_type() const = 0;
  virtual const char* type_name() const = 0;
  // The body, in either direction; 1 when it went whole.
  virtual int routeBody(ZqStream& s) = 0;
  // Delivery on a node: 0 when taken, else the node's error code (HIC_* bits).
  virtual int deliver(HierarchicalCommunique&) { return HIC_NOT_APPLICABLE; }
  // At the originator, for a failure report: the entries are set.
  virtual void reportFailure() {}

  int errorCount() const { return static_cast<int>(errors.size()); }
  // Entry i: 1 with name and code, 0 outside the list.
  int getErrorMachine(int i, string& name, int& code) const;
  // A text for a code: its bits by name, joined with " ".
  static string& hicErrorString(int code, string& text);

  // The factory decoders make records with: a daemon installs its own subclasses. Unknown
  // sub_types decode to null (the message is refused).
  using Allocator = HierarchicalData* (*)(int subType);
  static void setAllocator(int subType, Allocator a);
  static HierarchicalData* allocate(int subType);

  std::vector<std::pair<string, int>> errors;
};

// 149: start a step on the destinations.
class JobStartOrder : public HierarchicalData {
 public:
  enum { SUB_TYPE = 149 };
  explicit JobStartOrder(int first = 1) : first_(first) {}
  ~JobStartOrder() override;
  int sub_type() const override { return SUB_TYPE; }
  const char* type_name() const override { return "JobStartOrder"; }
  int routeBody(ZqStream& s) override;

  // Takes one reference on job (released for the one held).
  void setJob(Job* job);
  Job* job() const { return job_; }
  int first() const { return first_; }

  string stepId;
  string clusterName;
  // Scale-across only: the two cluster buffers (empty: not sent).
  std::vector<char> scaleAcross1, scaleAcross2;

 private:
  int first_;
  Job* job_ = nullptr;
};

// 150: a command about a step (53 remove, 55 verify, 56 vacate, 89 complete, 95/96, 17 remove
// the node's files, 161 drop the step).
class HierJobCmd : public HierarchicalData {
 public:
  enum { SUB_TYPE = 150 };
  int sub_type() const override { return SUB_TYPE; }
  const char* type_name() const override { return "HierJobCmd"; }
  int routeBody(ZqStream& s) override;

  string stepId;
  int command = 0;
  int64_t dispatchTime = 0;  // 0: unknown
  std::vector<string> done;  // machines that need no command
};

// 151: the master task's port of an MPICH step.
class HierMasterPort : public HierarchicalData {
 public:
  enum { SUB_TYPE = 151 };
  int sub_type() const override { return SUB_TYPE; }
  const char* type_name() const override { return "HierMasterPort"; }
  int routeBody(ZqStream& s) override;

  string stepId;
  int port = 0;
  string masterMachine;
};

class HierarchicalCommunique {
 public:
  // Bounds of what a received communique may hold.
  enum { MAX_DESTINATIONS = 65536, MAX_FANOUT = 1024 };
  static int global_fanout;

  HierarchicalCommunique(int from = 0, int to = 0, int flag = 0)
      : sendingKind(from), receivingKind(to), flag(flag) {}

  // Head, destinations and data in either direction. Decoding makes the data through the
  // factory; a count or fan-out out of bounds or an unknown sub_type fails.
  int route(ZqStream& s);
  // The same head and data, then the failure entries of the data.
  int routeFailure(ZqStream& s);

  // Whether from is the originator's machine or a machine of the destinations: the only
  // senders a node takes a communique or a failure report from.
  bool fromTree(Machine* from) const;
  // Whether the node this communique names (destinations[index]) is the machine name.
  bool addressedTo(const char* name) const;

  int effectiveFanout() const { return fanout > 0 ? fanout : global_fanout; }
  // The children of the node at index with stride, in order.
  std::vector<int> children(int at, int atStride) const;
  // Every index of the subtree below the child at (itself included), in preorder.
  std::vector<int> subtree(int at, int atStride) const;
  // The communique as the child at index childIndex receives it.
  HierarchicalCommunique forChild(int childIndex) const;

  int sendingKind, receivingKind, flag;
  int fanout = 0;
  int index = 0;
  int stride = 1;
  string originator;
  std::vector<string> destinations;
  std::shared_ptr<HierarchicalData> data;
  // Not on the wire: the cluster of the multicluster whose machines this process's sends go
  // to, proven there with this cluster's key (OutboundTransAction::setPeerCluster); empty
  // within this cluster.
  string peerCluster;
};

// Sending a communique and its failures over the network, synchronously on the calling
// thread. port is the receivers' port (the destinations' execute-node daemon port, the
// originator's job queue daemon port).
namespace hierarchical {
// Sends c (as it stands: its index names the receiver) to destinations[c.index]; 1 when the
// node acknowledged it.
int sendTo(const HierarchicalCommunique& c, int port, int timeout_s);
// The node's work after it delivered to itself with ownCode: forwards to every child,
// collecting an unreachable child as HIC_UNREACHABLE and its subtree as HIC_COLLATERAL, and
// answers the failure entries of this node (its own first, when ownCode is not 0).
std::vector<std::pair<string, int>> forward(const HierarchicalCommunique& c, int ownCode,
                                            int port, int timeout_s);
// Sends the failure entries to the originator as 102; 1 when it took them.
int reportToOriginator(const HierarchicalCommunique& c,
                       const std::vector<std::pair<string, int>>& failures, int port,
                       int timeout_s);
// The originator's send: to destination 0; an unreachable first node makes every
// destination a failure (the first HIC_UNREACHABLE, the rest HIC_COLLATERAL), reported to
// the data's reportFailure at once.
int rootSend(HierarchicalCommunique& c, int port, int timeout_s);
}  // namespace hierarchical

// One delivery attempt of tx to machine on the calling thread, over a connection made for it:
// to the local socket path when given, else to port on the machine. 1 when tx ran whole.
int deliver_now(OutboundTransAction* tx, Machine* machine, const char* path, int port,
                int timeout_s);
