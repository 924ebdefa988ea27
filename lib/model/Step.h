#pragma once
// A job step: one unit the scheduler places and starts, with its id "host.job.step", its
// state and the bookkeeping of each state change, its flags and messages, its variables and
// its nodes, its dispatch data and its reservation binding. Shared by reference count (traced
// under D_REFCOUNT) and guarded while it changes by its own step lock (traced under
// D_LOCKING), apart from the record lock of every Context.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/MachineUsage.h"
#include "lib/model/Node.h"
#include "lib/model/PCoreReq.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqClusterAttribute.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqSwitchTable.h"

class FairShareHashtable;
class Job;
class StepScheduleResult;

// A function object over the adapters a step uses (Step::traverseAdapters): answers true to
// go on, false to stop at the adapter. The label names the caller in traces.
class StepAdapterFunctor {
 public:
  explicit StepAdapterFunctor(const char* label) : label_(label ? label : "") {}
  virtual ~StepAdapterFunctor() = default;
  virtual bool operator()(ZqAdapter* adapter) = 0;
  const char* label() const { return label_; }

 private:
  const char* label_;
};

// The parts of a step that only some steps ever use, each made when it is first written
// (Step::grallix, network, dispatchPart): a queue of idle serial steps holds none of them.

// What the Grallix control system placed a Grallix step on.
struct StepGrallix {
  string gxPartitionId;
  int gxSize = 0;
  string gxShape;  // "XxYxZ" in base partitions
  int gxConnection = 0;
  Vector<string> gxBPs, gxSwitches, gxNodeCards;
  int gxJobState = 0;
  int64_t gxDbJobId = 0;
  // The allocated partition's state, the I/O nodes of each of its base partitions and the
  // control system's error text.
  int gxPartitionState = 0;
  Vector<string> gxIONodes{0, 5};
  string gxErrorText;
};

// The network a step asks for and was given: the Drovane home host, its primary address and
// netmask and their network, the adapter requests and the switch tables.
struct StepNetwork {
  StepNetwork() {
    adapterReqs.ownsElements = 1;
    switchTables.ownsElements = 1;
  }
  bool holdsDefaults() const {
    return homeHost.length() == 0 && masterAddress.length() == 0 &&
           virtualNetmask.length() == 0 && physnet.length() == 0 &&
           adapterReqs.list.count == 0 && switchTables.list.count == 0;
  }
  string homeHost, masterAddress, virtualNetmask, physnet;
  ContextList<AdapterReq> adapterReqs;
  ContextList<ZqSwitchTable> switchTables;
};

// What the step's dispatches left: the dispatch data, the SMT state each machine reported
// (parallel lists: name, state), a top dog's reserved start and virtual space (0 and -1 for
// none), and the usage per machine and in total.
struct StepDispatched {
  StepDispatched() { machineUsages.ownsElements = 1; }
  bool holdsDefaults() const {
    return dispatchData.length() == 0 && smtMachines.size() == 0 && smtStates.size() == 0 &&
           topDogStartTime == 0 && topDogSpace == -1 && machineUsages.list.count == 0 &&
           usageTotal.stepUsage() == Rusage{} && usageTotal.starterUsage() == Rusage{} &&
           usageTotal.eventCount == 0 && usageTotal.events.empty();
  }
  string dispatchData;
  Vector<string> smtMachines;
  Vector<int> smtStates;
  int64_t topDogStartTime = 0;
  int topDogSpace = -1;
  ContextList<MachineUsage> machineUsages;
  DispatchUsage usageTotal;
};

// The clusters a job query answer names for a scale-across step (40120) and, in the same
// order, each one's record of the step with the machines it gave (40126): what a tool lists.
// A step decoded from such an answer sends them on in the next one.
struct StepQueriedClusters {
  StepQueriedClusters() {
    clusters.holdsReferences = 1;
    clusters.locateElements = 1;
    attributes.holdsReferences = 1;
  }
  bool holdsDefaults() const { return clusters.list.count == 0 && attributes.list.count == 0; }
  ContextList<ZqMCluster> clusters;
  ContextList<ZqClusterAttribute> attributes;
};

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
    // Set by the job queue daemon at dispatch when it has a user environment prolog or
    // epilog configured; the starter runs the user's prolog only then.
    SCHEDD_UE_PROLOG = 0x1,
    MOVING = 0x2, FAVORED = 0x4, SYSTEM_HOLD = 0x8, USER_HOLD = 0x10, SYSPRIO_FIXED = 0x200000,
    SCHEDD_DOWN = 0x2000000, UNRESOLVED_DEPENDENCY = 0x40000000
  };
  // Ways a step is bound to a reservation.
  enum { BIND_NONE = 0, BIND_FIRM = 4, BIND_SOFT = 8 };
  // Completion codes of steps that never ran to their end.
  enum { COMPLETION_REMOVED = 1001, COMPLETION_NOT_RUN = 1002 };
  // The route flag word of the history file's stream, which routes steps without their lock.
  static constexpr RouteFlag_t HISTORY_ROUTE = 0x27000000;
  // The job queue daemon's job query answers (31).
  static constexpr RouteFlag_t QUERY_ANSWER_ROUTE = 0x2100001F;

  Step();
  ~Step() override;
  ZQ_Type sub_type() const override { return KIND_Step; }
  const char* type_name() const override { return "Step"; }
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(Step)
  // Fields added after the wire form was fixed: they travel after everything else.
  static const RecordField<Step> laterFields[];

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
  // Whether the step travels: the calling thread's transaction decides (a query sends only
  // the steps asked for, a history record only its own step); without one, always.
  int enableRoute();

  const string& id() const { return stepId; }
  // The display name of a state code; "UNKNOWN" for a number that is none.
  static const char* stateName(int state);
  // A creation mask as the step keeps it, and back: each of the nine positions counts only
  // when it holds its own capital letter (R, W, X, from bit 0400 down); anything else
  // leaves the bit clear. An empty text is a step from a peer that sends none: fallback.
  static std::string umaskText(unsigned mask);
  static unsigned umaskValue(const char* text, unsigned fallback);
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

  // Messages, under their own lock (a step that never had one holds neither).
  void setMessages(const char* text);
  void addMessage(const char* text);
  // Appends a text that other steps hold too, kept once between them.
  void addSharedMessage(std::shared_ptr<const std::string> text);
  void clearMessages();
  string getMessages();

  void addNode(Node* node) {
    ContextList<Node>::cursor_t cursor = nullptr;
    nodeList().insert_last(node, cursor);
    node->step = this;
  }
  // Clears the link and answers the first node (null when none); getNextNode the following.
  Node* getFirstNode(UiLink<Node>*& link) {
    link = nullptr;
    return nodeList().list.next(link);
  }
  Node* getNextNode(UiLink<Node>*& link) {
    return (link ? nodes_.find()->list.list : nodeList().list).next(link);
  }
  // The node records, made first from the serial form when the step is in it.
  ContextList<Node>& nodeList() {
    if (serial_.load(std::memory_order_acquire)) makeNodes();
    return nodes_.make().list;
  }
  int nodeCount() const {
    if (serial_.load(std::memory_order_acquire)) return 1;
    const NodeRecords* records = nodes_.find();
    return records ? records->list.list.count : 0;
  }
  // Calls fn(Node&) for each node, in order, until it answers false; false when it did. A
  // step in the serial form lends fn records filled with its values, so that looking makes
  // nothing: fn only reads them, and keeps no pointer into them.
  template <class Fn>
  bool lookAtNodes(Fn fn) {
    if (const SerialNode* form = serialNode()) {
      Node* node = lendSerialRecords(*form);
      const bool on = fn(*node);
      returnSerialRecords(node);
      return on;
    }
    NodeRecords* records = nodes_.find();
    if (records == nullptr) return true;
    UiLink<Node>* link = nullptr;
    for (Node* n = records->list.list.next(link); n; n = records->list.list.next(link))
      if (!fn(*n)) return false;
    return true;
  }
  // A queued one-task serial step (one node of one master task with one instance of task id
  // -1, nothing placed) keeps only these values; its records are made from them when the
  // nodes are first walked. The serial form, or null when the step holds its records.
  struct SerialNode {
    int minInstances = 1;
    int maxInstances = 1;
    string requirements;
    string preferences;
  };
  // The records a serial form stands for: one node whose master task has one instance of task
  // id -1, as a job command file makes a step's node (new, for the caller).
  static Node* newSerialNode(const SerialNode& form);
  const SerialNode* serialNode() const {
    return serial_.load(std::memory_order_acquire) ? &serialNode_ : nullptr;
  }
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

  // Job types.
  enum { JOB_SERIAL = 0, JOB_PARALLEL = 1, JOB_GRALLIX = 4 };
  // The longest host list and task geometry a step may carry (they come from users).
  static constexpr int MAX_HOSTS = 65536;
  static constexpr int MAX_GEOMETRY_TEXT = 65536;

  // Host list: the machine named for each node instance (then, expanded, for each task).
  // Appends a name; answers its index.
  int addHostList(const char* name);
  // Sets entry i (growing the list with empty names); 0 for an index outside 0..MAX_HOSTS-1.
  int addHostList(const char* name, int i);
  // One entry per task: each node, from its host index (else where the previous node ended),
  // takes one entry per instance and repeats it for each of the instance's tasks; the nodes'
  // host indexes then point into the expanded list. -1 (nothing changed) when the list is too
  // short for the nodes.
  int expandHostList();
  // Task geometry text "{(0,1) (2,3)}": one row of task ids per machine. Sets it after
  // checking it; -1 with the reason in err for a text that is no geometry (nothing changed).
  int setTaskGeometry(const char* text, string& err);
  // The rows of a geometry text; -1 with the reason in err. Task ids must be 0..n-1, each once.
  static int parseTaskGeometry(const char* text, std::vector<std::vector<int>>& rows,
                               string& err);
  // Number of rows of the step's geometry, 0 when it has none.
  int taskGeometryCount() const;
  // Keeps the geometry before the host list is rewritten from it.
  void saveTaskGeometry() { savedTaskGeometry = taskGeometry; }

  // The multiprogramming level id (0 running, -1 preempted).
  int mplID() const { return mplId; }
  void mplID(int id) { mplId = id; }

  // Switch tables: one per protocol from the user-space adapter usages of every task, in the
  // order the protocols first appear; answers how many. displaySwitchTable logs them.
  int buildSwitchTable();
  void displaySwitchTable();

  // Appends the step's adapter requests.
  void addAdapterReq(AdapterReq* req) {
    ContextList<AdapterReq>::cursor_t cursor = nullptr;
    network.make().adapterReqs.insert_last(req, cursor);
  }
  int adapterReqCount() const { return network.view().adapterReqs.list.count; }
  // The next adapter request after cursor (null at the end, and for a step without any).
  AdapterReq* nextAdapterReq(ContextList<AdapterReq>::cursor_t& cursor) {
    StepNetwork* net = network.find();
    return net ? net->adapterReqs.list.next(cursor) : nullptr;
  }
  // 1 when the step needs a switch network chosen for it (a user-space request).
  int requiresFabric();
  // Gives each of tasks task instances an IP usage of the machine's adapter whose interface
  // name is ifname, in the node's usage record; 0 on success, -1 when the machine has no
  // such adapter.
  int addIPAdapter(const char* ifname, ZqMachine* machine, NodeMachineUsage* usage, int tasks,
                   int mpl);
  // Walks the adapters the step uses on its machines; answers the adapter at which fn
  // answered false, or null.
  ZqAdapter* traverseAdapters(StepAdapterFunctor& fn);

  // Records the simultaneous-multithreading state a machine of the step reports (one entry
  // per machine name, replaced by the next report).
  void updateSmtStatus(const string& machine, int smt);
  // The state last recorded for the machine; -1 when none was.
  int smtStatus(const string& machine) const;

  // Usage per machine.
  MachineUsage* findMachineUsage(const char* machine);
  // The record of the machine, made when missing.
  MachineUsage* machineUsage(const char* machine);
  // Adds up every dispatch of every machine into usageTotal.
  void recalcUsageTotal();
  // The step's usage as fair-share records of its owner and group (a new table, the
  // caller's); with flag 1 only the last dispatch on each machine, else the whole step.
  // Null when the step used nothing.
  FairShareHashtable* getFairShareData(const char* label, int flag);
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
  RareText reservationId;
  int reservationBinding = BIND_NONE;
  int recurring = 0;
  RareText dependency;
  // The monitor program that the job queue daemon runs, as the owner, when the step starts
  // running and when it ends, and its one argument.
  RareText tracker;
  RareText trackerArgs;
  // The processor-core request (PCoreReq): "core(N)", "cpu(N)" or empty, with the CPUs used
  // on each core (0: not given) and the threads of each task to bind.
  RareText taskAffinity;
  int cpusPerCore = 0;
  int parallelThreads = 0;
  // The request those three make; no request when the text is not one of its forms.
  PCoreReq coreRequest() const;
  // The submitter's file creation mask as nine characters, one per permission bit from 0400
  // down: R, W or X where the bit is masked, "-" where not ("----W--W-" for 022).
  string umask;
  string owner;
  RareText preemptOrigin;
  int64_t preemptTime = 0;
  int64_t userHoldTime = 0;    // start of the current user hold
  int64_t userHoldTotal = 0;   // user hold accumulated before it
  int64_t systemHoldTime = 0;  // start of the current system hold
  int recorded = 0;
  // How many times the job queue daemon saw the step start running. Its own count: the
  // central manager's dispatch counter goes up before the start order is even sent.
  int startCount = 0;
  // Further fields the daemons keep on every step.
  int jobType = JOB_SERIAL;
  int machineSharing = 0;
  int userStanzaPrio = 0, groupPrio = 0, classPrio = 0;
  int sysPrio = 0, queueSysPrio = 0, prevQueueSysPrio = 0;
  // The lowest protocol level of the step's machines: only ever lowered, from the level of
  // this build.
  int oldestZqVersion = ZqStream::CURRENT_VERSION;
  int64_t wallClockUsed = 0;
  int preemptable = 1;
  int ckptInProgress = 0;
  int64_t ckptTime = 0;
  int jobKey = -1;
  int dependencyCount = 0;
  int mplId = 0;
  RareText taskGeometry, savedTaskGeometry;
  Vector<string> hostList{0, 1024};  // one entry per task once expanded: grows in big steps
  int hasTopDogData() const { return dispatchPart.view().topDogStartTime != 0; }
  // The parts made on demand: make() to write one, view() to read without making it, find()
  // for the part itself when it was made.
  OnDemand<StepGrallix> grallix;
  OnDemand<StepNetwork> network;
  OnDemand<StepDispatched> dispatchPart;
  OnDemand<StepQueriedClusters> queriedClusters;
  // When the scheduler last considered the step (its messages tell why it did not start);
  // 0 never.
  int64_t consideredTime = 0;
  // The steps that must be preempted before this one can start, by id.
  Vector<string> preemptWaitList{0, 5};
  // The fan-out of the step's hierarchical start tree; 0 means the global default.
  int hicFanout = 0;
  // Checkpoint history: the last good and the last failed checkpoint, how long the last one
  // took and all of them together (seconds).
  int64_t goodCkptTime = 0;
  int64_t failCkptTime = 0;
  int ckptElapseTime = 0;
  int ckptAccumTime = 0;
  // The preemptions of the step, one record per line, fields separated by "#": the event
  // number, its time, the preemptor, when the step got its machines back, its state code.
  RareText preemptHistory;
  // Appends a preemption at now by preemptor (state code "E"); the record completed at
  // resumption gets the time and state code "R". Bounded: the oldest records go first.
  void recordPreemption(int64_t now, const char* preemptor);
  void recordResumption(int64_t now);
  static constexpr size_t MAX_PREEMPT_HISTORY = 8192;
  // The reservation the user asked for (the step may run under another, reservationId).
  RareText requestedReservationId;
  // Drovane steps: the job id the checkpoint product gave the step.
  RareText drovaneJobId;
  // The checkpoint order in progress as the job queue daemon keeps it: the port of the command
  // that waits for its result (-1 none), the host it listens on and the user it proved to be,
  // the order's type (0 none), and whether the step is vacated or removed once the
  // checkpoint ends. ckptInProgress is 1 from the order to the checkpoint's end.
  int ckptWaitPort = -1;
  RareText ckptRequester;
  int ckptRequesterUid = -1;
  int ckptOrderType = 0;
  int vacateAfterCkpt = 0;
  int removeAfterCkpt = 0;
  StepScheduleResult* scheduleResult = nullptr;  // owned; never sent
  Job* job = nullptr;  // the job that holds the step, not counted
  MachineList machines;

 protected:
  Element* fetchMore(ZQ_Specification spec) override;
  int insertMore(ZQ_Specification spec, Element* value) override;
  // The list of spec; for a Grallix list, in the Grallix part, made only with make.
  Vector<string>* textList(ZQ_Specification spec, bool make);
  static const ZQ_Specification kTextLists[4];
  // Points the nodes back at the step.
  void linkNodes();
  // Routes the node list: a step in the serial form goes out as the records it stands for.
  int routeNodes(ZqStream& stream, bool fastPath);
  int decodeNodes(ZqStream& stream, bool fastPath);
  // The queried clusters on a job query answer, when the step holds any.
  int encodeQueriedClusters(ZqStream& stream);
  // Records filled with the form's values, this thread's own until returned.
  Node* lendSerialRecords(const SerialNode& form);
  static void returnSerialRecords(Node* node);
  // The records of the serial form, made once.
  void makeNodes();
  // Takes the serial form when the node list just read holds exactly its shape.
  void takeSerialForm();

  // The node list, made with the first node record (a serial form holds none).
  struct NodeRecords {
    bool holdsDefaults() const { return list.list.count == 0; }
    ContextList<Node> list;
  };
  OnDemand<NodeRecords> nodes_;
  SerialNode serialNode_;
  std::atomic<bool> serial_{false};

  StepVars* vars;
  Semaphore stepLock;
  // The messages, under a lock of their own, made with the first message.
  struct StepMessages {
    Semaphore lock{1, 0, 0};
    string text;
    // Shared texts, each read after the first `at` bytes of text: the long reason lists that
    // alike steps have in common are kept once.
    struct Shared {
      size_t at;
      std::shared_ptr<const std::string> part;
    };
    std::vector<Shared> shared;
  };
  OnDemand<StepMessages> messages_;
};
