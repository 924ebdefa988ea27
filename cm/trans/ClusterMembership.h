#pragma once
// How the negotiators of a scale-across multicluster track each other: the changes of a
// cluster's up flag and what they do to the scale-across steps the main cluster distributed,
// the main cluster's polls of the local clusters, and the receivers of polls (184), resets
// (185) and shutdowns (186) and of a contact relayed by this cluster's inbound job queue
// daemon (104).
//
// One cluster's changes run in order on one worker thread: a change asked for while its
// cluster's worker is busy is queued behind it, and of the changes queued the last one asked
// for wins (a reset followed by an up stays a reset, which ends up anyway). A flood of
// triggers therefore starts at most one thread per cluster, and an up and a down racing leave
// the cluster and its steps as the last one says. Whether a change is due is decided against
// the state the cluster will have once its queued changes ran.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cm/trans/MultiCluster.h"
#include "lib/util/String.h"

class cm;
class cmMachine;
class ZqMCluster;

// The scale-across steps' share in a cluster's marking, given by the owner of the steps'
// arrival states. Every call on a Step is made while forEachStep holds that step's locks.
class ClusterMembershipSteps {
 public:
  // A cluster's arrival state in a step; NOT_FOUND when the step has no entry for it.
  enum ArrivalState { NOT_FOUND = -1, NOT_SENT = 0, SENT = 1, RECEIVED = 2, TIMEOUT = 3 };
  class Step {
   public:
    virtual ~Step() = default;
    virtual string id() = 0;
    virtual int isIdle() = 0;
    virtual int isPending() = 0;
    // The machine of the step's job queue daemon, or null.
    virtual cmMachine* scheddMachine() = 0;
    virtual int arrival(ZqMCluster* c) = 0;
    // Sets (or adds) c's entry, with the state line in the log.
    virtual void setArrival(ZqMCluster* c, int state) = 0;
    // The clusters that have an entry, in entry order (the step keeps their references).
    virtual std::vector<ZqMCluster*> arrivalClusters() = 0;
    // Arms the step's timer for the response time-out, with its log line.
    virtual void startTimer() = 0;
  };
  virtual ~ClusterMembershipSteps() = default;
  // Calls visit for each scale-across step, collected under "global_steppath" (read) with
  // a reference each, then one after another under the step's read lock and its
  // "_scale_across_lock" (write).
  virtual void forEachStep(const std::function<void(Step&)>& visit) = 0;
};

class ClusterMembership {
 public:
  enum Change { NONE = 0, MARK_UP, MARK_DOWN, RESET };

  explicit ClusterMembership(cm* daemon) : daemon_(daemon) {}
  // Stops taking changes and waits until every worker has ended.
  ~ClusterMembership();

  // Asks for change on c (in place of starting an up, down or reset thread). Returns
  // 1 when the change was queued or started, 0 when it is not due or no thread could start.
  int request(ZqMCluster* c, Change change);
  // Waits (at most timeout_ms on the library's clock) until no worker runs; 1 when none does.
  int waitIdle(int64_t timeout_ms);
  // Worker threads started so far.
  int threadsStarted();

  // The step pass of marking up and down: the negotiator's steps (ClusterMembershipSteps.h)
  // unless a test gives its own; null touches no step.
  ClusterMembershipSteps* steps = nullptr;

 private:
  struct Worker {
    ZqMCluster* cluster = nullptr;  // with the worker's reference
    bool running = false;
    std::vector<Change> queued;
  };
  static void run(void* self, void* cluster);
  void work(ZqMCluster* c);
  // Whether c is up once the changes queued for it ran; lock_ held.
  bool upAfterQueued(const Worker& w, ZqMCluster* c) const;

  cm* daemon_;
  std::mutex lock_;
  std::condition_variable idle_;
  std::map<std::string, Worker> workers_;  // by cluster name
  int running_ = 0;
  int started_ = 0;
  bool stopping_ = false;
};

// The receivers. A reset or shutdown acts only on the proven sender's own cluster: a notice
// that names another is refused and changes nothing.

class PollingLocalCMInboundTransaction : public ClusterCMInboundTransaction {
 public:
  using ClusterCMInboundTransaction::ClusterCMInboundTransaction;
  void do_command() override;
};

// A reset or shutdown notice: one cluster name.
class ClusterNoticeInboundTransaction : public ClusterCMInboundTransaction {
 public:
  using ClusterCMInboundTransaction::ClusterCMInboundTransaction;

 protected:
  // Reads the name and traces the notice as what. The named cluster, with a reference,
  // when the proven sender is one of its central managers; else null with the status
  // failed, except for a name that is no configured cluster, which is answered 1 (and
  // logged when log_unknown) and changes nothing.
  ZqMCluster* receiveNotice(const char* fn, const char* what, bool log_unknown);
};

class LocalCMResetInboundTransaction : public ClusterNoticeInboundTransaction {
 public:
  using ClusterNoticeInboundTransaction::ClusterNoticeInboundTransaction;
  void do_command() override;
};

class LocalCMShutdownInboundTransaction : public ClusterNoticeInboundTransaction {
 public:
  using ClusterNoticeInboundTransaction::ClusterNoticeInboundTransaction;
  void do_command() override;
};

// 104 as this cluster's inbound job queue daemon relays it: the name of the cluster whose
// central manager made contact, which that daemon proved. Heard only from a job queue daemon
// on an inbound machine of this cluster; the named cluster's contact is then known.
class RemoteCMContactInboundTransaction : public ClusterCMInboundTransaction {
 public:
  using ClusterCMInboundTransaction::ClusterCMInboundTransaction;
  void do_command() override;
};
