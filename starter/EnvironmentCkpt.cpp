// The checkpoint variables of the job environment and the restart lines handed to a
// program restarted from its checkpoint.
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "starter/Environment.h"

namespace {

std::string text(const string& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

}  // namespace

void Environment::setCkptState() { replaceOrAdd("CHECKPOINT", "CHECKPOINT=yes"); }

void Environment::setCkptFile(Step* step) {
  StepVars& v = step->stepVars();
  const std::string file = text(v.ckptFile);
  const std::string path = !file.empty() && file[0] == '/' ? file : text(v.ckptDir) + "/" + file;
  replaceOrAdd("ZORQ_CKPT_FILE", "ZORQ_CKPT_FILE=" + path);
}

void Environment::changeCkptFile(Step* step) {
  StepVars& v = step->stepVars();
  replaceOrAdd("MP_CKPTFILE", "MP_CKPTFILE=" + text(v.ckptFile));
  replaceOrAdd("MP_CKPTDIR", "MP_CKPTDIR=" + text(v.ckptDir));
}

void Environment::setCkptJobID(const std::string& id) { replaceOrAdd("VESK_JOBID", "VESK_JOBID=" + id); }

int Environment::setRestartEnv(Step*, std::string& out) const {
  static const char* const kNames[] = {"ZORQ_STEP_ID",    "ZORQ_COMM_DIR",   "ZORQ_JOB_NAME",
                                       "ZORQ_STEP_CLASS", "ZORQ_STEP_ACCT",  "ZORQ_STEP_GROUP",
                                       "ZORQ_STARTD_PORT", "ZORQ_PID"};
  for (const char* name : kNames) {
    const std::string prefix = std::string(name) + "=";
    std::string value;
    for (const std::string& e : prolog_)
      if (e.compare(0, prefix.size(), prefix) == 0) value = e.substr(prefix.size());
    out += prefix + value + "\n";
  }
  return 8;
}
