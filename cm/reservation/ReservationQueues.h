#pragma once
// The life of an advance reservation on the negotiator's clock. Four time-delay queues carry
// it: the setup queue fires at its setup begin time (start minus RESERVATION_SETUP_TIME), the
// start queue at its start, the end queue at its end, the removal queue at its actual end
// plus RESERVATION_REMOVE_DELAY, when its job queue daemon is told to drop it (125); it
// leaves global_reservation_path once that daemon acknowledges. Becoming ACTIVE sends the
// whole reservation to its job queue daemon (124) and asks for a cycle at once, so that its
// bound steps start.
//
// setReservationStatus is the one place a state is stored with its effects: SETUP and ACTIVE
// hold the reserved machines (their reservation count is the number of reservations holding
// them, so the scheduler keeps every step not bound to them off), ACTIVE_SHARED and COMPLETE
// free them, CANCEL frees a hold it had; CANCEL and COMPLETE lower the owner's, group's and
// cluster's counts, once per reservation.
//
// Each queue holds a reference on each reservation it carries, as do the two paths. Every
// processing takes "Update Queues" and checks that the reservation is still on its queue: a
// removal meanwhile has taken it off, and the firing's own reference keeps it alive. Mail is
// composed under the lock and delivered after it.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "cm/queues/cmTimeDelayQueues.h"
#include "cm/reservation/cmReservation.h"

class ReservationQueues;

class ReservationQueue : public cmTimeDelayQueue {
 public:
  ReservationQueue(int (*compare)(void*, void*), DelayQueueEnv* env, ReservationQueues* owner, const char* name)
      : cmTimeDelayQueue(compare, env), owner_(owner), name_(name) {}
  ~ReservationQueue() override;
  // With a reference held while queued: 1 queued (removed), 0 already (not) there.
  int enqueueRes(cmReservation* r);
  int dequeueRes(cmReservation* r);
  void set_timestamp(Context*) override {}
  const char* name() const { return name_; }
  // The delay queues' cycle request, for the reservations' own callers.
  void askCycle(const char* who) { requestCycle(who); }

 protected:
  ReservationQueues* owner_;
  const char* name_;
};

class ReservationSetupQueue : public ReservationQueue {
 public:
  ReservationSetupQueue(DelayQueueEnv* env, ReservationQueues* owner);
  int64_t get_timestamp(Context* rec) override;
  int process(Context* rec) override;
};

class ReservationStartQueue : public ReservationQueue {
 public:
  ReservationStartQueue(DelayQueueEnv* env, ReservationQueues* owner);
  int64_t get_timestamp(Context* rec) override;
  int process(Context* rec) override;
};

class ReservationEndQueue : public ReservationQueue {
 public:
  ReservationEndQueue(DelayQueueEnv* env, ReservationQueues* owner);
  int64_t get_timestamp(Context* rec) override;
  int process(Context* rec) override;
};

class ReservationRemoveQueue : public ReservationQueue {
 public:
  ReservationRemoveQueue(DelayQueueEnv* env, ReservationQueues* owner);
  // Entering: the actual end is now; the bound steps are unbound and the machines given up
  // (for a recurring reservation only when no occurrence history is pending).
  void set_timestamp(Context* rec) override;
  int64_t get_timestamp(Context* rec) override;
  int process(Context* rec) override;
};

class ReservationQueues {
 public:
  explicit ReservationQueues(DelayQueueEnv* env);
  ~ReservationQueues();
  // The timers stop; the reservations still queued are let go.
  void stop();

  // Seconds of set-up before the start, and seconds an ended reservation is kept.
  int setup_time = 60;
  int remove_delay = 0;
  // What a make request is held against: the reservations the cluster may hold (below 0 no
  // limit), the minutes a start must lie ahead, and whether the reservation priority is
  // "high" (an administrator may take machines whose late steps are all preemptable).
  int max_reservations = -1;
  int min_advance_minutes = 0;
  bool priority_high = false;

  // Enters a new reservation: onto global_reservation_path and the queue of its state, its
  // lead set from setup_time; the steps parked on the orphan path for it are queued again
  // (which binds them). The caller holds "Update Queues". False when its id is known.
  // A recurring reservation stays on global_reservation_path only; its current occurrence
  // (the occurrence its job queue daemon kept with it, as it was kept, when that one goes on;
  // else made here: the first of its schedule that has not ended and is not removed) passes
  // through the queues. False too when a recurring one has no occurrence left before its expiration.
  bool enqueue_reservation(cmReservation* r, const Reservation* kept = nullptr);
  // The occurrence object of a recurring reservation for occurrence index, starting at t, in
  // WAITING: its id "id.index", the usual machines; it becomes the reservation's first
  // occurrence. Null when none can be made.
  static cmReservation* makeOccurrence(cmReservation* r, int index, int64_t t);
  // An occurrence ended (or was removed): the next one that is not removed is made and queued
  // for its set-up, or, past the expiration, the series completes and goes to the removal
  // queue. The skip of removed occurrences advances every round and stops after as many
  // rounds as there are removed ones. The caller holds "Update Queues".
  void processRecurringReservation(const string& occurrenceId);
  // The state with its effects (see the file comment); a value outside 0-5 is refused (logged,
  // not stored).
  void setReservationStatus(cmReservation* r, int state);
  // Off every queue and the active path, CANCEL, update count raised, onto the removal queue
  // (a removal request, a REMOVE_ON_IDLE reservation that became idle).
  void cancel(cmReservation* r);
  // The machines held (1) or freed (0): each reserved machine's reservation count is the
  // number of reservations holding it. Holding again takes up the reservation's machines as
  // they are now (a change of its machines while it holds them).
  static void change_reserved_machine_status(cmReservation* r, int status);

  // 124 and 125 to the reservation's job queue daemon.
  void sendReservationData(cmReservation* r);
  void sendReservationRemoveOrder(cmReservation* r);
  // 125 acknowledged with 0: the reservation leaves global_reservation_path (a recurring one
  // with pending occurrences only forgets them).
  void removalAcknowledged(cmReservation* r);

  // A mail to deliver once "Update Queues" is released (deliverMail, called by the
  // processing after it releases the lock).
  void mail(const MailMessage& m);
  void deliverMail();

  // The preemption of a preemptable step invading a reservation at its set-up: the step and
  // the reservation's id as the reason, under the job start collection's write lock (not the
  // step's). By default the collection's pending-preemption container of the step preempts
  // it by DEFAULT_PREEMPT_METHOD; the preemption planning may put its own order here. Unset,
  // invading preemptable steps are only logged.
  std::function<void(cmStep*, const string&)> preempt_step;

  BTreeManager<cmReservation, cmReservation> active_reservation_path;
  // Steps naming a reservation they cannot be bound to (unknown, refused, or of the other
  // kind), each with a reference.
  BTreeManager<cmStep, cmStep> orphanpath;
  ReservationSetupQueue setup_queue;
  ReservationStartQueue start_queue;
  ReservationEndQueue end_queue;
  ReservationRemoveQueue remove_queue;
  DelayQueueEnv* env() { return env_; }
  // Posts the dispatch event (when the negotiator interval is above 0).
  void requestCycle(const char* who);

 private:
  // The reservations that hold their machines (set up or active), each with the machines it
  // holds and a reference on both; under "Update Queues".
  struct Hold {
    cmReservation* reservation;
    std::vector<cmMachine*> machines;
  };
  void hold(cmReservation* r, bool holding);
  void releaseHolds();
  std::vector<Hold> holds_;
  DelayQueueEnv* env_;
  std::mutex mail_m_;
  std::vector<MailMessage> mails_;
};

// The daemon's, or null outside a negotiator.
ReservationQueues* reservationQueues();
