#pragma once
// What the negotiator's step, job, class, group and user records need of the daemon: the
// indexes they live in (jobs, steps, classes, users, groups), the inactive-job set, the list
// of steps that ask for an immediate start, the scheduler type, the daemon's start time and
// the fair-share settings, and the daemon core's queue operations, which the core (and a test)
// plugs in. One per process (cmModel::the()).
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "lib/object/BTreeManager.h"
#include "lib/util/String.h"

class ClassRec;
class cmFairShareHashtable;
class GroupRec;
class OutboundTransAction;
class UserRec;
class cmJob;
class cmJobKeys;
class cmMachine;
class cmStep;

class cmModel {
 public:
  cmModel();
  ~cmModel();
  cmModel(const cmModel&) = delete;
  cmModel& operator=(const cmModel&) = delete;

  static cmModel& the();
  // A fresh model in place of the process's (tests; no record may still point into the old).
  static void reset();

  // The base of QDate, of change stamps and of every microsecond stamp (seconds).
  int64_t start_time = 0;
  // ZqCluster::SCHED_*: 0 hold-and-defer, 1 backfill, 2 external scheduler interface.
  int scheduler_type = 0;
  // The cluster's fair-share table (null: none); the switch and the worth of one share are
  // the fair-share settings' (FairShare::isOn, cmFairShare).
  cmFairShareHashtable* fair_share_table = nullptr;
  // Fair share counts only when on and one share costs something.
  static bool fairShareOn();
  static bool fairShareInEffect();
  static double cpuPerShare();
  static double cnodeSecondsPerShare();

  // Microseconds since the daemon started, on the library's clock.
  double microStamp() const;
  // Seconds on the library's clock.
  static int64_t now();

  BTreeManager<cmJob, string> jobpath;           // "jobpath", by job id
  BTreeManager<cmStep, string> global_steppath;  // "global_steppath", by step id
  BTreeManager<cmStep, cmStep> orphanpath;       // step_compare order
  BTreeManager<cmStep, string> steppath;         // by step id
  BTreeManager<ClassRec, char> classpath;        // "classpath", by name
  BTreeManager<UserRec, char> userpath;
  BTreeManager<GroupRec, char> grouppath;

  // The record for a name, made on first use from its stanza (or the "default" one); null
  // when neither stanza exists, logged. The class form expects the "classpath" lock held
  // for writing; a new class reads its START_CLASS and PREEMPT_CLASS rules only once it is
  // stored, so rules that name each other find the record instead of making another.
  UserRec* do_get_user(const char* name);
  GroupRec* do_get_group(const char* name);
  ClassRec* do_get_class(const char* name);
  // The stored class record, or null; never makes one. "classpath" held.
  ClassRec* do_find_class(const char* name);
  // The shares allocated to a user or group (FairShare::USER, GROUP): its record's, else its
  // stanza's (or the "default" one's) without making a record; 0 when neither exists.
  int allocated_shares(const char* name, int type);

  // The inactive jobs: 0 from enqueue when the job is there already.
  int enqueueInactive(cmJob* job);
  void dequeueInactive(cmJob* job);
  bool isInactive(cmJob* job);

  // The daemon's job-key pool (the model's own until the daemon hands in its pool).
  cmJobKeys* job_keys;

  // Steps that asked for an immediate start and passed the new-step check.
  std::vector<cmStep*> immediate_steps_list;

  // The daemon core's queue operations (no-ops until it installs its own).
  std::function<void(cmStep*)> enqueue_step;
  std::function<void(cmStep*)> dequeue_step;
  // Hands an order to the schedd queue of a job queue daemon's machine; 1 when queued
  // (cmMachine::queueSchedd unless replaced).
  std::function<int(cmMachine*, OutboundTransAction*)> queue_to_schedd;

 private:
  cmJobKeys* own_keys_;
  std::mutex inactive_m_;
  std::set<cmJob*> inactive_;
};
