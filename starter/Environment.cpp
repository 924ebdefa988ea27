/*
 * Collects NAME=value texts in separate lists and joins copies of them, unmerged, when a view is
 * asked for. initEnv() has to run before initPrologEnv(), because the thread binding at the end of
 * the latter rewrites entries of the step's own environment, which initEnv() would clear and load
 * afresh. Texts added through addProlog(), addUserVar() and addExit() also go to the status file
 * when one is given, from which restore() reads them back after a restart. Texts pushed straight
 * onto a list, or set through replaceOrAdd(), stay in memory.
 */
#include "starter/Environment.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/model/Grallix.h"
#include "lib/model/JobName.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/TaskInstance.h"
#include "starter/Starter.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/StatusFile.h"

namespace {

// A string without data becomes an empty text, since constructing a std::string from a null
// pointer is undefined.
std::string text(const string& s) { return s.data() ? std::string(s.data()) : std::string(); }

// The first master task in node order, or null when no node has one; callers have to test for
// that.
Task* masterTask(Step* step) {
  UiLink<Node>* nl = nullptr;
  for (Node* n = step->getFirstNode(nl); n; n = step->getNextNode(nl)) {
    ContextList<Task>::cursor_t tl = nullptr;
    for (Task* t = n->tasks.list.next(tl); t; t = n->tasks.list.next(tl))
      if (t->type == Task::MASTER) return t;
  }
  return nullptr;
}

}  // namespace

// The pointers lead into the strings themselves, so adding to texts or changing an entry
// afterwards can leave them dangling. The closing null is the end mark that the exec calls look
// for.
std::vector<char*> envArray(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Clears first, so a second call replaces the earlier step's entries, and a null step or an empty
// environment text leaves the list empty.
void Environment::initEnv(Step* step) {
  step_env_.clear();
  has_step_env_ = false;
  if (step == nullptr) return;
  if (text(step->stepVars().environment).empty()) return;
  has_step_env_ = true;
  step_env_ = step->stepVars().environmentEntries();
}

void Environment::save(StatusFile* file, int item, const std::string& t) {
  if (file == nullptr) return;
  string s(t.c_str());
  file->save(item, &s);
}

// The entry is kept in memory even when file is null; only the copy for a later restore() is
// missing then.
void Environment::addProlog(const std::string& t, StatusFile* file) {
  prolog_.push_back(t);
  save(file, ITEM_PROLOG_VARS, t);
}

// The step must not be null, while its job may be: the job's name and owner are then set to empty
// values. The entries pushed directly onto prolog_ here are not written to the status file.
int Environment::initPrologEnv(Step* step, StatusFile* file, const char* job_type, string&) {
  StepVars& v = step->stepVars();
  Job* job = step->job;
  prolog_.push_back("ZORQBATCH=yes");
  prolog_.push_back(std::string("ZORQ_ACTIVE=") + ZQ_RELEASE_TEXT);
  string comm = Starter::theStarter ? Starter::theStarter->commDirectory() : string();
  prolog_.push_back("ZORQ_COMM_DIR=" + text(comm));
  addProlog("ZORQ_STEP_ID=" + text(step->id()), file);
  addProlog("ZORQ_JOB_NAME=" + (job ? text(job_name_of(job)) : std::string()), file);
  addProlog("ZORQ_STEP_NAME=" + text(step->name), file);
  addProlog("ZORQ_STEP_OWNER=" + (job ? text(job->credential().userName) : std::string()), file);
  // The master task's own program comes first, and the step's variables fill in whichever of
  // executable and arguments it leaves empty. Without a master task neither variable is set at
  // all.
  if (Task* t = masterTask(step)) {
    std::string exe = text(t->program.view().executable), args = text(t->program.view().arguments);
    if (exe.empty()) exe = text(v.executable);
    if (args.empty()) args = text(v.arguments);
    addProlog("ZORQ_STEP_COMMAND=" + exe, file);
    addProlog("ZORQ_STEP_ARGS=" + args, file);
  }
  addProlog("ZORQ_STEP_IN=" + text(v.input), file);
  addProlog("ZORQ_STEP_OUT=" + text(v.output), file);
  addProlog("ZORQ_STEP_ERR=" + text(v.error), file);
  addProlog("ZORQ_STEP_INITDIR=" + text(v.initialDir), file);
  addProlog("ZORQ_STEP_CLASS=" + text(v.className), file);
  addProlog("ZORQ_STEP_ACCT=" + text(v.account), file);
  addProlog("ZORQ_STEP_GROUP=" + text(v.group), file);
  addProlog(std::string("ZORQ_STEP_TYPE=") + (job_type ? job_type : ""), file);
  int port = ZqConfig::this_cluster
                 ? ZqConfig::this_cluster->get_int("STARTD_STREAM_PORT", 9611, 1, 65535)
                 : 9611;
  prolog_.push_back("ZORQ_STARTD_PORT=" + std::to_string(port));
  int nice_value = 0;
  // The stanza is released once the nice value is read, so cls must not be used below. A class
  // without a stanza gets 0.
  if (ZqStanza* cls = ZqConfig::get_stanza(v.className.data() ? v.className.data() : "", 2)) {
    nice_value = cls->get_int("nice", 0);
    cls->rel_ref(nullptr);
  }
  class_nice_ = nice_value;
  prolog_.push_back("ZORQ_STEP_NICE=" + std::to_string(nice_value));
  prolog_.push_back("ZORQ_PID=" + std::to_string(getpid()));
  if (step->jobType == Step::JOB_GRALLIX) addGrallixVars(step, file);
  addThreadBinding(step, file);
  return 0;
}

// Where the control system placed a Grallix step: its script hands these to the program it
// runs on the partition.
void Environment::addGrallixVars(Step* step, StatusFile* file) {
  const StepGrallix& gx = step->grallix.view();
  // Names are joined by commas without a trailing one; an empty vector gives an empty value, and
  // the variable is still set.
  auto joined = [](const Vector<string>& names) {
    std::string out;
    for (int i = 0; i < names.size(); ++i) out += (i ? "," : "") + text(names[i]);
    return out;
  };
  const StepVarsGrallix* req = step->stepVars().grallix.find();
  const std::string partition = "ZORQ_GX_PARTITION=" + text(gx.gxPartitionId);
  const std::string size = "ZORQ_GX_SIZE=" + std::to_string(gx.gxSize);
  const std::string type =
      std::string("ZORQ_GX_PARTITION_TYPE=") + gx_partition_type_name(req ? req->gxPartitionType : 0);
  addProlog(partition, file);
  addProlog(size, file);
  addProlog("ZORQ_GX_SHAPE=" + text(gx.gxShape), file);
  addProlog(std::string("ZORQ_GX_CONNECTION=") + gx_connection_name(gx.gxConnection), file);
  addProlog("ZORQ_GX_BPS=" + joined(gx.gxBPs), file);
  addProlog("ZORQ_GX_IONODES=" + joined(gx.gxIONodes), file);
  addProlog(type, file);
  // The starter's own programs (prologs, the API library) read these three from its process.
  for (const std::string* t : {&partition, &size, &type}) {
    // Splits at the first '=', so a value that holds another one stays whole: "A=b=c" sets A to
    // "b=c".
    const size_t eq = t->find('=');
    setenv(t->substr(0, eq).c_str(), t->c_str() + eq + 1, 1);
  }
}

// Spreads the threads over the CPU list before filling gaps. Eight CPUs 0 to 7 and 4 threads give
// stride 2 and "0,2,4,6"; CPUs 0 to 4 and 4 threads also give stride 2, but the first pass ends at
// 0,2,4 and the second adds 1: "0,2,4,1". With fewer CPUs than threads each position is taken
// once, so the result is shorter than threads.
std::string Environment::cpuChoice(const std::vector<int>& ids, int threads) {
  const size_t n = ids.size(), t = static_cast<size_t>(threads);
  if (n == 0 || threads <= 0) return {};
  // Rounded up, which keeps the stride at 1 or more even when there are more threads than CPUs.
  const size_t stride = (n + t - 1) / t;
  std::vector<int> chosen = {ids[0]};
  // Pass 0 starts at stride because ids[0] is already chosen; each later pass starts one position
  // further on.
  for (size_t i = 0; i < stride && chosen.size() < t; ++i)
    for (size_t j = i == 0 ? stride : i; j < n && chosen.size() < t; j += stride)
      chosen.push_back(ids[j]);
  std::string out;
  for (int id : chosen) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// The threads per task the step asks for, bound to CPUs of each task instance.
void Environment::addThreadBinding(Step* step, StatusFile* file) {
  const int t = step->parallelThreads;
  if (t <= 0) return;
  const std::string omp = "OMP_NUM_THREADS=" + std::to_string(t);
  // The step's own setting is overwritten as well, so that both lists in taskView() give the same
  // thread count.
  for (std::string& e : step_env_)
    if (e.compare(0, 16, "OMP_NUM_THREADS=") == 0) e = omp;
  addProlog(omp, file);
  // An instance without CPUs yields an empty text, which the callers take as no binding. Four
  // threads on CPUs 0 to 7 give "parthds=4:procs=0,2,4,6".
  auto options = [t](const TaskInstance* inst) {
    const std::vector<int> ids = inst ? inst->getProcIds() : std::vector<int>();
    return ids.empty() ? std::string()
                       : "parthds=" + std::to_string(t) + ":procs=" + cpuChoice(ids, t);
  };
  // A serial step is bound by the first instance of its master task alone, under one variable
  // instead of numbered ones.
  if (step->jobType == Step::JOB_SERIAL) {
    Task* master = masterTask(step);
    TaskInstance* first = nullptr;
    if (master) {
      ContextList<TaskInstance>::cursor_t il = nullptr;
      first = master->instances.list.next(il);
    }
    const std::string opts = options(first);
    if (opts.empty()) return;
    std::string* user = nullptr;
    for (std::string& e : step_env_)
      if (e.compare(0, 10, "KXSMPOPTS=") == 0) user = &e;
    // Options the user already set are kept and the binding is appended after a colon:
    // "KXSMPOPTS=x" becomes "KXSMPOPTS=x:parthds=...". The joined text goes into both lists, so
    // they agree.
    const std::string entry = user ? *user + ":" + opts : "KXSMPOPTS=" + opts;
    if (user) *user = entry;
    addProlog(entry, file);
    return;
  }
  int k = 0;
  UiLink<Node>* nl = nullptr;
  for (Node* n = step->getFirstNode(nl); n; n = step->getNextNode(nl)) {
    ContextList<Task>::cursor_t tl = nullptr;
    for (Task* task = n->tasks.list.next(tl); task; task = n->tasks.list.next(tl)) {
      if (task->type == Task::MASTER) continue;
      ContextList<TaskInstance>::cursor_t il = nullptr;
      for (TaskInstance* inst = task->instances.list.next(il); inst;
           inst = task->instances.list.next(il)) {
        // Counted before the CPUs are looked at, so numbers follow the instances and may have
        // gaps: if the second of three has no CPUs, entries 1 and 3 are written and the count is
        // still 3.
        ++k;
        const std::string opts = options(inst);
        if (!opts.empty()) addProlog("SMPOPTSTASK" + std::to_string(k) + "=" + opts, file);
      }
    }
  }
  addProlog("SMPOPTSCOUNT=" + std::to_string(k), file);
}

// Assigns the whole list, so a repeated call does not double it. Of these entries only PATH has a
// value here.
void Environment::initTaskEnv(Step*) {
  login_ = {"USER=", "HOME=", "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11",
            "SHELL="};
}

void Environment::initResourceList(Step*, const std::vector<std::string>& hosts,
                                   StatusFile* file) {
  // A list of exactly 128 hosts is still written; a longer one leaves the variable out instead of
  // cutting it short.
  if (hosts.size() > MAX_PROCESSOR_LIST) return;
  std::string t = "ZORQ_PROCESSOR_LIST=";
  for (const std::string& h : hosts) t += h + " ";
  addProlog(t, file);
}

// Kept apart in memory so that only epilogView() shows it, yet saved under the prolog item, which
// is why a restore brings it back among the job variables.
void Environment::addExit(const char* name, int status, StatusFile* file) {
  std::string t = std::string(name) + "=" + std::to_string(status);
  exit_.push_back(t);
  save(file, ITEM_PROLOG_VARS, t);
}

void Environment::setPrologExitStatus(int s, StatusFile* f) { addExit("ZORQ_PROLOG_EXIT_CODE", s, f); }
void Environment::setUePrologExitStatus(int s, StatusFile* f) {
  addExit("ZORQ_USER_PROLOG_EXIT_CODE", s, f);
}
void Environment::setMasterExitStatus(int s, StatusFile* f) {
  addExit("ZORQ_JOB_STEP_EXIT_CODE", s, f);
}

void Environment::addUserVar(const std::string& t, StatusFile* file) {
  user_.push_back(t);
  save(file, ITEM_USER_VARS, t);
}

// The '=' belongs to the key, so "PWD" does not match "PWDX=1". The pointer is good only until the
// list it leads into changes.
std::string* Environment::findUserVar(const std::string& name) {
  std::string key = name + "=";
  for (std::string& e : user_)
    if (e.compare(0, key.size(), key) == 0) return &e;
  for (std::string& e : step_env_)
    if (e.compare(0, key.size(), key) == 0) return &e;
  return nullptr;
}

// Here t is the whole NAME=value entry, not just the value. A match is overwritten in the list
// that holds it, so a variable from the step environment stays there.
void Environment::replaceOrAdd(const std::string& name, const std::string& t) {
  if (std::string* found = findUserVar(name))
    *found = t;
  else
    user_.push_back(t);
}

void Environment::setPwdVar(const std::string& dir) { replaceOrAdd("PWD", "PWD=" + dir); }

std::vector<std::string> Environment::taskView() const {
  std::vector<std::string> out = login_;
  out.insert(out.end(), step_env_.begin(), step_env_.end());
  out.insert(out.end(), user_.begin(), user_.end());
  out.insert(out.end(), prolog_.begin(), prolog_.end());
  return out;
}

// Although const, this changes the working directory of the whole starter process, and the last
// PWD entry that can be entered decides where it ends up. The step environment is not part of this
// view.
std::vector<std::string> Environment::epilogView() const {
  std::vector<std::string> out = login_;
  for (const std::string& e : user_) {
    if (e.size() >= 4 && strncasecmp(e.c_str(), "PWD=", 4) == 0) {
      std::string dir = e.substr(4);
      if (chdir(dir.c_str()) != 0) {
        // Saved at once, because the calls made before the message is printed may change errno.
        int err = errno;
        string machine = Starter::theStarter && Starter::theStarter->localMachine()
                             ? Starter::theStarter->localMachine()->name()
                             : string("?");
        dprintfx(D_CATALOG | D_ALWAYS, 1, 2,
                 "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                 dprintf_command(), "user's working directory", dir.c_str(), machine.data(),
                 static_cast<int>(geteuid()), err, strerror(err));
        dprintfx(D_STARTER,
                 "The PWD environment variable is omitted from the environment when running the "
                 "epilog.\n");
        continue;
      }
    }
    out.push_back(e);
  }
  out.insert(out.end(), prolog_.begin(), prolog_.end());
  out.insert(out.end(), exit_.begin(), exit_.end());
  return out;
}
