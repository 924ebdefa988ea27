/*
 * Handles the making, changing, removing, binding and exchanging of reservations between the
 * tools, the central manager and this daemon's tree and store. A make request is relayed to the
 * central manager and then waits twice: for the answer, through ReservationAnswer, and for the
 * reservation itself, which arrives as a separate change order on another thread. That order ends
 * in keep, which writes the store, then the tree, and then wakes the waiting requests. Changes to
 * the tree and lookups by id run under the exclusive tree lock, and a failed store leaves the tree
 * as it was.
 */
#include "schedd/reservations/Reservations.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Reservation.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "lib/object/Registry.h"
#include "lib/thread/Clock.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/store/RecordBytes.h"
#include "zqapi/util/RecurringSchedule.h"

namespace {

const char* const kTree = "globalScheddReservationTreeLock";

// Replies one int and ends the record; false when it could not be sent.
bool reply(ZqStream& s, int value) {
  // The request was read from the same stream, so its direction is turned before the answer is
  // written.
  s.encode();
  return s.route(value) && s.endofrecord(1);
}

bool administrator(ZmDaemon& d, const string& user) {
  const DoorPolicy p = d.doorPolicy();
  for (int i = 0; i < p.administrators.size(); ++i)
    if (strcmpx(p.administrators[i].data(), user.data()) == 0) return true;
  return false;
}

// A make request that the central manager answered 0 is answered to its tool only once the
// reservation the central manager sends for it (124) is stored here: the central manager keeps
// it in memory alone, and after its restart it learns its reservations from this daemon's
// list. Each keeping is counted and wakes the requests that wait for theirs.
std::mutex keptMutex;
std::condition_variable keptWake;
// Guarded by keptMutex. Waiters compare it with a value they noted earlier, so the number itself
// has no meaning beyond having changed.
uint64_t keptCount = 0;

void announceKept() {
  {
    // The count changes under the mutex that waiters hold while they test it, so a keeping cannot
    // slip in between a waiter's test and its sleep. The wake itself needs no lock.
    std::lock_guard<std::mutex> g(keptMutex);
    ++keptCount;
  }
  keptWake.notify_all();
}

bool inTree(ZmDaemon& d, const string& id) {
  static const char* const fn = "RES: ZmDaemon::makeReservationCommand";
  ScheddLockGuard g(d.globalScheddReservationTreeLock, fn, kTree);
  string key = id;
  Reservation* r = d.globalScheddReservationTreePath.do_find(&key);
  if (r == nullptr) return false;
  // The lookup hands out a reference. Only the presence of the id matters here, so it goes back at
  // once.
  r->rel_ref(fn);
  return true;
}

// Whether reservation id is kept here by the monotonic deadline.
bool awaitKept(ZmDaemon& d, const string& id, int64_t deadline_ms) {
  for (;;) {
    // The count is noted before the tree is searched. Say it is 7, the id is missing, and keep
    // raises it to 8 before the wait begins: the condition is then already true and the tree is
    // searched again. Noted after the search, that keeping would be slept through.
    uint64_t seen;
    {
      std::lock_guard<std::mutex> g(keptMutex);
      seen = keptCount;
    }
    if (inTree(d, id)) return true;
    std::unique_lock<std::mutex> lk(keptMutex);
    // The keeping of any other reservation ends this wait too, hence the loop. The deadline is a
    // fixed point in time, so further rounds do not extend it. The tree lock is not held here,
    // since keep needs it to store the awaited reservation.
    if (!Clock::current()->wait_until(lk, keptWake, deadline_ms, [&] { return keptCount != seen; }))
      return false;
  }
}

// The tree's hold on each reservation it keeps: put stores it (a new id under its number, its
// record number marked taken first when mark is set), then it takes the place of the one of its
// id. 0 when stored; -1 (logged) when the store failed, and the tree keeps what it had. The
// caller holds the tree lock exclusively, so that no other store comes between.
int keep(ZmDaemon& d, Reservation* r, const char* prefix, bool mark) {
  string key = r->id;
  Reservation* old = d.globalScheddReservationTreePath.do_find(&key);
  // Stays -1 when there is no store at all, so that case ends like a failed write and the tree is
  // not touched.
  int rc = -1;
  if (d.reservationQueue != nullptr) {
    // The change order passes mark as false, the exchange of all reservations as true. An id
    // already in the tree skips the marking either way.
    if (old == nullptr && mark) d.reservationQueue->setCluster(r->number);
    rc = d.reservationQueue->store(*r, r->number);
  }
  dprintfx(rc == 0 ? D_RES_TRACE : D_ALWAYS, "%s%s Reservation %s in ReservationQueue, rc=%d.\n",
           prefix, old ? "Update" : "Store", r->id.data(), rc);
  if (rc != 0) {
    if (old) old->rel_ref("keep");
    return -1;
  }
  // The new record is already written at this point. If the old number is 12 and the new one 15,
  // then 15 is stored first and 12 removed afterwards, so a failed store does not cost the old
  // record.
  if (old) {
    // A reservation renumbered by the central manager leaves no stale record behind.
    if (old->number != r->number && old->number > 0) d.reservationQueue->remove(old->number);
    dprintfx(D_RES_TRACE, "%sDelete existing reservation %s in globalScheddReservationTreePath.\n",
             prefix, old->id.data());
    d.globalScheddReservationTreePath.do_dequeue(&key);
    // Gives back the reference from do_find, which kept old readable after it left the tree.
    old->rel_ref("keep");
  }
  d.globalScheddReservationTreePath.do_enqueue(r, &key);
  dprintfx(D_RES_TRACE, "%sAdded Reservation %s: globalScheddReservationTreePath.size()=%lld\n",
           prefix, r->id.data(), static_cast<long long>(d.globalScheddReservationTreePath.count()));
  // Comes after the enqueue, so that a woken request finds the id. The caller still holds the tree
  // lock, and the request's own search waits until that is released.
  announceKept();
  return 0;
}

// The reservation as the history records it, apart from the one kept: the current occurrence
// of a recurring reservation (else the reservation itself) under the reservation's own id and
// with its schedule, ended at end. One reference for the caller; null when it cannot be copied.
Reservation* historyCopy(Reservation& r, int64_t end) {
  static const char* const fn = "Reservation* historyCopy(Reservation&)";
  Reservation* from =
      r.isRecurring() && r.getFirstOccurrence() != nullptr ? r.getFirstOccurrence() : &r;
  // Encoding to bytes and decoding them again yields an object that shares nothing with the
  // original. The read lock is needed for the encoding alone.
  from->readLock(fn);
  const std::string bytes = record_bytes::encode(*from, 0);
  from->unlock(fn);
  std::string error;
  Context* made = bytes.empty() ? nullptr : record_bytes::decode(bytes, 0, KIND_Reservation, error);
  auto* copy = dynamic_cast<Reservation*>(made);
  if (copy == nullptr) {
    // The bytes decoded to something other than a reservation; it is released here since nobody
    // else will hold it.
    if (made) made->rel_ref(fn);
    return nullptr;
  }
  copy->setFirstOccurrence(nullptr);
  copy->id = r.id;
  if (copy->schedule == nullptr && r.schedule != nullptr)
    copy->schedule = new RecurringSchedule(*r.schedule);
  // The end comes from the remove order. pendingRemoval is emptied next because applyRemoval fills
  // it with the occurrences of this order.
  copy->actualEndTime = end;
  copy->pendingRemoval.clear();
  return copy;
}

}  // namespace

namespace reservations {

// Looks up the next start after now and steps back by one if the occurrence before it is still
// running. With starts at 1000, 2000 and 3000 and a duration of 300, now = 2100 gives n = 2, and
// since 2000 + 300 > 2100 the result is 1. At now = 2400 the earlier occurrence is over and the
// result is 2. Without an earlier occurrence the result is 0.
int currentOccurrence(const RecurringSchedule& schedule, int64_t duration, int64_t now) {
  const int n = schedule.indexAtTime(schedule.nextOccurrence(now));
  if (n <= 0) return 0;
  return schedule.timeAtIndex(n - 1) + duration > now ? n - 1 : n;
}

}  // namespace reservations

// ---- 123 ------------------------------------------------------------------------------------

void ReservationAnswer::post(int code) {
  std::lock_guard<std::mutex> g(m_);
  // The first answer wins. The destructor of the transaction can therefore post without asking
  // whether do_command or reInit did so before.
  if (posted_) return;
  posted_ = true;
  code_ = code;
  cv_.notify_all();
}

int ReservationAnswer::wait(int64_t deadline_ms) {
  std::unique_lock<std::mutex> lk(m_);
  // An answer posted before the wait began satisfies the condition at once. After a timeout
  // posted_ is still false, and the caller gets NO_ANSWER.
  Clock::current()->wait_until(lk, cv_, deadline_ms, [this] { return posted_; });
  return posted_ ? code_ : NO_ANSWER;
}

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(
    ZqMakeReservationParms* request, std::shared_ptr<ReservationAnswer> answer)
    : OutboundTransAction(123, SOCKET_STREAM), request_(request), answer_(std::move(answer)) {
  // The transaction can outlive the request that waits for it, so it holds the parameters by a
  // reference of its own.
  request_->get_ref("MakeReservationOutboundTransaction");
}

MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() {
  // Wakes the waiting request even if the transaction is dropped without having been delivered.
  // After an earlier post this has no effect.
  answer_->post(code_);
  request_->rel_ref("MakeReservationOutboundTransaction");
}

void MakeReservationOutboundTransaction::do_command() {
  static const char* const fn = "RES: MakeReservationOutboundTransaction::do_command";
  // Stays 0 on every early return below, which marks the relay as undelivered. How often it is
  // tried again is bounded by reInit.
  status = 0;
  ZqStream* s = transactionStream();
  if (s == nullptr) return;
  const string id = request_->reservationId();
  dprintfx(D_RES_TRACE, "%s: send request to make reservation %s to CM\n", fn, id.data());
  s->encode();
  Element* e = request_;
  if (!Element::route_element(*s, e)) {
    dprintfx(D_ALWAYS, "%s: Cannot send reservation_request for %s. Will retry.\n", fn, id.data());
    return;
  }
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send endofrecord. Will retry.\n", fn);
    return;
  }
  dprintfx(D_RES_TRACE, "%s: endofrecord\n", fn);
  dprintfx(D_RES_TRACE, "%s: receive acknowledgement from CM\n", fn);
  s->decode();
  // Read into a local first: code_ takes the value only after the whole record has been received,
  // so a broken answer is not mistaken for a real one.
  int rc = ReservationAnswer::NO_ANSWER;
  if (!s->route(rc) || !s->skiprecord()) {
    dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement. Will retry.\n", fn);
    return;
  }
  code_ = rc;
  // Delivery counts here, not the verdict. A refusal by the central manager also ends the
  // transaction and is not retried.
  status = 1;
  // The waiting request hears at once; it may hold the transaction past its delivery.
  answer_->post(rc);
  dprintfx(D_ALWAYS,
           rc == 0 ? "%s: CM made reservation %s, rc=%d(%s).\n"
                   : "%s: CM failed to make reservation %s, rc=%d(%s).\n",
           fn, id.data(), rc, reservation_rc(rc));
}

// Returns 1 to allow another try and 0 to give up once the count exceeds MAX_RETRIES. Giving up
// posts the answer right away, so that the waiting request need not sit out its deadline.
int MakeReservationOutboundTransaction::reInit(int) {
  if (++tries_ <= MAX_RETRIES) return 1;
  dprintfx(D_ALWAYS, "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
           request_->scheddHost.data(), request_->rid, tries_);
  answer_->post(code_);
  return 0;
}

namespace {

std::atomic<int> waitingMakes{0};

// One of the places for a request that waits for the central manager, given back at the end
// of the scope.
class WaitingPlace {
 public:
  // Counts first and compares the result, so two threads cannot both take the last place. If the
  // limit were 4 with 4 taken, the newcomer raises the count to 5, sees that it is too high and
  // takes it back to 4.
  WaitingPlace() : taken_(++waitingMakes <= MakeReservationInboundTransaction::MAX_WAITING) {
    if (!taken_) --waitingMakes;
  }
  ~WaitingPlace() {
    // A refused place has already returned its count in the constructor; doing so again would let
    // in one request too many.
    if (taken_) --waitingMakes;
  }
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

// Every step of the job of the named step takes the reservation's id when the job runs with a
// recurring reservation (its first step is marked so); the job is stored.
void bindRecurringJob(ZmDaemon& d, const string& stepId, const string& reservationId) {
  static const char* const fn = "RES: ZmDaemon::makeReservationCommand";
  ScheddStep* r = d.findStep(stepId, fn);
  if (r == nullptr) return;
  Job* job = r->scheddJob() ? r->scheddJob()->job() : nullptr;
  UiLink<Step>* link = nullptr;
  Step* first = job ? job->getFirstJobStep(link) : nullptr;
  if (first != nullptr && first->recurring) {
    // The first call moved the link along, so it is reset for the walk to start at the first step
    // again.
    link = nullptr;
    for (Step* st = job->getFirstJobStep(link); st; st = job->getNextJobStep(link)) {
      // Each step is locked only for its own change, so no two step locks are held at once.
      Step::writeLock(st, fn, __LINE__);
      st->reservationId = reservationId;
      Step::unlock(st, fn, __LINE__);
      dprintfx(D_RES_TRACE, "%s: step %s is bound to reservation %s.\n", fn, st->id().data(),
               reservationId.data());
    }
    // The first step is locked again for the store, which is done once after the loop and not for
    // each step.
    Step::writeLock(first, fn, __LINE__);
    if (d.storeStep(first, fn) < 0)
      dprintfx(D_ALWAYS, "%s: JobQueue update failed for job %s.\n", fn, job->name.data());
    Step::unlock(first, fn, __LINE__);
  }
  r->rel_stepRef(fn);
}

int makeReservation(ZmDaemon& d, ZqStream& s, const ProvenIdentity& who) {
  static const char* const fn = "RES: ZmDaemon::makeReservationCommand";
  auto* request = new ZqMakeReservationParms;
  request->get_ref(fn);
  // Gives back the reference on each way out of this function, including the early returns.
  struct Release {
    ZqMakeReservationParms* p;
    ~Release() { p->rel_ref(fn); }
  } release{request};
  s.decode();
  Element* e = request;
  // The decoder is offered the request to fill. If e points elsewhere afterwards, the object used
  // below is not the one that was received, and the message is turned down without a reply.
  if (!Element::route_decode(s, e) || e != request) {
    dprintfx(D_ALWAYS, "%s: Cannot receive reservation request.\n", fn);
    return 0;
  }
  Machine* local = d.localMachine();
  const string host = local ? local->name() : string();
  int code;
  // Held until the function returns, so the place is still taken while the reply is being sent.
  WaitingPlace place;
  if (!place.taken()) {
    dprintfx(D_ALWAYS, "%s: %d requests wait for the CM already; the request of %s is refused.\n",
             fn, MakeReservationInboundTransaction::MAX_WAITING, who.user.data());
    code = ReservationAnswer::NO_ANSWER;
  } else {
    // The request acts for its proven sender, whatever it names itself; only an administrator
    // may name another owner.
    request->rid = d.createRid();
    request->scheddHost = host;
    request->userName = who.user;
    request->uid = static_cast<int>(who.uid);
    request->submitHost = who.host;
    // Overwrites whatever the tool sent and must precede the owner check below, which relies on
    // it.
    request->isAdmin = administrator(d, who.user) ? 1 : 0;
    // An empty owner silently becomes the sender. For a sender a who is no administrator, a
    // request naming owner b is logged and its owner set to a; an administrator's choice is left
    // alone.
    if (request->owner.length() == 0 || (!request->isAdmin && request->owner != who.user)) {
      if (request->owner.length() > 0)
        dprintfx(D_ALWAYS, "%s: %s may not make a reservation for %s; its owner is %s.\n", fn,
                 who.user.data(), request->owner.data(), who.user.data());
      request->owner = who.user;
    }
    if (dprintf_flag_is_set(D_RES_TRACE)) request->printData(D_RES_TRACE);
    const bool byStep = request->reservationType == ZqReservationParms::RESERVATION_BY_JOBSTEP;
    if (byStep) {
      // Taking the step's lock waits for the work still under way on it: its announcement
      // reaches the central manager's queue before this request.
      if (ScheddStep* r = d.findStep(request->jobStep, fn)) {
        Step::writeLock(r->step(), fn, __LINE__);
        dprintfx(D_RES_TRACE, "%s: Wait for the jobstep %s to be queued to the CM.\n", fn,
                 r->id().data());
        Step::unlock(r->step(), fn, __LINE__);
        r->rel_stepRef(fn);
      }
    }
    // Without a valid number the central manager is not asked; the tool gets -9 directly.
    if (request->rid < 1) {
      code = -9;
      dprintfx(D_ALWAYS, "%s: ack = %d(%s), rid = %d\n", fn, code, reservation_rc(code),
               request->rid);
    } else {
      auto answer = std::make_shared<ReservationAnswer>();
      auto* tx = new MakeReservationOutboundTransaction(request, answer);
      // This reference keeps tx valid for the purge below, even if the queue has let go of it by
      // then.
      tx->get_ref(fn);
      // One deadline serves both waits. If the limit were 30 seconds and the answer took 20, then
      // 10 would remain for the reservation to arrive.
      const int64_t deadline = Clock::deadline_in(MakeReservationInboundTransaction::ANSWER_WAIT_MS);
      if (d.queueNegotiator(tx)) {
        // Nothing shared is touched while the central manager is asked.
        WithoutExecutionLock unlocked;
        code = answer->wait(deadline);
        if (code == 0) {
          const string id = request->reservationId();
          dprintfx(D_RES_TRACE, "%s: reservation %s is made; it is answered once it is kept here.\n", fn,
                   id.data());
          if (!awaitKept(d, id, deadline)) {
            dprintfx(D_ALWAYS, "%s: the CM made reservation %s but did not send it to be kept in time.\n", fn,
                     id.data());
            // The tool is not told of success for a reservation that is not stored here, although
            // the central manager accepted it.
            code = ReservationAnswer::NO_ANSWER;
          }
        }
      } else {
        code = ReservationAnswer::NO_ANSWER;
      }
      // A relay still queued or under way when the wait ended is not tried again.
      tx->purge();
      tx->rel_ref(fn);
      dprintfx(D_ALWAYS, "%s: ack = %d(%s)\n", fn, code, reservation_rc(code));
    }
    // Runs before the acknowledgement is written, so a tool that reads 0 does not get ahead of the
    // binding of the job's steps.
    if (code == 0 && byStep && request->recurrence.length() > 0)
      bindRecurringJob(d, request->jobStep, request->reservationId());
  }
  s.encode();
  int rc = code;
  if (!s.route(rc) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Error sending ack\n", fn);
    return 0;
  }
  // This second record follows a refusal as well as a success, so the tool can read two records in
  // both cases. When no place was free, rid is still the value the tool sent. The name is empty if
  // there is no local machine.
  int rid = request->rid;
  string name = host;
  return s.route(rid) && s.route(name) && s.endofrecord(1);
}

}  // namespace

void MakeReservationInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ MakeReservationCmd\n");
  status = makeReservation(*ZmDaemon::theZmDaemon, stream(), identity());
}

// ---- 124 ------------------------------------------------------------------------------------

void ChangeReservationInboundTransaction::do_command() {
  static const char* const fn = "RES: ChangeReservationCmd";
  dprintfx(D_ENTRY, "@@@ ChangeReservationCmd\n");
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  s.decode();
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || dynamic_cast<Reservation*>(e) == nullptr) {
    // Covers a failed read as well as an object of another type. No answer is sent in either case.
    Element::free_elem(e);
    dprintfx(D_ALWAYS, "%s: failed to receive a Reservation object from the CM.\n", fn);
    status = 0;
    return;
  }
  auto* r = static_cast<Reservation*>(e);
  // Held across the locked block, so r stays readable whatever keep decides about it.
  r->get_ref(fn);
  dprintfx(D_RES_TRACE, "%s: Received Reservation %s from the CM.\n", fn, r->id.data());
  if (dprintf_flag_is_set(D_RES_TRACE)) {
    string text;
    r->getHistory(text, -1);
    dprintfx(D_RES_TRACE, "%s\n", text.data());
  }
  int rc = 0;
  {
    ScheddLockGuard g(d.globalScheddReservationTreeLock, fn, kTree);
    // -1 stands for the reservation as a whole, which goes through the store. Another number marks
    // a single occurrence: it is attached to the reservation already in the tree, in memory,
    // without a store write or a wake of waiting requests.
    if (r->occurrenceId == -1) {
      rc = keep(d, r, "RES: ChangeReservationCmd: ", false);
    } else {
      string key = r->id;
      if (Reservation* whole = d.globalScheddReservationTreePath.do_find(&key)) {
        dprintfx(D_RES_TRACE,
                 "%s: Update only an occurrence of existing reservation %s in "
                 "globalScheddReservationTreePath.\n",
                 fn, whole->id.data());
        whole->setFirstOccurrence(r);
        whole->rel_ref(fn);
      } else {
        dprintfx(D_ALWAYS, "%s: failed to find reservation  %s in globalScheddReservationTreePath.\n",
                 fn, r->id.data());
      }
    }
  }
  r->rel_ref(fn);
  status = reply(s, rc);
}

// ---- 125 ------------------------------------------------------------------------------------

namespace {

// What a remove order takes away from r, then done: the occurrences pending removal (-1: the
// whole reservation) and whether the reservation goes.
struct Removal {
  SimpleVector<int> pending{0, 5};
  bool whole = false;
};

// Type 0 takes the whole reservation whatever the list says. Otherwise a list that starts with an
// occurrence number takes those occurrences, and an empty list or one starting with -1 takes the
// whole.
Removal decideRemoval(const Reservation& r, int type, const SimpleVector<int>& canceled) {
  Removal out;
  if (type == 0) {
    out.whole = true;
    out.pending.insert(-1);
  } else if (canceled.size() > 0 && canceled[0] != -1) {
    // Each occurrence once, and only those not canceled before.
    std::unordered_set<int> gone;
    for (int i = 0; i < r.cancelledOccurrences.size(); ++i) gone.insert(r.cancelledOccurrences[i]);
    // The set starts with the earlier cancellations, and insert reports whether a number is new.
    // With 2 canceled before and an order for 2, 3, 3 and 5, pending becomes 3 and 5. Negative
    // numbers are dropped. If nothing new remains, pending is empty and whole stays false.
    for (int i = 0; i < canceled.size(); ++i) {
      const int c = canceled[i];
      if (c >= 0 && gone.insert(c).second) out.pending.insert(c);
    }
  } else {
    // The whole recurring reservation goes, but the history is given the occurrence current at
    // this moment. Without a schedule it is given -1.
    out.whole = true;
    out.pending.insert(r.schedule ? reservations::currentOccurrence(*r.schedule, r.duration,
                                                                    Clock::current()->wall_s())
                                  : -1);
  }
  return out;
}

// Applies a remove order to r, whose tree lock the caller holds exclusively: the store first,
// then the history, then the tree. 0, or -1 with nothing changed when the store failed.
int applyRemoval(ZmDaemon& d, Reservation& r, const Removal& what, int64_t end) {
  static const char* const fn = "RES: RemoveReservationCmd";
  if (d.reservationQueue == nullptr) return -1;
  // The two store calls report failure differently: remove by a value below 0, store by anything
  // other than 0.
  if (what.whole) {
    const int rc = d.reservationQueue->remove(r.number);
    dprintfx(rc < 0 ? D_ALWAYS : D_RES_TRACE, "%s: Removed Reservation %s from ReservationQueue, rc=%d.\n",
             fn, r.id.data(), rc);
    if (rc < 0) return -1;
  } else {
    r.writeLock(fn);
    // The old size is the way back. With 2 occurrences canceled before and 3 added, a failed store
    // cuts the list to 2 again. All this happens under the write lock, so readers that take the
    // lock never see cancellations that were not stored.
    const int kept = r.cancelledOccurrences.size();
    for (int i = 0; i < what.pending.size(); ++i) r.cancelledOccurrences.insert(what.pending[i]);
    const int rc = d.reservationQueue->store(r, r.number);
    if (rc != 0) r.cancelledOccurrences.resize(kept);
    r.unlock(fn);
    dprintfx(rc != 0 ? D_ALWAYS : D_RES_TRACE, "%s: Update Reservation %s in ReservationQueue, rc=%d.\n",
             fn, r.id.data(), rc);
    if (rc != 0) return -1;
  }
  // An order that names nothing new leaves pending empty and writes no history entry.
  if ((d.accountingFlags() & ZmDaemon::RESERVATION_ACCOUNTING) && d.reservationHistoryFile &&
      what.pending.size() > 0) {
    dprintfx(D_RES_TRACE, "%s: Appending reservation %s to history file.\n", fn, r.id.data());
    // A copy that fails is logged and no more, because the store has already changed and the
    // removal stands.
    if (Reservation* copy = historyCopy(r, end)) {
      for (int i = 0; i < what.pending.size(); ++i) copy->pendingRemoval.insert(what.pending[i]);
      d.recordReservation(*copy);
      copy->rel_ref(fn);
    } else {
      dprintfx(D_ALWAYS, "%s: reservation %s cannot be copied for its history.\n", fn, r.id.data());
    }
  }
  if (what.whole) {
    dprintfx(D_RES_TRACE, "%s: Delete existing reservation %s in globalScheddReservationTreePath.\n",
             fn, r.id.data());
    // The caller's reference keeps r alive after it has left the tree.
    string key = r.id;
    d.globalScheddReservationTreePath.do_dequeue(&key);
  }
  return 0;
}

// Reads id, end time, type and occurrences in that order. Each failure returns -1, which
// do_command still sends back as the answer.
int removeReservation(ZmDaemon& d, ZqStream& s) {
  static const char* const fn = "RES: RemoveReservationCmd";
  s.decode();
  string id;
  int end = 0, type = -1;
  Vector<int> canceled(0, 5);
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive reservation_id from CM.\n", fn);
    return -1;
  }
  dprintfx(D_RES_TRACE, "%s: Received reservation_id=%s\n", fn, id.data());
  if (!s.route(end)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive actual reservation end time from CM.\n", fn);
    return -1;
  }
  dprintfx(D_RES_TRACE, "%s: Received actual reservaiton end time %d\n", fn, end);
  if (!s.route(type)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive _res_type from CM.\n", fn);
    return -1;
  }
  if (!s.route(canceled)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive _canceled_occurrences from CM.\n", fn);
    return -1;
  }
  dprintfx(D_RES_TRACE, "%s: Received the type of reservation to be removed %d\n", fn, type);
  // Checked before the tree is searched. decideRemoval would otherwise treat any type other than 0
  // as recurring.
  if (type != 0 && type != 1) {
    dprintfx(D_ALWAYS, "%s: reservation type %d is neither one-time (0) nor recurring (1); %s is kept.\n",
             fn, type, id.data());
    return -1;
  }
  // An overlong list refuses the order as a whole; it is not cut down to the limit.
  if (canceled.size() > RemoveReservationInboundTransaction::MAX_CANCELED) {
    dprintfx(D_ALWAYS, "%s: %d canceled occurrences are more than %d; %s is kept.\n", fn,
             canceled.size(), RemoveReservationInboundTransaction::MAX_CANCELED, id.data());
    return -1;
  }
  // Held from the search to the end of the removal, so the reservation found cannot be replaced
  // before the decision about it is carried out.
  ScheddLockGuard g(d.globalScheddReservationTreeLock, fn, kTree);
  Reservation* r = d.globalScheddReservationTreePath.do_find(&id);
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "%s: Cannot locate reservation with id: %s.\n", fn, id.data());
    return -1;
  }
  const int rc = applyRemoval(d, *r, decideRemoval(*r, type, canceled), end);
  r->rel_ref(fn);
  return rc;
}

}  // namespace

void RemoveReservationInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ RemoveReservationCmd\n");
  // The argument is evaluated first, so the order is read and carried out before reply turns the
  // stream. Status tells whether the answer was sent: a refused removal that was answered still
  // counts as handled.
  status = reply(stream(), removeReservation(*ZmDaemon::theZmDaemon, stream()));
}

// ---- 126 ------------------------------------------------------------------------------------

void JobBindInboundTransaction::do_command() {
  static const char* const fn = "RES: JobBindCmd";
  dprintfx(D_RES_TRACE, "RES: Enter JobBindInboundTransaction::do_command\n");
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  s.decode();
  string stepId, reservationId;
  int method = 0;
  // Stands for the read failures below, which return without an answer.
  status = 0;
  if (!s.route(stepId)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive stepid from CM.\n", fn);
    return;
  }
  dprintfx(D_RES_TRACE, "%s: Received stepid=%s\n", fn, stepId.data());
  dprintfx(D_ENTRY, "@@@ JobBindCmd: stepid %s\n", stepId.data());
  if (!s.route(reservationId)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive reservation_id from CM.\n", fn);
    return;
  }
  dprintfx(D_RES_TRACE, "%s: Received reservation_id=%s\n", fn, reservationId.data());
  if (!s.route(method)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive step reservation_binding_method from CM.\n", fn);
    return;
  }
  dprintfx(D_RES_TRACE, "%s: Received reservation_binding_method=%d\n", fn, method);
  // Also the answer for a step that is not found.
  int rc = -1;
  if (ScheddStep* r = d.findStep(stepId, "RES: JobBindCmd: findStep")) {
    Step* st = r->step();
    Step::writeLock(st, fn, __LINE__);
    // The old id and binding are saved to be put back if the store fails. This happens under the
    // same write lock, so nobody who takes the lock sees a binding that was not stored.
    const string before = st->reservationId;
    const int binding = st->reservationBinding;
    st->reservationId = reservationId;
    // Any value other than BIND_SOFT is taken as firm, unknown ones included.
    st->reservationBinding = method == Step::BIND_SOFT ? Step::BIND_SOFT : Step::BIND_FIRM;
    dprintfx(D_RES_TRACE, "%s: step %s: change reservation_id from (%s) to (%s).\n", fn,
             stepId.data(), before.data(), reservationId.data());
    rc = d.storeStep(st, fn) < 0 ? -1 : 0;
    if (rc != 0) {
      dprintfx(D_ALWAYS, "%s: JobQueue update failed for Step %s.\n", fn, stepId.data());
      st->reservationId = before;
      st->reservationBinding = binding;
    }
    Step::unlock(st, fn, __LINE__);
    r->rel_stepRef("RES: JobBindCmd: findStep");
  } else {
    dprintfx(D_ALWAYS, "%s: Cannot find step %s.\n", fn, stepId.data());
  }
  // Sent after the step's lock is released, so a slow connection does not hold up other work on
  // the step.
  status = reply(s, rc);
  dprintfx(D_RES_TRACE, "%s: send_ack to CM, rc = %d\n", fn, status);
}

// ---- 131 ------------------------------------------------------------------------------------

namespace {

// Sends every reservation of the tree, each encoded under its read lock and sent after it,
// then the end marker and the end of the record; the number sent, or -1 when sending failed.
int sendAll(ZmDaemon& d, ZqStream& s) {
  static const char* const fn = "RES_SYNC: ZmDaemon::syncReservations";
  // Collected with a reference each under the shared lock and sent after its release, so a slow
  // receiver does not block changes to the tree. A reservation removed in the meantime stays alive
  // through its reference and is still sent.
  std::vector<Reservation*> all;
  {
    ScheddLockGuard g(d.globalScheddReservationTreeLock, "RES: ZmDaemon::syncReservations", kTree,
                      ScheddLockGuard::SHARED);
    BT_Path::PathList walk(0, 5);  // shared lock: a path of its own
    // The scan takes a plain function, so the lambda captures nothing and gets the vector through
    // the untyped argument.
    d.globalScheddReservationTreePath.do_scan(
        walk,
        [](Reservation* r, void* v, void*) {
          r->get_ref("ZmDaemon::syncReservations");
          static_cast<std::vector<Reservation*>*>(v)->push_back(r);
        },
        &all, nullptr);
  }
  s.encode();
  int sent = 0;
  bool ok = true;
  // Goes on after a failure without sending, because the remaining references still have to be
  // given back.
  for (Reservation* r : all) {
    if (ok) {
      std::vector<char> body;
      r->readLock(fn);
      ok = s.encodeApart(
               [&](ZqStream& out) {
                 Element* e = r;
                 return Element::route_element(out, e);
               },
               body) != 0;
      r->unlock(fn);
      dprintfx(D_RES_TRACE, "RES_SYNC: Sending reservation %s.\n", r->id.data());
      ok = ok && s.putApart(body);
      if (ok) ++sent;
    }
    r->rel_ref("ZmDaemon::syncReservations");
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
    return -1;
  }
  dprintfx(D_RES_TRACE, "RES_SYNC: Sending end of reservations marker.\n");
  // An integer element in place of a reservation tells the receiver that the list is over. The
  // loop in do_command recognizes the central manager's own end the same way.
  Element* marker = Element::allocate_int(-1);
  ok = Element::route_element(s, marker) != 0;
  Element::free_elem(marker);
  if (!ok) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
    return -1;
  }
  dprintfx(D_RES_TRACE, "RES_SYNC: Sending endofrecord.\n");
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
    return -1;
  }
  return sent;
}

}  // namespace

void SendAllReservationsInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ SEND_ALL_RESERVATIONS from CM\n");
  dprintfx(D_RES_TRACE, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  s.decode();
  // No fields are read from this order; the rest of its record is skipped before the stream is
  // turned for the reply.
  if (!s.skiprecord()) {
    dprintfx(D_ALWAYS, "RES:  Error receiving first endofrecord.\n");
    status = 0;
    return;
  }
  dprintfx(D_RES_TRACE, "RES_SYNC: Sending all reservations to CM.\n");
  const int sent = sendAll(d, s);
  if (sent < 0) {
    status = 1;
    return;
  }
  s.decode();
  dprintfx(D_RES_TRACE, "RES_SYNC: Receiving reservations from CM.\n");
  // Everything is read before anything is stored, so the tree lock is never held while waiting for
  // the central manager.
  std::vector<Reservation*> received;
  for (;;) {
    Element* e = nullptr;
    // A failed read ends the loop but not the method: the reservations received up to then are
    // still stored below.
    if (!Element::route_decode(s, e)) {
      dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
      status = 0;
      break;
    }
    auto* r = dynamic_cast<Reservation*>(e);
    if (r == nullptr) {
      const int kind = e ? static_cast<int>(e->sub_type()) : 0;
      // An integer is the expected end marker. Any other type also ends the list, with a logged
      // complaint.
      if (e != nullptr && e->type() == KIND_Integer)
        dprintfx(D_RES_TRACE, "RES_SYNC: End of reservations from CM.\n");
      else
        dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n", kind,
                 type_to_string(static_cast<ZQ_Type>(kind)));
      Element::free_elem(e);
      status = 1;
      break;
    }
    r->get_ref("RES_SYNC");
    dprintfx(D_RES_TRACE, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n",
             r->id.data(), r->updateCount);
    received.push_back(r);
  }
  for (Reservation* r : received) {
    {
      // Taken anew for each reservation, which lets other orders reach the tree in between.
      ScheddLockGuard g(d.globalScheddReservationTreeLock, "RES: ZmDaemon::syncReservations", kTree);
      string key = r->id;
      Reservation* old = d.globalScheddReservationTreePath.do_find(&key);
      // This search serves the log line alone. keep searches again and does the replacing itself.
      if (old) {
        dprintfx(D_RES_TRACE, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
        old->rel_ref("RES_SYNC");
      }
      // A store that fails is logged by keep, and the loop goes on with the next reservation.
      keep(d, r, "RES_SYNC: ", true);
    }
    r->rel_ref("RES_SYNC");
  }
  // The second number counts the reservations that arrived, including those that keep could not
  // store.
  dprintfx(D_ALWAYS, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n",
           sent, static_cast<int>(received.size()));
}
