#pragma once
// The environments of the step's processes: the job variables the starter computes from the
// step, the login texts, the variables added while the step is set up and the exit statuses
// of the prologs and the program. Each process gets one of three views of them.
#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/util/String.h"

class Step;
class StatusFile;
class ZqMachine;

class Environment {
 public:
  // Status-file items of the user variables and of the job variables.
  enum { ITEM_USER_VARS = 102, ITEM_PROLOG_VARS = 103 };
  // Host lists longer than this give no processor list.
  static constexpr size_t MAX_PROCESSOR_LIST = 128;

  // Binds the step's own environment (its entries separated by ";").
  void initEnv(Step* step);
  // The job variables; 0 (building them cannot fail).
  int initPrologEnv(Step* step, StatusFile* file, const char* job_type, string& error);
  void initTaskEnv(Step* step);
  void initResourceList(Step* step, const std::vector<std::string>& hosts, StatusFile* file);
  void setPrologExitStatus(int status, StatusFile* file);
  void setUePrologExitStatus(int status, StatusFile* file);
  void setMasterExitStatus(int status, StatusFile* file);
  void addUserVar(const std::string& text, StatusFile* file = nullptr);
  // The entry NAME=... of the user list, else of the step environment; null when none.
  std::string* findUserVar(const std::string& name);
  void setPwdVar(const std::string& dir);
  // The checkpoint variables (EnvironmentCkpt.cpp): CHECKPOINT=yes; ZORQ_CKPT_FILE for a
  // serial step, MP_CKPTFILE and MP_CKPTDIR for a parallel one.
  void setCkptState();
  void setCkptFile(Step* step);
  void changeCkptFile(Step* step);
  // ZQCKPT_DIR: the checkpoint layer's control directory of the step.
  void setCkptControlDir(const std::string& dir);
  // After a starter restart: the user list and the prolog list as the status file kept them
  // (the exit statuses and the processor list come back in the prolog list); 0, or 1 when
  // either could not be read.
  int restore(StatusFile* file);
  // VESK_JOBID: the product's job of a step under the checkpoint product.
  void setCkptJobID(const std::string& id);
  // VESK_PHYSNET, unless the job has it: the network of machine's primary adapter (this
  // cluster keeps no default network, so without one nothing is added).
  void setVeskPhysnet(ZqMachine* machine, StatusFile* file = nullptr);
  // With checkpoint tracing on, the product's log variables under logDir (each unless the job
  // has it): ZQ_VESK_LOG (the starter's pid), VESK_LOG_FILE, VESK_YORL_LOG, VESK_VESKS_LOG
  // (full tracing only), VESK_LOG_PRIORITY and YORL_LOG_PRIORITY (DEBUG with full tracing,
  // else INFO). The "@jobid@", "@node@" and "@pid@" parts are the product's to fill.
  void setVeskDebug(const std::string& logDir, pid_t starter, StatusFile* file = nullptr);
  // Appends the restart lines (eight NAME=value lines of the job variables); returns 8.
  int setRestartEnv(Step* step, std::string& out) const;
  // The nice value of the step's class (ZORQ_STEP_NICE), by which its tasks are niced.
  int classNice() const { return class_nice_; }

  std::vector<std::string> prologView() const { return prolog_; }
  std::vector<std::string> taskView() const;
  // Tries each PWD entry of the user list as the starter's directory; one that cannot be
  // entered is left out.
  std::vector<std::string> epilogView() const;

  // The CPUs a task instance's threads are bound to: the first, then every stride-th, then
  // the ones between, up to threads of them, joined by ",".
  static std::string cpuChoice(const std::vector<int>& ids, int threads);

  // The step environment as bound (tests).
  const std::vector<std::string>& stepEnvironment() const { return step_env_; }

 private:
  void save(StatusFile* file, int item, const std::string& text);
  void addProlog(const std::string& text, StatusFile* file);
  void addExit(const char* name, int status, StatusFile* file);
  void addThreadBinding(Step* step, StatusFile* file);
  void addGrallixVars(Step* step, StatusFile* file);
  void replaceOrAdd(const std::string& name, const std::string& text);

  std::vector<std::string> prolog_;
  std::vector<std::string> exit_;
  std::vector<std::string> user_;
  std::vector<std::string> login_;
  std::vector<std::string> step_env_;
  bool has_step_env_ = false;
  int class_nice_ = 0;
};

// A null-terminated array over the texts (valid while they live).
std::vector<char*> envArray(std::vector<std::string>& texts);
