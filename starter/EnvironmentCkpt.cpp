// The checkpoint variables of the job environment and the restart lines handed to a
// program restarted from its checkpoint.
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqMachine.h"
#include "starter/Environment.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/StatusFile.h"

namespace {

// Copies by the stored length, not up to the first null byte.
std::string text(const string& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

}  // namespace

void Environment::setCkptState() { replaceOrAdd("CHECKPOINT", "CHECKPOINT=yes"); }

// An absolute file name is used as it is, and any other is put below the checkpoint directory:
// "a.ckpt" with "/ck" gives "/ck/a.ckpt". The empty test comes first so that file[0] is read only
// when there is a character.
void Environment::setCkptFile(Step* step) {
  StepVars& v = step->stepVars();
  const std::string file = text(v.rare.view().ckptFile);
  const std::string path = !file.empty() && file[0] == '/' ? file : text(v.ckptDir) + "/" + file;
  replaceOrAdd("ZORQ_CKPT_FILE", "ZORQ_CKPT_FILE=" + path);
}

void Environment::setCkptControlDir(const std::string& dir) { replaceOrAdd("ZQCKPT_DIR", "ZQCKPT_DIR=" + dir); }

// Name and directory are handed over separately, without the joining that setCkptFile() does.
void Environment::changeCkptFile(Step* step) {
  StepVars& v = step->stepVars();
  replaceOrAdd("MP_CKPTFILE", "MP_CKPTFILE=" + text(v.rare.view().ckptFile));
  replaceOrAdd("MP_CKPTDIR", "MP_CKPTDIR=" + text(v.ckptDir));
}

// Appends to both lists without clearing them, so it belongs on an environment not yet filled;
// otherwise entries appear twice. If the prolog list fails, the user entries read before it remain
// although 1 is returned.
int Environment::restore(StatusFile* file) {
  if (file == nullptr) return 1;
  const struct {
    int item;
    std::vector<std::string>* list;
    const char* failed;
  } parts[] = {{ITEM_USER_VARS, &user_, "Environment restore failed, return = %d\n"},
               {ITEM_PROLOG_VARS, &prolog_, "Prolog environment restore failed, return = %d\n"}};
  // No file is no failure worth a line; a file without one of the lists holds it empty (a
  // step without user variables still gets its prolog list back).
  const int loaded = file->load();
  if (loaded != StatusFile::OK) {
    if (loaded != StatusFile::NOT_FOUND) dprintfx(D_ALWAYS, parts[0].failed, loaded);
    return 1;
  }
  // The user list is read first.
  for (const auto& p : parts) {
    SimpleVector<string> texts(0, 8);
    const int rc = file->restore(p.item, &texts);
    if (rc == StatusFile::NOT_FOUND) continue;
    if (rc != StatusFile::OK) {
      dprintfx(D_ALWAYS, p.failed, rc);
      return 1;
    }
    for (int i = 0; i < texts.size(); ++i) p.list->push_back(text(texts[i]));
  }
  return 0;
}

void Environment::setCkptJobID(const std::string& id) { replaceOrAdd("VESK_JOBID", "VESK_JOBID=" + id); }

// A value the job already set wins, and is looked for before the adapter is asked.
void Environment::setVeskPhysnet(ZqMachine* machine, StatusFile* file) {
  if (findUserVar("VESK_PHYSNET") != nullptr) return;
  string address, netmask, network;
  // The network is worked out only from a non-empty address and netmask; otherwise it stays empty
  // and the next test returns without adding anything.
  if (getPrimaryAdapterInfo(machine, address, netmask) == 0 && address.length() > 0 && netmask.length() > 0)
    EvaluateAdapterPhysnet(address, netmask, network);
  if (network.length() == 0) return;
  addUserVar("VESK_PHYSNET=" + text(network), file);
}

// Does nothing unless the checkpoint debug flag is set; the full debug flag then decides the
// priority and whether the VESK_VESKS_LOG entry is used.
void Environment::setVeskDebug(const std::string& logDir, pid_t starter, StatusFile* file) {
  if (!dprintf_flag_is_set(D_CKPT)) return;
  const bool full = dprintf_flag_is_set(D_FULLDEBUG) != 0;
  const std::string priority = full ? "DEBUG" : "INFO";
  // An empty value marks an entry to be skipped. With logDir "/logs" and starter 4711 the first
  // value is "/logs/zq_vesk_log.4711".
  const std::pair<const char*, std::string> vars[] = {
      {"ZQ_VESK_LOG", logDir + "/zq_vesk_log." + std::to_string(starter)},
      {"VESK_LOG_FILE", logDir + "/vesk-@jobid@.log"},
      {"VESK_YORL_LOG", logDir + "/yorl-@jobid@-@node@-@pid@.log"},
      {"VESK_VESKS_LOG", full ? logDir + "/vesks-@jobid@-@node@-@pid@.log" : std::string()},
      {"VESK_LOG_PRIORITY", priority},
      {"YORL_LOG_PRIORITY", priority},
  };
  for (const auto& [name, value] : vars)
    if (!value.empty() && findUserVar(name) == nullptr) addUserVar(std::string(name) + "=" + value, file);
}

// Reads the job variables, so initPrologEnv() or restore() has to have filled them. A name that is
// not there still gets its line, with an empty value, which keeps the number of lines fixed; the
// returned 8 must change together with kNames.
int Environment::setRestartEnv(Step*, std::string& out) const {
  static const char* const kNames[] = {"ZORQ_STEP_ID",    "ZORQ_COMM_DIR",   "ZORQ_JOB_NAME",
                                       "ZORQ_STEP_CLASS", "ZORQ_STEP_ACCT",  "ZORQ_STEP_GROUP",
                                       "ZORQ_STARTD_PORT", "ZORQ_PID"};
  for (const char* name : kNames) {
    const std::string prefix = std::string(name) + "=";
    std::string value;
    // No stop at the first match: if a name occurs more than once, the last entry counts.
    for (const std::string& e : prolog_)
      if (e.compare(0, prefix.size(), prefix) == 0) value = e.substr(prefix.size());
    out += prefix + value + "\n";
  }
  return 8;
}
