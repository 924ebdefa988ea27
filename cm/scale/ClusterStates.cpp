/*
 * Tracks how far each cluster of one exchange has got and blocks a waiter until no entry is SENT
 * or the time is up. A sender marks entries through state(); the three posts go through postAs(),
 * which moves an entry on and then wakes the event. awaitAnswers() alternates between the message
 * queue, isPending() and wait(), and ends in timeout() when no time is left. The entries hold the
 * truth and the event is only a hint to look again, so an entry must be changed before the wake-up
 * that announces it.
 */
#include "cm/scale/ClusterStates.h"

#include "lib/frame/NetProcess.h"
#include "lib/model/MetaData.h"
#include "lib/model/ZqMCluster.h"
#include "lib/thread/Clock.h"
#include "lib/thread/Event.h"
#include "lib/thread/Semaphore.h"
#include "lib/thread/Timer.h"
#include "zqapi/log/Debug.h"

using ScaleAcross::ArrivalState;

const char* ScaleAcross::stateName(int state) {
  switch (state) {
    case NOT_SENT: return "NOT_SENT";
    case SENT: return "SENT";
    case RECEIVED: return "RECEIVED";
    case TIMEOUT: return "TIMEOUT";
    default: return "NOT_FOUND";
  }
}

namespace {
const char* nameOf(ZqMCluster* c) { return c ? c->name.data() : "(none)"; }
}  // namespace

StepCluster::StepCluster(ZqMCluster* c, ArrivalState s) : cluster(c), state(s) {
  if (cluster) cluster->get_ref("StepCluster::StepCluster()");
}

StepCluster::~StepCluster() {
  if (cluster) cluster->rel_ref("StepCluster::~StepCluster()");
}

// The reference moves along with the pointer: the source is left null, so its destructor releases
// nothing. The vector of entries depends on this when it grows, because copying is forbidden.
StepCluster::StepCluster(StepCluster&& other) noexcept : cluster(other.cluster), state(other.state) {
  other.cluster = nullptr;
}

// The cluster held so far is released before it is overwritten, and the incoming reference is
// taken over without a new get_ref.
StepCluster& StepCluster::operator=(StepCluster&& other) noexcept {
  if (this != &other) {
    if (cluster) cluster->rel_ref("StepCluster::operator=()");
    cluster = other.cluster;
    state = other.state;
    other.cluster = nullptr;
  }
  return *this;
}

ScaleAcrossClusterStates::ScaleAcrossClusterStates(Event* event, Timer* timer, Semaphore* lock)
    : event_(event), timer_(timer), lock_(lock) {}

ScaleAcrossClusterStates::~ScaleAcrossClusterStates() { clear(); }

void ScaleAcrossClusterStates::clear() { entries_.clear(); }

// The pointer leads into the vector, so it holds good only until an entry is added or the entries
// are cleared.
StepCluster* ScaleAcrossClusterStates::find(ZqMCluster* c) {
  for (StepCluster& e : entries_)
    if (e.cluster == c) return &e;
  return nullptr;
}

const StepCluster* ScaleAcrossClusterStates::find(ZqMCluster* c) const {
  for (const StepCluster& e : entries_)
    if (e.cluster == c) return &e;
  return nullptr;
}

ArrivalState ScaleAcrossClusterStates::stateOf(ZqMCluster* c) const {
  const StepCluster* e = find(c);
  return e ? e->state : ScaleAcross::NOT_FOUND;
}

void ScaleAcrossClusterStates::state(ZqMCluster* c, ArrivalState to) {
  if (c == nullptr) return;
  StepCluster* e = find(c);
  ArrivalState from = e ? e->state : ScaleAcross::NOT_FOUND;
  if (e)
    e->state = to;
  else
    entries_.emplace_back(c, to);
  // Marking an unsent entry unsent again is kept out of the log; a new entry is still logged, as
  // NOT_FOUND->NOT_SENT.
  if (from == ScaleAcross::NOT_SENT && to == ScaleAcross::NOT_SENT) return;
  dprintfx(D_FULLDEBUG, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", name.data(),
           nameOf(c), ScaleAcross::stateName(from), ScaleAcross::stateName(to));
}

bool ScaleAcrossClusterStates::isPending() {
  lock_->pr();
  bool pending = false;
  for (const StepCluster& e : entries_) pending = pending || e.state == ScaleAcross::SENT;
  lock_->v();
  return pending;
}

void ScaleAcrossClusterStates::timeout() {
  std::vector<ZqMCluster*> down;
  lock_->p();
  for (StepCluster& e : entries_) {
    if (e.state != ScaleAcross::SENT) continue;
    // The entry exists, so state() only overwrites it; adding one here would invalidate the loop
    // over the vector.
    state(e.cluster, ScaleAcross::TIMEOUT);
    // This extra reference keeps the cluster alive once the lock is given up and the entries may
    // be cleared; the second loop releases it.
    e.cluster->get_ref("ScaleAcrossClusterStates::timeout()");
    down.push_back(e.cluster);
  }
  lock_->v();
  // The mark-down threads start after the lock is given up: they take cluster locks of
  // their own.
  for (ZqMCluster* c : down) {
    if (NetProcess::theNetProcess) NetProcess::theNetProcess->startClusterDownThread(c);
    c->rel_ref("ScaleAcrossClusterStates::timeout()");
  }
}

int ScaleAcrossClusterStates::wait() {
  // Bounded by the timer whether or not it is armed: a timer nobody armed, or one whose
  // time has come, lets the waiter go on at once instead of blocking for ever.
  const int64_t left = timer_ ? timer_->remaining_ms() : 0;
  // The seconds are rounded up for the log: 1500 ms prints 2 and 1 ms prints 1, so 0 appears only
  // when no time is left.
  dprintfx(D_FULLDEBUG, "SA: wait(), waiting for a post() to %s. Will timeout in %d seconds.\n",
           name.data(), static_cast<int>((left + 999) / 1000));
  int code = 0;
  if (!event_->wait_until(Clock::deadline_in(left), code)) code = 0;
  // A post that lands between waking and this reset merges into the same wake-up, so a caller must
  // look at its entries and messages again before it waits once more.
  event_->lock.p();
  event_->posted = 0;
  event_->lock.v();
  dprintfx(D_FULLDEBUG, "SA: wait(), woke up %s\n", name.data());
  return code;
}

void ScaleAcrossClusterStates::wake() {
  event_->lock.p();
  // An event already posted is left alone: two answers that come before the waiter runs make one
  // wake-up, and the waiter finds both in the entries.
  if (!event_->posted) event_->do_post(0);
  event_->lock.v();
}

void ScaleAcrossClusterStates::postAs(ZqMCluster* c, ArrivalState from_sent,
                                      ArrivalState from_timeout, const char* what) {
  // Only SENT and TIMEOUT entries move. With post(), a cluster that answers late goes from TIMEOUT
  // to RECEIVED, while a cluster without an entry does not gain one.
  StepCluster* e = c ? find(c) : nullptr;
  if (c == nullptr) {
    dprintfx(D_FULLDEBUG, "SA: %s(), wake up %s\n", what, name.data());
  } else if (e && e->state == ScaleAcross::SENT) {
    state(c, from_sent);
    dprintfx(D_FULLDEBUG, "SA: %s(), wake up %s\n", what, name.data());
  } else if (e && e->state == ScaleAcross::TIMEOUT) {
    state(c, from_timeout);
    dprintfx(D_FULLDEBUG, "SA: %s(), wake up %s after timeout\n", what, name.data());
  } else {
    dprintfx(D_FULLDEBUG,
             "SA: %s(), wake up %s, cluster state %s is not STATE_SENT or STATE_TIMEOUT.\n", what,
             name.data(), ScaleAcross::stateName(e ? e->state : ScaleAcross::NOT_FOUND));
  }
  wake();
}

void ScaleAcrossClusterStates::post(ZqMCluster* c) {
  postAs(c, ScaleAcross::RECEIVED, ScaleAcross::RECEIVED, "post");
}

// A NOT_SENT entry no longer counts as pending, so the waiter stops waiting for this cluster.
void ScaleAcrossClusterStates::postRetry(ZqMCluster* c) {
  postAs(c, ScaleAcross::NOT_SENT, ScaleAcross::NOT_SENT, "postRetry");
}

void ScaleAcrossClusterStates::postFailure(ZqMCluster* c) {
  postAs(c, ScaleAcross::TIMEOUT, ScaleAcross::TIMEOUT, "postFailure");
}

std::vector<ZqMCluster*> ScaleAcrossClusterStates::clustersIn(ArrivalState want) {
  std::vector<ZqMCluster*> out;
  lock_->pr();
  for (const StepCluster& e : entries_)
    if (e.state == want) {
      e.cluster->get_ref("ScaleAcrossClusterStates::clustersIn()");
      out.push_back(e.cluster);
    }
  lock_->v();
  return out;
}

std::vector<ZqMCluster*> ScaleAcrossClusterStates::clusters() const {
  std::vector<ZqMCluster*> out;
  for (const StepCluster& e : entries_) {
    e.cluster->get_ref("ScaleAcrossClusterStates::clusters()");
    out.push_back(e.cluster);
  }
  return out;
}

std::vector<std::pair<string, ArrivalState>> ScaleAcrossClusterStates::entries() {
  std::vector<std::pair<string, ArrivalState>> out;
  lock_->pr();
  // Names are copied under the lock, so the result needs no references on the clusters.
  for (const StepCluster& e : entries_) out.emplace_back(e.cluster->name, e.state);
  lock_->v();
  return out;
}

int ScaleAcrossClusterStates::awaitAnswers(const std::function<MetaData*()>& pop,
                                           const std::function<void(MetaData*)>& handle,
                                           const std::function<bool()>& gone) {
  for (;;) {
    if (gone && gone()) return -1;
    if (MetaData* m = pop()) {
      handle(m);
      // pop passes a reference along with the message, and it is released here; a handler that
      // keeps the message must take its own.
      m->rel_ref("ScaleAcrossClusterStates::awaitAnswers()");
      continue;
    }
    if (isPending()) {
      // With two clusters SENT and 400 ms left after the first answer, the loop comes round, takes
      // the waiting messages and waits again for at most that remaining time.
      int code = wait();
      if (code == -1 || (gone && gone())) return -1;
      // The time left, not the armed mark, decides: a timer delivered late must not keep the
      // waiter spinning past its time.
      if (timer_ && timer_->remaining_ms() > 0) continue;
      dprintfx(D_FULLDEBUG, "SA: timeout waiting on %s\n", name.data());
      timeout();
      return 0;
    }
    // An answer may have come between the two looks.
    if (MetaData* m = pop()) {
      handle(m);
      m->rel_ref("ScaleAcrossClusterStates::awaitAnswers()");
      continue;
    }
    dprintfx(D_FULLDEBUG, "SA: everything arrived for %s\n", name.data());
    return 1;
  }
}
