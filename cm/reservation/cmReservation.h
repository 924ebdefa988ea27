#pragma once
// The negotiator's advance reservation: the library's shared record with the negotiator's
// bookkeeping around it. The steps bound to it (waiting and running), the machine records of
// the reserved machines it knows (with a bitmap by machine index), the owner's and group's
// records that count it, the record of its job queue daemon's machine, and the lead before
// its start at which its set-up begins.
//
// Every container that holds a reservation holds one reference. A reservation is counted
// against its owner, its group and the cluster once (initializeCM) and uncounted at most once
// (uncount): a recurring reservation passes CANCEL more than once, one per cancelled
// occurrence, and must not free its owner's limit each time.
#include <cstdint>
#include <vector>

#include "lib/model/Reservation.h"
#include "lib/object/BTreeManager.h"
#include "lib/util/BitArray.h"
#include "zqapi/util/Mailer.h"

class cmMachine;
class cmStep;
class UserRec;
class GroupRec;

// Readiness of a reserved machine when its reservation's set-up begins.
enum RESAvailability {
  RES_AVAILABLE = 0,
  RES_NOT_IN_CM = 1,
  RES_STARTD_DOWN = 2,
  RES_NONPREEMPTABLE_RUNNING = 3,
  RES_STARTD_FLUSH = 4,
  RES_STARTD_DRAIN = 5,
  RES_STARTD_SUSPEND = 6,
};

// The shared fields of a reservation record (not its recurrence or first occurrence).
void copySharedFields(Reservation& to, const Reservation& from);

// Whether a and b hold a resource in common for their occurrences starting at ta and tb: 1
// they do, 0 they do not, -1 a holds base partitions but none for ta. Machine names compare
// without regard to case, each list read once. No lock: the caller holds "Update Queues".
int overlap_resource(const Reservation* a, int64_t ta, const Reservation* b, int64_t tb);

// The catalogued text of a readiness code ("UNKNOWN" for a code outside the table).
string res_availability_text(int code);

class cmReservation : public Reservation {
 public:
  cmReservation();
  explicit cmReservation(const Reservation& from);
  ~cmReservation() override;

  string& to_string(string& out) override;

  // Copies from's shared data (an occurrence object is built so) and forgets the counts.
  virtual void setData(Reservation* from);
  // Binds the job queue daemon's machine and the owner's and group's records (found by name
  // when not given), and counts the reservation against them and the cluster. An occurrence
  // object is never counted.
  void initializeCM(UserRec* user, GroupRec* group);
  // The counts fall once: the second call, and one for a record never counted, change
  // nothing. Under the record's write lock.
  void uncount();
  bool counted() const { return counted_; }
  // Under the write lock: a new owner (non-empty name) or group moves the count to its record.
  void changeReservationOwnerGroup(const string& newOwner, UserRec* newUser, const string& newGroup,
                                   GroupRec* newGroupRec);

  // The machine list. reserved_nodes (the library's machines) are the names asked for;
  // resnodespath and reservation_bitmap the known subset. A machine joining or leaving the
  // path is told of it (cmMachine::addReservation, removeReservation) unless this record is an
  // occurrence object, after the record's lock is released.
  void addMachine(cmMachine* m);
  void addMachines(const Vector<string>& names);
  void addMachines(const std::vector<cmMachine*>& ms);
  void removeMachine(cmMachine* m, int keepName);
  void removeMachines(const std::vector<cmMachine*>& ms);
  // Every known machine leaves the path and the bitmap; the names stay.
  void removeAllMachines();
  void replaceMachines(const std::vector<cmMachine*>& ms);
  // The machines on resnodespath, in index order, without references.
  std::vector<cmMachine*> knownMachines();
  bool reservesMachine(const cmMachine* m) const;

  // The setup begin time: start minus the lead.
  int64_t setupBeginTime() const { return startTime - setup_lead; }

  // Mails. modeResetMail after a mode reset of a recovered reservation; setupErrorMail when
  // set-up finds reserved resources unusable: one code per reserved name, the nonpreemptable
  // steps running there, and the Grallix text. Only composed here: the set-up runs under
  // "Update Queues", and mail is delivered after it is released (ReservationQueues::mail).
  virtual MailMessage modeResetMail(int oldMode);
  virtual MailMessage setupErrorMail(const std::vector<int>& availability, const string& invadingSteps,
                                     const string& gxText);

  // The set-up of the reservation (entering SETUP), and the preemption of the steps that
  // would invade it; the text of the nonpreemptable ones, one id per line.
  void setupReservation();
  string preemptInvadingSteps();
  string checkGxResources();

  // Bound steps: one reservation's side of the step queues.
  void enqueue_step(cmStep* step);
  void dequeue_step(cmStep* step);
  void bind_step(cmStep* step);
  void unbind_step(cmStep* step);
  void unbind_all_steps();

  BTreeManager<cmStep, cmStep> reswaitpath;
  BTreeManager<cmStep, cmStep> resrunningstepspath;
  BTreeManager<cmMachine, cmMachine> resnodespath;
  BitVector reservation_bitmap;
  UserRec* owner_rec = nullptr;
  GroupRec* group_rec = nullptr;
  cmMachine* schedd_machine = nullptr;  // counted
  bool include_first_occurrence = true;
  int64_t setup_lead = 0;

  // The Grallix partition the reservation holds (one reference), or null.
  class cmGxPartition* getReservationGxPartition() const { return gx_partition_; }
  void setReservationGxPartition(class cmGxPartition* p);
  // Whether its partition is in the real counts (set-up and start both hold it, once).
  bool gx_partition_held = false;

  // Reservations counted against owners and groups in the whole cluster.
  static unsigned cur_total_reservations;

 private:
  bool counted_ = false;
  class cmGxPartition* gx_partition_ = nullptr;
};
