#pragma once
// Preempting and resuming steps (95, from zqpreempt) and binding steps to an advance
// reservation (126, from zqbind).
//
// Preempt is an administrator's: the steps named by users, hosts, jobs and steps (a step id of
// the request replaces every list) are preempted by a method (0 suspend, held until resumed
// with type 0, or left to the scheduler with type 2; 1 vacate, 2 remove, 3 vacate with a
// system hold, 4 vacate with a user hold), or resumed (type 1: a step a user preempted is
// handed back to the scheduler, which resumes it when room returns). The orders go to the
// steps' job queue daemons: 95 for a suspension, 133 for the others.
//
// Bind is for the steps' owners and administrators: idle steps are bound to a reservation
// (or its occurrence), or unbound; each change goes to the step's job queue daemon (126).
// Answers: 0, -5 the request could not be read, -14 not the backfill scheduler, -17 no such
// reservation or occurrence, -19 the requester may not use it, -21 it is canceled or over.
//
// Both act for the user the transport proved, check the whole request before anything
// changes (an unknown type, a method outside 0-4 or a request that names nothing is answered
// -1), process the accepted steps under "Update Queues" and answer after the work.
#include "cm/trans/UserCommand.h"

class Reservation;

class PreemptJobInboundTransaction : public TappingUserCommand {
 public:
  using TappingUserCommand::TappingUserCommand;
  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

 private:
  void preempt(cmStep* step);
  int method_ = 0;
};

// What binding needs of the negotiator's reservations.
class BindReservations {
 public:
  virtual ~BindReservations() = default;
  // The reservation of a base id, with a reference for the caller; null when unknown.
  virtual Reservation* find(const string& id) = 0;
  // Takes the step off the reservation it is bound to, if any, and clears its binding.
  virtual void unbind_step(cmStep* step) = 0;
};

class JobBindInboundTransaction : public TappingUserCommand {
 public:
  using TappingUserCommand::TappingUserCommand;
  ~JobBindInboundTransaction() override;
  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

  // The reservations bind works on; null while the negotiator keeps none (every bind then
  // names an unknown reservation, and an unbind is refused).
  static BindReservations* reservations;

 private:
  int checkReservation();
  bool holdsGrallix() const;

  int unbind_ = 0;
  string reservation_id_;  // as requested, with its occurrence when it names one
  string base_id_;
  int occurrence_ = -1;
  int binding_method_ = 0;
  int admin_ = 0;
  Reservation* reservation_ = nullptr;  // counted
};

// The step's binding (its id, reservation id and binding method) to its job queue daemon: 126.
void sendJobBindInfo(cmStep* step);
