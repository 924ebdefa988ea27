#pragma once
// A job step: one unit the scheduler places and starts, with its id "host.job.step", its
// state and the bookkeeping of each state change, its flags and messages, its variables and
// its nodes, its dispatch data and its reservation binding. Shared by reference count (traced
// under D_REFCOUNT) and guarded while it changes by its own step lock (traced under
// D_LOCKING), apart from the record lock of every Context.
#include "lib/model/Node.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"

class Job;

class Step : public ModelRecord {
 public:
  enum State {
    IDLE = 0, PENDING = 1, STARTING = 2, RUNNING = 3, COMPLETE_PENDING = 4, REJECT_PENDING = 5,
    REMOVE_PENDING = 6, VACATE_PENDING = 7, COMPLETED = 8, REJECTED = 9, REMOVED = 10,
    VACATED = 11, CANCELED = 12, NOT_RUN = 13, TERMINATED = 14, IDLE2 = 15,
    SUBMISSION_ERROR = 16, HOLD = 17, DEFERRED = 18, NOT_QUEUED = 19, PREEMPTED = 20,
    PREEMPT_PENDING = 21, RESUME_PENDING = 22
  };
  // Bits of the flags word.
  enum {
    MOVING = 0x2, FAVORED = 0x4, SYSTEM_HOLD = 0x8, USER_HOLD = 0x10, SYSPRIO_FIXED = 0x200000,
    SCHEDD_DOWN = 0x2000000, UNRESOLVED_DEPENDENCY = 0x40000000
  };
  // Ways a step is bound to a reservation.
  enum { BIND_NONE = 0, BIND_FIRM = 4, BIND_SOFT = 8 };
  // Completion codes of steps that never ran to their end.
  enum { COMPLETION_REMOVED = 1001, COMPLETION_NOT_RUN = 1002 };
  // The route flag word of the history file's stream, which routes steps without their lock.
  static constexpr RouteFlag_t HISTORY_ROUTE = 0x27000000;

  Step();
  ~Step() override;
  ZQ_Type sub_type() const override { return KIND_Step; }
  const char* type_name() const override { return "Step"; }
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(Step)

  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;

  // The step lock, by the routing code (not on the history stream).
  void contextLock(ZqStream* stream) override;
  void contextReadLock(ZqStream* stream) override;
  void contextUnLock(ZqStream* stream) override;
  // The step lock with the caller's signature text and line in the traces; a null step logs
  // and takes nothing.
  static void writeLock(Step* step, const char* fn, int line);
  static void readLock(Step* step, const char* fn, int line);
  static void unlock(Step* step, const char* fn, int line);

  // List membership: steps are keyed by id.
  Element* key() { return Element::allocate_string(stepId); }
  int matches(Element* k);
  int enableRoute() { return 1; }

  const string& id() const { return stepId; }
  // The display name of a state code; "UNKNOWN" for a number that is none.
  static const char* stateName(int state);
  // The step's own state name: a held step names its kind of hold.
  const char* stateName() const;
  // Moves the step to state (nothing when it is there already): logs the change, keeps the
  // previous state and the time (seconds) of the change.
  void changeState(int state, int64_t now);
  int isIdleLike() const;
  int isRunningLike() const;
  int isOwner(const char* user) const;
  // Puts a step that ran back to Idle, forgetting its dispatch (with clearDispatch, also the
  // dispatch counter).
  void restoreStepToIdle(bool clearDispatch);
  void removeDispatchData();

  // Messages, under their own lock.
  void setMessages(const char* text);
  void addMessage(const char* text);
  void clearMessages();
  string getMessages();

  void addNode(Node* node) {
    ContextList<Node>::cursor_t cursor = nullptr;
    nodes.insert_last(node, cursor);
  }
  // Clears the link and answers the first node (null when none); getNextNode the following.
  Node* getFirstNode(UiLink<Node>*& link) {
    link = nullptr;
    return nodes.list.next(link);
  }
  Node* getNextNode(UiLink<Node>*& link) { return nodes.list.next(link); }
  // The machines the step runs on, each with what it reports about the step there.
  typedef AttributedList<ZqMachine, Status> MachineList;
  // Sets the link on the first association and answers its machine (null when the list is
  // empty); the list's next() continues from the link.
  ZqMachine* getFirstMachine(MachineList::cursor_t& link) {
    link = nullptr;
    MachineList::AttributedAssociation* association = machines.associations.next(link);
    return association ? association->object : nullptr;
  }
  // Adds to the machine list, with a new status each, the machines of the nodes that it does
  // not hold yet, in node order.
  virtual void generateMachineList();
  // Brings the machine list in line with the nodes: machines no node uses any more leave it,
  // new ones join; the machines that stay keep their status.
  void refreshMachineList();
  StepVars& stepVars() { return *vars; }
  // The number of task instances the step runs, over all its nodes' minimum instances.
  int execSize();
  // "<id> <state name>" for logs.
  string& to_string(string& out) override;

  string stepId;  // "host.job.step"
  string name;
  int number = 0;
  int state = IDLE;
  int previousState = IDLE;
  int lastStateSet = IDLE;
  int reportedState = IDLE;
  int64_t stateChangeTime = 0;
  int flags = 0;
  int marks = 0;
  int completionCode = 0;
  int64_t completionDate = 0;
  int exitStatus = 0;
  int64_t queueDate = 0;
  int64_t dispatchTime = 0;
  int dispatchCounter = 0;
  string dispatchData;
  string reservationId;
  int reservationBinding = BIND_NONE;
  int recurring = 0;
  string dependency;
  string owner;
  string preemptOrigin;
  int64_t preemptTime = 0;
  int64_t userHoldTime = 0;
  int recorded = 0;
  Job* job = nullptr;  // the job that holds the step, not counted
  ContextList<Node> nodes;
  MachineList machines;

 protected:
  Element* fetchMore(ZQ_Specification spec) override;
  int insertMore(ZQ_Specification spec, Element* value) override;

  StepVars* vars;
  Semaphore stepLock;
  Semaphore messagesLock;
  string messages;
};
