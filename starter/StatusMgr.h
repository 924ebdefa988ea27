#pragma once
// The status manager of a step on this machine: moves the machine's status code of the step
// and the states of its task instances through their life cycle, keeps the step's status file
// and reports every change the execute-node daemon must see (transaction 63).
#include "lib/model/Status.h"
#include "lib/model/TaskInstance.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"
#include <string>
#include "zqapi/store/StatusFile.h"

class Environment;
class JobMgr;
class StarterProcess;
class Step;
class TaskProcess;
class ZqSwitchTable;

class StatusMgr {
 public:
  // Status-file items of the starter.
  enum Item {
    ITEM_EPILOG_PENDING = 8, ITEM_UE_EPILOG_PENDING = 9, ITEM_SWITCH_TABLE_LOADED = 10,
    ITEM_CKPT_IN_PROGRESS = 19, ITEM_CKPT_START = 20, ITEM_CKPT_END = 21, ITEM_CKPT_RC = 22,
    ITEM_RSET = 25, ITEM_INTERFACES_MOUNTED = 29, ITEM_ADAPTER_WINDOWS = 104,
    ITEM_RSET_TEXT = 106, ITEM_SCHEDD_HOST = 107, ITEM_INTERFACE_NAMES = 110,
    ITEM_FINAL_REPORT = 111
  };
  // Prolog states.
  enum { PROLOG_NOT_RUN = 0, PROLOG_NOT_STARTED = 1, PROLOG_ENDED = 2 };

  StatusMgr(Step* step, StatusFile* file, JobMgr* mgr);

  Status* statusRec();
  void stepInitialization();
  void prologProcessingStarted();
  void uePrologProcessingStarted();
  int prologComplete(StarterProcess* process, Environment* env);
  int uePrologComplete(StarterProcess* process, Environment* env);
  int setupComplete();
  void taskStarted(TaskInstance* instance);
  void masterRunning(TaskInstance* instance);
  void mpichTaskStarted(TaskInstance* instance);
  void allTasksStarted();
  int readyTasks();
  // The same for an MPICH step, whose status stays as it is while some of its tasks run.
  int readyMpichTasks();
  void masterTaskCompleted(TaskProcess* process);
  void taskCompleted(TaskProcess* process);
  int processStartupFailed(StarterProcess* process, string& message);
  void changeStepState(int code);
  void changeTaskState(TaskInstance* instance, int state);
  void setTasksStatus(int state);
  void stepTerminated(int code);
  void stepTerminated(string& message, int code);
  int sendStatusStartd();
  // Preempted in place (status 18, the status before kept) and back; each reported.
  void stepPreempt();
  void stepUnpreempt();
  // The final report: kept in the status file (item 111, with the step's dispatch time)
  // before it is sent, so that neither the starter nor a recovery starter after it has to
  // make up the step's end; 1 when enqueueToStartd failed.
  int stepComplete();
  // Sends the kept final report again; 1 when enqueueToStartd failed, -1 when none is kept.
  int resendFinalReport();
  // The final report the status file keeps for this dispatch of the step (its bytes, hex),
  // and the name of its status; false when none is kept, or one of another dispatch.
  bool keptFinalReport(std::string& hex, string& state);
  // An epilog ended (null: none ran) or could not be started (the message): its pending
  // flag is cleared and saved, and a failure leaves its message on the step.
  void epilogComplete(StarterProcess* process);
  void epilogComplete(string& message);
  void ueEpilogComplete(StarterProcess* process);
  void ueEpilogComplete(string& message);
  // The windows of table's entries on the adapter lid, recorded (items 10 and 104) before
  // their load is asked; those recorded for lid (refilled on each call); the tables gone.
  void recordSwitchTable(ZqSwitchTable* table, int lid);
  SimpleVector<int>& adapterWindowList(int lid);
  void switchTableUnloaded();
  // Saves the host as item 107; non-zero when it could not be saved.
  int saveScheddHost(string* host);
  int restore();

  // A virtual interface was brought up (its flag and name kept first); all were taken down.
  void vipInterfaceMounted(string& name);
  void vipInterfacesUnmounted();

  // Checkpoints (StatusMgrCkpt.cpp).
  int okayToCkpt();
  int requestCkpt(int64_t time, string& message);
  void reportCkptStartFailure(string& message);
  void ckptFailed(string& message);
  void ckptStarterCompleted(StarterProcess* process);
  void veskCkptCompleted(StarterProcess* process);
  void saveCkptStartData();
  void saveCkptEndData(int64_t endTime, int rc);
  // Sends a checkpoint event to the execute-node daemon (93); 1 when it could not be sent.
  int sendCkptUpdate(class CkptUpdateData* data);

  // Fields the other parts of the starter read and set.
  int prologState = PROLOG_NOT_RUN;
  int uePrologState = PROLOG_NOT_RUN;
  int prologStatus = 0;
  int uePrologStatus = 0;
  int epilogPending = 0;
  int ueEpilogPending = 0;
  int switchTableLoaded = 0;
  int rsetSet = 0;
  int interfacesMounted = 0;
  int runningTasks = 0;
  int softLimit = 0;
  int startupError = 0;
  int savedStatus = 0;
  int hardCkptLimit = 0;
  int softCkptLimit = 0;
  int ckptProcessRunning = 0;
  int ckptPending = 0;
  int vacateAfterCkpt = 0;
  SimpleVector<StatusFile::_adapter_window> adapterWindows;
  string rsetText;
  SimpleVector<string> interfaceNames;
  string scheddHost;
  SimpleVector<int> windowList{0, 4};

  Step* step() const { return step_; }
  StatusFile* statusFile() const { return file_; }

 private:
  // Ended tasks ready again and the step status to match (keep_partial: an MPICH step's
  // status stays while only some of its tasks run); the ready count.
  int resetTasks(bool keep_partial);
  // Reports the step as it stands now (63); 1 when enqueueToStartd failed.
  int report();
  // Reports unless the step is preempted; 0 when held back.
  int reportUnlessPreempted();
  int saveInt(int item, int value);
  // A task started: its state and the step's code; the new code, -1 when it did not change.
  int startTask(TaskInstance* instance);
  // A task process ended: its message stored and its instance's new state in state; the
  // step's new code, -1 when the instance had ended already.
  int taskEnded(TaskProcess* process, bool master, int& state);
  void anyEpilogComplete(StarterProcess* process, string* message, bool user);
  int anyPrologComplete(StarterProcess* process, Environment* env, bool user);
  int currentCode();
  template <class Fn>
  void eachInstance(Fn fn);
  // The process's message for a soft limit (24 cpu, 25 file) and its log line.
  void softLimitMessage(int signal);
  bool reachedHardCpuLimit(TaskProcess* process);

  // A checkpoint process that ended by a signal or with a non-zero code: return code -1 and
  // the message (text: the abnormal-end message's form).
  void abnormalEnd(class CkptUpdateData* d, int code, int sig, const char* text);
  // The end of a checkpoint: the event sent, the step's marks cleared, the end saved and the
  // action after the checkpoint applied.
  void finishCkpt(class CkptUpdateData* d, int64_t start, int64_t end);

  // Sends a report made from kept bytes (hex); 1 when enqueueToStartd failed.
  int reportKept(const std::string& hex, const string& state);

  Step* step_;
  Status* status_ = nullptr;
  StatusFile* file_;
  JobMgr* mgr_;
};
