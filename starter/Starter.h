#pragma once
// The starter: one process per job step on an execute machine, started by the execute-node
// daemon. Single-threaded: the dispatcher runs its transactions, timers, descriptor callbacks
// and signal operations. It takes its step from the execute-node daemon (announcing itself
// with 129 and waiting for 128, or, with -s, asking for it with 88), creates the job manager
// for the step type and reports every status change with 63.
#include <sys/types.h>

#include "lib/frame/ListenInfo.h"
#include "lib/frame/SingleNetProcess.h"
#include "lib/thread/Semaphore.h"
#include "lib/thread/Timer.h"
#include "lib/util/String.h"
#include "zqapi/config/ZqConfig.h"

class Job;
class JobMgr;
class OutboundTransAction;
class Starter;
class Step;

// Fires the orphan check.
// The starter's configuration record: the library's, with one further pointer.
class ZqConfigStart : public ZqConfig {
 public:
  void* extra = nullptr;
};

class OrphanTimerEvent : public SynchronizationEvent {
 public:
  explicit OrphanTimerEvent(Starter* s) : starter(s) {}
  void post_ready() override;
  Starter* starter;
};

// Runs the job manager of a step the starter asked for (-s) once the dispatcher runs.
class JobTimerEvent : public SynchronizationEvent {
 public:
  explicit JobTimerEvent(Starter* s) : starter(s) {}
  void post_ready() override;
  Starter* starter;
};

class Starter : public ZqSingleNetProcess {
 public:
  // Exit codes of the process.
  enum {
    EXIT_OK = 0, EXIT_VERSION = 1, EXIT_NO_PROTOCOL = 2, EXIT_PROTOCOL_NOT_NUMERIC = 3,
    EXIT_PROTOCOL_MISMATCH = 4, EXIT_USAGE = 5, EXIT_NO_STEP_ID = 6, EXIT_NO_JOB = 7,
    EXIT_NOT_ANNOUNCED = 8, EXIT_COMM_MISMATCH = 9
  };
  // Outbound return code of the last transaction sent to the execute-node daemon.
  enum { OUTBOUND_OK = 0, OUTBOUND_FAILED = 1, OUTBOUND_USE_PORT = 2 };

  static Starter* theStarter;
  // First argument of the starter's log lines: "<Uninitialized Job>" until the job is known,
  // then "host.job.step".
  static string step_id;

  explicit Starter(int kind = 2);
  ~Starter() override;

  // The frame, in its order.
  int main(int argc, char** argv) override;
  void startThreads() override;
  void exit(int code) override;
  void initialize(int argc, char** argv) override;
  void config() override;
  void set_sigs() override;
  void usage() override;
  const char* netprocessUnixPath() override { return startd_sock_path_.data(); }
  const char* myName() override { return "Zorq_starter"; }
  const char* myDCEName() override { return "Zorq_starter_DCE"; }
  void init_printer(int level) override;
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  int get_max_log_size() override;
  int get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  void init_userid() override;
  // The starter's configuration record: a ZqConfigStart.
  ZqConfig* allocateConfig() override;
  void check_orphan() override;
  // The communication directory of the local machine's configuration (never the -c value).
  const string& commDirectory() override;
  void set_reconfig_adapters() override { reconfig_adapters_ = 1; }
  void clear_reconfig_adapters() override { reconfig_adapters_ = 0; }
  int get_reconfig_adapters() override { return reconfig_adapters_; }
  void set_dynamic_adapters() override { dynamic_adapters_ = 1; }
  void clear_dynamic_adapters() override { dynamic_adapters_ = 0; }
  int get_dynamic_adapters() override { return dynamic_adapters_; }
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  void handleSigtstp() override;
  void handleSigusr1() override;
  void handleSigusr2() override;
  void handleSigcont() override;
  // The execute-node socket admits root and the administrative user; the child socket also
  // the job's owner, for the transactions the step's processes send.
  int admitLocalPeer(UnixListenInfo* via, const ProvenIdentity& who, int number) override;

  // Links to the execute-node daemon.
  // Sends t to the local execute-node daemon (its local socket, then its port); 1 when it
  // finally failed, else 0.
  int enqueueToStartd(OutboundTransAction* t);
  int childListenSocket(Step* step, string& error);
  int enableBaseUnixSocket(string& error);
  void assignJob(Job* job);
  void processJob();
  static void baseUnixSocketReady(void* info);
  void startBaseUnixConnection(UnixListenInfo* info);
  void receiveOpenSocket(int fd, int command);
  // The MPICH master listener: a TCP port of this machine, served on the dispatcher, for the
  // task ends (168) of the step's starters on its other machines. Its port, or -1 (logged).
  int enableMasterListenSocket();
  static void masterListenReady(void* info);
  void acceptMaster(InetListenInfo* info);
  // The master listener admits 168 alone, and only from the step's own starters.
  int validate(ZqStream& stream, Socket* listener) override;

  // A limit notice of that type for the job manager (types above 5 are ignored).
  void jobLimitExceeded(int type);

  // Orphan watch.
  void enableOrphanTimer();
  void reportCommDirError();

  // State.
  JobMgr* jobMgr() const { return job_mgr_; }
  void setJobMgr(JobMgr* m) { job_mgr_ = m; }
  Job* job() const { return job_; }
  void setJob(Job* j);
  int outboundRc() const { return outbound_rc_; }
  void setOutboundRc(int rc) { outbound_rc_ = rc; }
  int recovery() const { return recovery_; }
  const string& stepIdText() const { return step_id_; }
  // The cluster of the multicluster whose key the step's job queue daemon proved (-k; empty
  // for this cluster): the requests to that daemon prove this cluster with its key.
  const string& scheddCluster() const { return schedd_cluster_; }
  const string& protocolVersion() const { return startd_protocol_; }
  const string& childSocketPath() const { return child_sock_path_; }
  const string& logFileName() const { return log_file_name_; }
  const string& programPath() const { return program_path_; }
  // The directory given with -C (the job information files lie there), else /tmp.
  static const char* coreDir();
  // The directory coreDir names from now on (too long a path is not taken).
  static void setCoreDir(const char* dir);
  // Where the programs beside the starter's own are looked for (tests).
  void setProgramPath(const string& path) { program_path_ = path; }
  const string& programName() const { return program_name_; }
  Timer& orphanTimer() { return orphan_timer_; }
  UnixListenInfo& childListenInfo() { return child_listen_; }
  UnixListenInfo& parallelTaskInfo() { return pos_listen_; }
  // The administrative user's ids (the frame's identity for sockets and sends).
  uid_t adminUid() const { return admin_uid_; }
  gid_t adminGid() const { return admin_gid_; }
  const string& adminName() const { return admin_name_; }
  const string& adminHome() const { return admin_home_; }
  // Lets the starter be driven by tests without a command line: sets what the options set.
  void setOptions(const string& protocol, const string& comm, const string& step, int recover);

 private:
  void parseOptions(int argc, char** argv);
  void printVersion();
  void setCoreDumpHandlers();
  void deleteLogFile();

  Timer orphan_timer_;
  OrphanTimerEvent orphan_event_{this};
  Timer job_timer_;
  JobTimerEvent job_event_{this};
  JobMgr* job_mgr_ = nullptr;
  Job* job_ = nullptr;
  string startd_protocol_;
  string step_id_;
  string schedd_cluster_;
  string log_file_name_;
  int recovery_ = 0;
  UnixListenInfo child_listen_;
  UnixListenInfo pos_listen_;
  InetListenInfo master_listen_{-1};
  string child_sock_path_;
  string startd_sock_path_;
  int outbound_rc_ = OUTBOUND_OK;
  int reconfig_adapters_ = 0;
  int dynamic_adapters_ = 0;

  string program_path_;
  string program_name_;
  string startd_comm_;  // -c
  string comm_;
  uid_t admin_uid_ = 0;
  gid_t admin_gid_ = 0;
  string admin_name_;
  string admin_group_;
  string admin_home_;
  ZqConfig* config_record_ = nullptr;  // tells when the configuration files changed
};

// The core-dump handler installed for SIGSEGV, SIGABRT and SIGILL.
extern "C" void coredump_handler(int sig);
