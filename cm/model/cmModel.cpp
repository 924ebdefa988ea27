/*
 * Holds the process's one model and answers lookups in it. User, group and class records are found
 * by name or made from their stanza on first use, then stored for later callers. User and group
 * lookups lock their own tree, whereas the class lookups rely on the caller's lock. The
 * inactive-job set is guarded by a separate mutex, and the fair-share questions are passed on to
 * the settings kept elsewhere.
 */
#include "cm/model/cmModel.h"

#include <memory>

#include "cm/model/ClassRec.h"
#include "cm/model/Compare.h"
#include "cm/model/GroupRec.h"
#include "cm/model/OwnerRec.h"
#include "cm/daemon/JobKeys.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "lib/thread/Clock.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

namespace {
// Built on the first call, which the language makes once even with several threads; handed out by
// reference so that reset can replace the model in place.
std::unique_ptr<cmModel>& slot() {
  static std::unique_ptr<cmModel> model(new cmModel);
  return model;
}

// A record made from its stanza, stored when it could be made; null (nothing stored) when its
// stanza and the "default" one are both missing.
template <class R>
R* getNamed(BTreeManager<R, char>& path, const char* name) {
  // A null name is looked up, and if need be made, as the empty name.
  char* key = const_cast<char*>(name ? name : "");
  if (R* found = path.do_find(key)) return found;
  R* made = new R(key);
  if (!made->valid()) {
    delete made;
    return nullptr;
  }
  path.do_enqueue(made, made->name);
  return made;
}
}  // namespace

cmModel::cmModel()
    : jobpath(job_id_compare),
      global_steppath(step_id_compare),
      orphanpath(step_compare),
      steppath(step_id_compare),
      classpath(class_name_compare),
      userpath(user_name_compare),
      grouppath(group_name_compare),
      job_keys(nullptr),
      own_keys_(new cmJobKeys) {
  // The daemon may point job_keys at its own pool later; own_keys_ keeps the model's, which is the
  // one the destructor deletes.
  job_keys = own_keys_;
  start_time = now();
  queue_to_schedd = [](cmMachine* m, OutboundTransAction* tx) { return m ? m->queueSchedd(tx) : 0; };
}

// Frees the class, user and group records, which the model made itself; jobs and steps are not
// deleted here.
cmModel::~cmModel() {
  auto freeAll = [](auto& path) {
    path.do_scan([](auto* r, void*, void*) { delete r; }, nullptr, nullptr);
  };
  freeAll(classpath);
  freeAll(userpath);
  freeAll(grouppath);
  delete own_keys_;
}

bool cmModel::fairShareOn() { return FairShare::isOn.load(); }
double cmModel::cpuPerShare() { return cmFairShare::cpu_per_share; }
double cmModel::cnodeSecondsPerShare() { return cmFairShare::cnode_seconds_per_share; }
// One positive worth is enough: with 0 for processors and 2.5 for compute nodes, fair share is in
// effect.
bool cmModel::fairShareInEffect() {
  return fairShareOn() && (cpuPerShare() > 0 || cnodeSecondsPerShare() > 0);
}

cmModel& cmModel::the() { return *slot(); }

// The new model is built before the old one is deleted; a reference obtained earlier from the() is
// dangling afterwards.
void cmModel::reset() { slot().reset(new cmModel); }

int64_t cmModel::now() { return Clock::current()->wall_ms() / 1000; }

// With start_time 1000 and the clock at 1002345 ms this gives 2 x 1000000 + 345 x 1000 = 2345000.
// As start_time is cut to whole seconds, a stamp taken right at the start can already be as high
// as 999000.
double cmModel::microStamp() const {
  const int64_t ms = Clock::current()->wall_ms();
  return static_cast<double>(ms / 1000 - start_time) * 1000000.0 +
         static_cast<double>((ms % 1000) * 1000);
}

UserRec* cmModel::do_get_user(const char* name) {
  // One hold of the lock covers both search and insertion; otherwise two threads that miss the
  // same name would each make a record.
  userpath.lock().p();
  UserRec* u = getNamed(userpath, name);
  userpath.lock().v();
  return u;
}

GroupRec* cmModel::do_get_group(const char* name) {
  grouppath.lock().p();
  GroupRec* g = getNamed(grouppath, name);
  grouppath.lock().v();
  return g;
}

// A type other than GROUP is looked up as a user.
int cmModel::allocated_shares(const char* name, int type) {
  OwnerRec* found = nullptr;
  if (type == FairShare::GROUP) {
    grouppath.lock().p();
    found = grouppath.do_find(const_cast<char*>(name));
    // The shares are copied under the lock; after the release found is only tested for null, never
    // followed.
    const int shares = found ? found->fair_shares : -1;
    grouppath.lock().v();
    if (found) return shares;
  } else {
    userpath.lock().p();
    found = userpath.do_find(const_cast<char*>(name));
    const int shares = found ? found->fair_shares : -1;
    userpath.lock().v();
    if (found) return shares;
  }
  // Read from the stanza alone: a query naming anybody must not fill the user tree.
  OwnerRec probe(name, type == FairShare::GROUP ? ZQ_STANZA_GROUP : ZQ_STANZA_USER);
  return probe.valid() ? probe.fair_shares : 0;
}

ClassRec* cmModel::do_find_class(const char* name) {
  return classpath.do_find(const_cast<char*>(name ? name : ""));
}

ClassRec* cmModel::do_get_class(const char* name) {
  if (ClassRec* found = do_find_class(name)) return found;
  // Searches once more before making the record; with the caller's write lock held, nobody can
  // have stored one in between.
  ClassRec* c = getNamed(classpath, name);
  if (c == nullptr) return nullptr;
  // Stored before its rules are read: a PREEMPT_CLASS rule that leads back to this class
  // finds this record.
  c->readPreemptClass();
  c->readStartClass();
  return c;
}

int cmModel::enqueueInactive(cmJob* job) {
  std::lock_guard<std::mutex> lk(inactive_m_);
  // The insertion itself tells whether the job was new, so check and entry are one step under the
  // mutex; job_completed treats a 0 as fatal.
  return inactive_.insert(job).second ? 1 : 0;
}

void cmModel::dequeueInactive(cmJob* job) {
  std::lock_guard<std::mutex> lk(inactive_m_);
  inactive_.erase(job);
}

// The answer holds only for the moment the mutex was held; another thread may move the job right
// after.
bool cmModel::isInactive(cmJob* job) {
  std::lock_guard<std::mutex> lk(inactive_m_);
  return inactive_.count(job) != 0;
}
