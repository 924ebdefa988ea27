#pragma once
// The master daemon object: one per process (Master::theMaster, also the frame's
// theZqNetProcess). It runs as root on every machine of the cluster, checks its configuration
// and its daemons' ports, starts the daemons its machine runs (DaemonProcess), restarts them
// when they end, mails obituaries and restart-limit notices to the administrators, and ends
// through one shutdown state however many of its parts ask for the end.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/frame/NetProcess.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/String.h"
#include "lib/util/UiList.h"

class CtlParms;
class DaemonProcess;
class FileSystemIntervalTimer;
class Machine;
class MachineQueue;
class Master;
class OutboundTransAction;
class MasterUserProcess;
class Printer;

// Lowers every managed daemon's restart count by one per tick.
class RestartTimer : public IntervalTimer {
 public:
  explicit RestartTimer(Master* master) : master_(master) {}
  ~RestartTimer() override { stop(); }
  void IntervalAction() override;

 private:
  Master* master_;
};

// The central-manager heartbeat and timeout timer: on an acting central manager it queues
// the heartbeats, on a stand-by alternate it checks those of the entries ahead of it.
class CMRTimer : public IntervalTimer {
 public:
  explicit CMRTimer(Master* master) : master_(master) {}
  ~CMRTimer() override { stop(); }
  void IntervalAction() override;

  int64_t last_sent = 0;
  int64_t last_check = 0;
  int64_t tick_time = 0;

 private:
  Master* master_;
};

// One entry of the central-manager list as this master sees it.
struct CMRentry {
  string name;
  int64_t last_heartbeat = 0;  // seconds: when last heard (or the list was built)
  int alive = 1;
};

// While this machine acts as central manager: asks the negotiator for the job queue daemons
// that are up (14), first after 5 s, then at intervals that double up to 10 minutes.
class ScheddHostTimer : public IntervalTimer {
 public:
  enum { FIRST_MS = 5000, LAST_MS = 600000 };
  ~ScheddHostTimer() override { stop(); }
  int lock_needed() override { return 1; }
  void IntervalAction() override;
};

class Master : public ZqNetProcess {
 public:
  // Daemon kinds: the slot in daemon_list and the order of start, reconfiguration and stop.
  enum daemon_index { CM = 0, SCHEDD = 1, STARTD = 2, KBDD = 3, RVMONITOR = 4, DAEMON_KINDS = 5 };
  enum { DEFAULT_STREAM_PORT = 9616, DEFAULT_DGRAM_PORT = 9617, MAX_RESTARTS_PER_HOUR = 120 };
  // cm_state values.
  enum { CM_NONE = 0, CM_STANDBY = 1, CM_ACTING = 2 };
  // How long a stop waits for the daemons after their SIGTERM before it kills them.
  static constexpr int64_t DAEMON_STOP_WAIT_MS = 60 * 1000;
  // cm_role bits.
  enum { CM_ROLE_PRIMARY = 1, CM_ROLE_ALTERNATE = 128 };

  // 1 at program load; main sets 0 when the first argument begins with "-f".
  static int background;
  // The process that main left waiting for the start-up checks (0: none).
  static pid_t waiting_parent;
  static Master* theMaster;

  Master();
  ~Master() override;

  // Refuses to run unless the real or the effective user id is root; then the frame.
  int main(int argc, char** argv) override;
  void startThreads() override;
  // Begins the shutdown with status and carries it out on the calling thread.
  void exit(int status) override;
  void initialize(int argc, char** argv) override;
  void config() override;
  void set_sigs() override;
  void usage() override;
  const char* netprocessService() override { return "Zorq_master"; }
  int netprocessStreamPort() override;
  int netprocessDgramPort() override;
  const char* myName() override;
  const char* myDebugName() override { return "master_debug"; }
  void handleOpenReturn(int rc) override;
  void init_printer(int flag) override;
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  int get_max_log_size() override;
  int get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  void init_params() override;
  int transactionOrigin() override { return 9; }
  const char* myDCEName() override { return "Zorq_master_DCE"; }
  // The COMM directory, checked once: it must exist and allow read, write and search for all
  // users; otherwise the administrators are told and the master ends with status 1.
  const string& commDirectory() override;
  void set_daemon_port_numbers() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;

  // The inbound command table (MasterCommands.cpp).
  void registerMasterCommands();

  // Configuration (MasterConfig.cpp).
  void init_environ();
  void run_zorqrc();
  void cmr_init();
  // Replaces the file-system monitoring by one built from the configuration (FileSystemMonitor.cpp).
  void start_fs_monitor();

  // Start-up checks and report (MasterStartup.cpp).
  void write_to_stderr();
  // 1 when a TCP socket cannot be bound to port because the address is in use.
  static int daemon_running(int port);
  void give_startup_errors(const char* name, int port);
  void version_listing();

  // Daemons (DaemonProcess.cpp).
  void runnableDaemons(int flags[DAEMON_KINDS]);
  int validateRunnableDaemons(int flags[DAEMON_KINDS]);
  int startStopReconfig(int flags[DAEMON_KINDS], UiList<DaemonProcess>& stopped);
  void moveDaemons();
  void terminateDaemons();
  void decrementRestartCounts();
  void terminateUserProcesses();
  // The daemon of a slot with a reference for the caller (null when the slot is empty).
  DaemonProcess* daemon(int index);

  // Mail (Obituary.cpp).
  void obituary(int wait_status, const string& name, const string& program, const string& log);
  void mail_exceeded_restarts_per_hour(const string& name);
  void mail_to_admin(const char* subject, const char* text, int lines);
  // Every administrator followed by one blank; false when there is none (missing list, empty
  // list, empty first name).
  static bool adminRecipients(string& to);

  // Orders to the daemons of this machine (MasterOrders.cpp). which: 1 the job queue daemon,
  // 2 the execute-node daemon, 3 both.
  void sendDrainCommand(int which);
  void sendResumeCommand(int which);
  void sendDrainClassCommand(int which, CtlParms* request);
  void sendResumeClassCommand(int which, CtlParms* request);
  void sendSuspendCommand();
  void sendFlushCommand();
  void sendAcctEventCommand(CtlParms* request);
  void sendDumplogsCommand();
  // Passes a protocol reset (36) to the negotiator, execute-node and job queue daemons.
  void reset_protocol(const string& host, int version);
  int enableLogs(int on);
  void enableSavelogs(int on);
  void enableAccounting(int on);
  void enableReservationAccounting(int on);
  // Queues one transaction to each receiver of kinds, in that order, whose slot is filled
  // (the negotiator through the frame's queue, the others through this machine's queues);
  // make builds each.
  void sendToDaemons(const char* fn, const int* kinds, int count,
                     OutboundTransAction* (*make)(void*), void* arg);
  // The save-logs switch (1 on).
  int savelogsOn() const { return savelogs_on_; }
  int savelogMailArmed() const { return savelog_mail_armed; }
  void disarmSavelogMail() { savelog_mail_armed = 0; }

  // Checkpoint orders (CkptOrder.cpp): a notice for the execute-node daemon of machine; the
  // helper of a running order listed (a second reference) and taken off again, answering its
  // limit-abort mark; an abort order's SIGINT to the first helper listed for the step.
  void queueStartd(OutboundTransAction* tx, Machine* machine);
  void listUserProcess(MasterUserProcess* p);
  int unlistUserProcess(MasterUserProcess* p);
  void abortCheckpoint(const string& step_id, int limit_abort);

  // The active job queue daemons (ScheddList.cpp): the negotiator's last answer, and the
  // public ones handed out from one further on at every request.
  void setActiveSchedds(const std::vector<string>& hosts);
  std::vector<string> getActivePublicSchedds();

  // Signals, shutdown and re-execution (MasterSignals.cpp).
  void sigShutdown();
  void shutdownCmd();
  static void startShutdown(void* master);
  static void sigintShutdownRestart(void* master);
  void stopTimers();
  [[noreturn]] void shutdown();
  void reconfigCmd();
  void restart_master();
  // Starts the shutdown thread when this call began the shutdown (exit code 0).
  void beginShutdown(const char* fn);
  bool shuttingDown();

  // The central-manager heartbeat and takeover (CMHeartbeat.cpp).
  void free_cmr_list();
  void updateCMRentry(int i);
  void changeLastKnownCM(const string& name);
  void send_heartbeats();
  void check_on_cm(int64_t now);
  void enter_CM_state();
  void exit_CM_state(int i);
  void startCentralManager();
  void stopCentralManager();
  void cm_notify(const string& name);
  void cm_heartbeat(const string& name);
  void sendCMnotifications();
  void sendLocalCMnotifications();
  void cm_request(const string& host);
  void cm_retiring(const string& host);
  // A local daemon timed out on its central manager name (66).
  void cm_timedout(const string& name);
  void send_CM_requests();
  // The timer's tick (CMRTimer::IntervalAction).
  void cmrTick(CMRTimer& timer);
  // Queues tx for the master of machine name over a stream (datagram: its datagram port).
  int queueMaster(const string& name, OutboundTransAction* tx, bool dgram = false);
  // 1 when name is an entry of the central-manager list (exact text).
  int cmrIndex(const string& name) const;
  const string& currentCM() const { return current_cm; }
  int myCmrIndex() const { return my_cmr_index; }
  int cmRole() const { return cm_role; }

  // Values read by the other parts of the master.
  int noDaemons() const { return no_daemons; }
  int startdDebug() const { return startd_debug_flag; }
  int restartsPerHour() const { return restarts_per_hour; }
  int restartDecayInterval() const { return restart_decay_interval; }
  int cmTimeout() const { return cm_timeout; }
  int cmHeartbeatInterval() const { return cm_heartbeat_interval; }
  int cmrTimerInterval() const { return cmr_timer_interval; }
  int publishObituaries() const { return publish_obituaries; }
  int obituaryLines() const { return obituary_lines; }
  int cmState() const { return cm_state; }
  int isPrimaryCM() const { return is_primary_cm; }
  const string& masterProgram() const { return master_program; }
  const string& masterLog() const { return master_log; }
  const string& binDir() const { return bin_dir; }
  // The local machine's name (the configuration's, else the official host name).
  string localName() const;

 private:
  friend class DaemonProcess;
  void countListener(int rc);
  MachineQueue* localQueue(int kind);
  int savelogs_on_ = 1;

  int cm_state = 0;
  int cm_timeout = 0;
  int cm_heartbeat_interval = 0;
  int reconfig_count = 0;
  int64_t cm_state_time = 0;
  UiList<MasterUserProcess> user_process_list;
  Semaphore user_process_list_lock{1, 0, 0};
  // One slot per daemon kind; a filled slot holds one reference.
  DaemonProcess* daemon_list[DAEMON_KINDS] = {};
  Semaphore daemon_list_lock{1, 0, 0};
  RestartTimer restart_timer{this};
  CMRTimer cmr_timer{this};
  std::vector<CMRentry> cmr_list;
  ScheddHostTimer schedd_host_timer;
  string master_program;
  string master_log;
  string current_cm;
  string bin_dir;
  string cm_file_dir;
  int cmr_timer_interval = 0;
  int restart_decay_interval = 0;
  int cm_role = 0;
  int machine_authenticate = 0;
  int version_listing_count = 0;
  int terminal_output = 0;
  int no_daemons = 0;
  int is_primary_cm = 0;
  int publish_obituaries = 0;
  int restarts_per_hour = 0;
  int startd_debug_flag = 0;
  int obituary_lines = 0;
  int startup_error = 0;
  int my_cmr_index = 0;
  int active_cmr_index = 0;
  int cmr_count = 0;
  int restarted = 0;
  int savelog_mail_armed = 1;
  FileSystemIntervalTimer* fs_monitor_timer = nullptr;
  Semaphore shutting_down_lock{1, 0, 0};
  int shutting_down = 0;
  int exit_code = 0;

  // The listeners that have not yet reported their open (startThreads waits for them).
  std::mutex listening_m_;
  std::condition_variable listening_cv_;
  int listening_count_ = 0;

  // Ports of the start-up check.
  int startd_port_ = 0, cm_port_ = 0, schedd_port_ = 0, master_port_ = 0;
  // The master's own program and the arguments it was given (for the frame).
  string program_path_, base_name_;
  int argc_ = 0;
  char** argv_ = nullptr;
  bool comm_checked_ = false;
  std::mutex comm_m_;
  // Set once Master::shutdown ends the process; main then leaves the end to it.
  std::atomic<bool> ending_{false};
  std::mutex reconfig_m_;
  Semaphore active_schedd_lock{1, 0, 0};
  std::vector<string> active_schedds;
  int next_public_schedd = -1;
  // The queues to this machine's job queue daemon and execute-node daemon.
  std::mutex queues_m_;
  MachineQueue* schedd_queue_ = nullptr;
  MachineQueue* startd_queue_ = nullptr;
};

// Set by -q: no version and "CentralManager" lines in the start-up report.
extern int quietmode;
