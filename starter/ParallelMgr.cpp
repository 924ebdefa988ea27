// The parallel job manager: the master node's full job, the machine file, readiness, the
// master task on InitiateExecutable, tasks started on connections the execute-node daemon
// passes on, and what the end of the master task means for the other tasks.
#include "starter/ParallelMgr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqMachine.h"
#include "lib/stream/StreamConnection.h"
#include "lib/stream/ZqStream.h"
#include "lib/thread/FileDesc.h"
#include "lib/thread/ProcessTree.h"
#include "lib/trans/StarterLinks.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StarterTransactions.h"
#include "starter/StatusMgr.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/store/RecordBytes.h"
#include "zqapi/store/StatusFile.h"
#include "zqapi/util/Mailer.h"

namespace {

const char* sid() { return Starter::step_id.data(); }
const char* cmd() { return dprintf_command(); }

std::string text(const string& s) { return s.data() ? std::string(s.data()) : std::string(); }

string localText(const char* key) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key, "") : string();
}

int scheddPort() {
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535)
                                : 9605;
}

Machine* localMachine() {
  return Starter::theStarter ? Starter::theStarter->localMachine() : nullptr;
}

// m is this machine (as the status manager finds this machine's status).
bool isLocal(Machine* m) {
  Machine* local = localMachine();
  if (m == nullptr || local == nullptr) return false;
  return m == local || Machine::find_machine(m->name().data()) == local || m->name() == local->name();
}

void chomp(string& out) {
  int n = out.length();
  while (n > 0 && out[n - 1] == '\n') --n;
  out = string(out.data(), static_cast<size_t>(n));
}


}  // namespace

ParallelMgr::~ParallelMgr() {
  if (fetched_job_) fetched_job_->rel_ref("ParallelMgr");
}

int ParallelMgr::deliverToSchedd(OutboundTransAction* t) {
  Starter* starter = Starter::theStarter;
  if (starter) starter->setOutboundRc(Starter::OUTBOUND_OK);
  t->get_ref(nullptr);
  Machine* schedd = Machine::get_machine(job_->scheddHost.data() ? job_->scheddHost.data() : "");
  if (starter) t->setPeerCluster(starter->scheddCluster());
  const int delivered = ZqSingleNetProcess::deliverToPort(t, schedd, scheddPort());
  t->rel_ref(nullptr);
  return delivered && !(starter && starter->outboundRc() == Starter::OUTBOUND_FAILED) ? 1 : 0;
}

string ParallelMgr::fileStepId() const {
  string id = step_ ? step_->id() : string();
  const char* p = id.data();
  if (p == nullptr || *p == '\0' || strchr(p, '/') != nullptr || strcmp(p, ".") == 0 ||
      strcmp(p, "..") == 0) {
    dprintfx(D_ALWAYS, "%s The step id \"%s\" cannot name a file.\n", sid(), p ? p : "");
    return string();
  }
  return id;
}

// ---- The full job ----

int ParallelMgr::getFullJob() {
  // The master node is the step's first machine: the one the job queue daemon sends the
  // order to run the tasks to.
  master_node_ = false;
  if (step_) {
    Step::MachineList::cursor_t c = nullptr;
    auto* first = step_->machines.associations.next(c);
    master_node_ = first && isLocal(first->object);
  }
  if (!master_node_ && master_task_) {
    // The master task runs on the master node alone: here it is no task of this machine.
    ContextList<TaskInstance>::cursor_t cursor = nullptr;
    master_task_->instances.destroy(cursor);
    master_task_ = nullptr;
  }
  full_job_ = job_;
  if (!master_node_) return 0;
  Job* full = new Job;
  full->get_ref("ParallelMgr");
  string id = step_->id();
  const int delivered = deliverToSchedd(new SendJobStepOutboundTransaction(full, &id, ROUTE_SCHEDD));
  UiLink<Step>* link = nullptr;
  Step* got = full->getFirstJobStep(link);
  if (!delivered || got == nullptr || got->id() != id) {
    full->rel_ref("ParallelMgr");
    string message;
    dprintfToBuf(message, 0x82, 19, 31, "%s: Cannot receive job data from schedd on %s.\n", cmd(),
                 job_->scheddHost.data() ? job_->scheddHost.data() : "");
    chomp(message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  fetched_job_ = full;
  full_job_ = full;
  return 0;
}

// ---- The tasks and the machine file ----

void ParallelMgr::buildTasks() {
  hosts_.clear();
  if (step_ == nullptr) return;
  std::vector<std::string> names;
  int me = -1;
  Step::MachineList::cursor_t c = nullptr;
  for (auto* a = step_->machines.associations.next(c); a; a = step_->machines.associations.next(c)) {
    if (a->object == nullptr) continue;
    if (me < 0 && isLocal(a->object)) me = static_cast<int>(names.size());
    names.push_back(text(a->object->name()));
  }
  Task* tasks = nullptr;
  Node* first_node = nullptr;
  UiLink<Node>* nl = nullptr;
  for (Node* n = step_->getFirstNode(nl); n && !tasks; n = step_->getNextNode(nl)) {
    if (first_node == nullptr) first_node = n;
    ContextList<Task>::cursor_t tl = nullptr;
    for (Task* t = n->tasks.list.next(tl); t && !tasks; t = n->tasks.list.next(tl))
      if (t->type == Task::PARALLEL) tasks = t;
  }
  const int per = tasks && tasks->instanceCount > 0 ? tasks->instanceCount : 1;
  for (const std::string& name : names)
    for (int j = 0; j < per; ++j) hosts_.push_back(name);
  total_tasks_ = static_cast<int>(hosts_.size());
  task_values_.assign(hosts_.size(), 0);
  if (me < 0 || first_node == nullptr) return;
  if (tasks == nullptr) {
    tasks = new Task;
    tasks->type = Task::PARALLEL;
    tasks->index = 1;
    tasks->instanceCount = per;
    first_node->addTask(tasks);
  }
  // Made once: a step taken up again has them already.
  ContextList<TaskInstance>::cursor_t il = nullptr;
  if (tasks->instances.list.next(il) != nullptr) return;
  for (int j = 0; j < per; ++j) {
    auto* i = new TaskInstance;
    i->taskId = me * per + j;
    i->machineName = names[static_cast<size_t>(me)].c_str();
    tasks->addInstance(i);
  }
}

std::string ParallelMgr::jobInfoBytes() {
  const std::string bytes = JobMgr::jobInfoBytes();
  if (bytes.empty() || hosts_.empty()) return bytes;
  // The product's restarter starts the tasks of every machine of the step from this file:
  // it lists each machine's task instances (the geometry of buildTasks), not this machine's
  // alone. The starter's own job keeps only its own.
  std::string error;
  Context* record = record_bytes::decode(bytes, Job::STORE_ROUTE, KIND_Job, error);
  Job* copy = dynamic_cast<Job*>(record);
  if (copy == nullptr) {
    if (record) record->rel_ref("spool");
    return bytes;
  }
  Task* tasks = nullptr;
  UiLink<Step>* sl = nullptr;
  Step* step = copy->getFirstJobStep(sl);
  UiLink<Node>* nl = nullptr;
  for (Node* n = step ? step->getFirstNode(nl) : nullptr; n && !tasks; n = step->getNextNode(nl)) {
    ContextList<Task>::cursor_t tl = nullptr;
    for (Task* t = n->tasks.list.next(tl); t && !tasks; t = n->tasks.list.next(tl))
      if (t->type == Task::PARALLEL) tasks = t;
  }
  std::string out = bytes;
  if (tasks != nullptr) {
    std::vector<bool> listed(hosts_.size(), false);
    tasks->traverseTaskInstances([&](TaskInstance& i) {
      if (i.taskId >= 0 && static_cast<size_t>(i.taskId) < listed.size()) listed[static_cast<size_t>(i.taskId)] = true;
      return 1;
    });
    for (size_t id = 0; id < hosts_.size(); ++id) {
      if (listed[id]) continue;
      auto* i = new TaskInstance;
      i->taskId = static_cast<int>(id);
      i->machineName = hosts_[id].c_str();
      tasks->addInstance(i);
    }
    out = copy->fileBytes();
  }
  copy->rel_ref("spool");
  return out.empty() ? bytes : out;
}

int ParallelMgr::writeMachineFile(const string& path, bool set_mode) {
  // Never through a link, and never into anything but a plain file.
  int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  int e = errno;
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    e = fstat(fd, &st) != 0 ? errno : EINVAL;
    ::close(fd);
    fd = -1;
  }
  std::string lines;
  for (const std::string& h : hosts_) lines += h + "\n";
  bool ok = fd >= 0 && ftruncate(fd, 0) == 0;
  if (fd >= 0 && !ok) e = errno;
  for (size_t at = 0; ok && at < lines.size();) {
    const ssize_t n = ::write(fd, lines.data() + at, lines.size() - at);
    if (n <= 0) {
      e = errno;
      ok = false;
      break;
    }
    at += static_cast<size_t>(n);
  }
  if (ok && set_mode && fchmod(fd, 0644) != 0) {
    e = errno;
    ok = false;
  }
  if (fd >= 0) ::close(fd);
  if (!ok) {
    machineFileError(path, e);
    return 1;
  }
  return 0;
}

void ParallelMgr::machineFileError(const string& path, int error) {
  string message;
  // The catalogue's text numbers every argument: a mix of numbered and plain ones is
  // undefined for printf.
  dprintfToBuf(message, 0x82, 19, 55, "%1$s: 2512-940 Could not open machine file: %2$s, errno = %3$d.\n",
               cmd(), path.data(), error);
  chomp(message);
  stepError(message, Status::REJECTED);
}

int ParallelMgr::makeMachineFile(string& path, bool set_mode) {
  const string id = fileStepId();
  path = localText("EXECUTE") + "/" + id + ".machinefile";
  if (id.length() == 0) {
    const string named = path;
    path = string();
    machineFileError(named, EINVAL);
    return 1;
  }
  return writeMachineFile(path, set_mode);
}

void ParallelMgr::buildHostList() {
  buildTasks();
  if (makeMachineFile(machine_file_, true) != 0) return;
  dprintfx(D_FULLDEBUG, "%s : TotalTaskCount: %d\n", __PRETTY_FUNCTION__, total_tasks_);
  env_.addUserVar("ZORQ_HOSTFILE=" + text(machine_file_), status_file_);
}

// ---- Set-up and readiness ----

int ParallelMgr::prologsComplete() {
  if (loadSwitchTables() != 0) return 1;
  if (mountVirtualInterfaces() != 0) return 1;
  // Only the master node checks the standard files: only it runs the master task.
  if (!master_node_) return setupComplete();
  return runCheckPriv();
}

int ParallelMgr::mountVirtualInterfaces() {
  if (step_ == nullptr || !(step_->stepVars().flags & StepVars::DROVANE)) return 0;
  dprintfx(D_CKPT, "CKPT: This is a drovane job.  Mount virtual interfaces.\n");
  const StepNetwork& net = step_->network.view();
  std::vector<std::string> masters, apps, appNets;
  auto in = [](const std::vector<std::string>& v, const std::string& a) {
    return std::find(v.begin(), v.end(), a) != v.end();
  };
  // The master node is the step's first machine (as for the full job).
  Step::MachineList::cursor_t fc = nullptr;
  auto* first = step_->machines.associations.next(fc);
  if (first && isLocal(first->object) && net.masterAddress.length() > 0) {
    masters.push_back(text(net.masterAddress));
    dprintfx(D_CKPT, "CKPT: Add master virtual address %s. masterVIPList size is now %d.\n",
             net.masterAddress.data(), static_cast<int>(masters.size()));
  }
  // The adapters' networks are this machine's own adapter stanzas.
  auto* here = dynamic_cast<ZqMachine*>(localMachine());
  UiLink<Node>* nl = nullptr;
  for (Node* n = step_->getFirstNode(nl); n; n = step_->getNextNode(nl)) {
    int per = 0;
    ContextList<Task>::cursor_t tl = nullptr;
    for (Task* t = n->tasks.list.next(tl); t; t = n->tasks.list.next(tl))
      if (t->type != Task::MASTER) per += t->instanceCount;
    Node::MachineList::cursor_t mc = nullptr;
    for (auto* a = n->machines.associations.next(mc); a; a = n->machines.associations.next(mc)) {
      NodeMachineUsage* u = a->attribute;
      if (u == nullptr || !isLocal(a->object)) continue;
      // Every task instance of the machine uses the machine's address.
      const std::string mine = text(u->virtualAddress);
      if (per * u->task_count > 0 && !mine.empty() && !in(masters, mine)) {
        masters.push_back(mine);
        dprintfx(D_CKPT, "CKPT: Add virtual address %s. masterVIPList size is now %d.\n", mine.c_str(),
                 static_cast<int>(masters.size()));
      }
      ContextList<ZqAdapterUsage>::cursor_t uc = nullptr;
      for (ZqAdapterUsage* au = u->adapterUsages.list.next(uc); au; au = u->adapterUsages.list.next(uc)) {
        const std::string address = text(au->interfaceAddressVirtual());
        if (address.empty() || in(masters, address) || in(apps, address)) continue;
        string physnet;
        if (evaluateAdapterPhysnet(here, *au, physnet) <= 0) physnet = net.physnet;
        apps.push_back(address);
        appNets.push_back(text(physnet));
        dprintfx(D_CKPT, "CKPT: Add virtual address %s for adapter %s. appVIPList size is now %d.\n",
                 address.c_str(), au->adapterName.data(), static_cast<int>(apps.size()));
      }
    }
  }
  const bool restart = step_->stepVars().flags & StepVars::RESTART_FROM_CKPT;
  try {
    // A restart finds the step's own addresses up with its restored processes.
    for (size_t i = 0; !restart && i < masters.size(); ++i) {
      string name;
      createVirtualInterface(net.physnet, string(masters[i].c_str()), net.virtualNetmask, name);
      status_mgr_->vipInterfaceMounted(name);
      dprintfx(D_CKPT, "CKPT: createVirtualInterface successfully mounted %s.\n", name.data());
    }
    for (size_t i = 0; i < apps.size(); ++i) {
      string name;
      createVirtualInterface(string(appNets[i].c_str()), string(apps[i].c_str()), net.virtualNetmask, name);
      status_mgr_->vipInterfaceMounted(name);
      dprintfx(D_CKPT, "CKPT: createVirtualInterface successfully mounted %s for application task.\n",
               name.data());
    }
  } catch (ZqError* e) {
    // What came up before stays recorded: the clean-up that ends the step takes it down.
    string message;
    e->explain(message);
    delete e;
    chomp(message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  return 0;
}

int ParallelMgr::setupComplete() {
  makeStatus();
  string message;
  if (Starter::theStarter && Starter::theStarter->enableBaseUnixSocket(message) != 0) {
    chomp(message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  if (status_mgr_->setupComplete() != 0) {
    dprintfToBuf(message, 0x82, 19, 32,
                 "%s: Cannot send READY status to the startd, the job step will be rejected.\n", cmd());
    chomp(message);
    stepError(message, Status::REJECTED);
    return 1;
  }
  return 0;
}

void ParallelMgr::initiateExecOrder() {
  makeStatus();
  Status* s = status_mgr_->statusRec();
  if (s == nullptr || s->state_code != Status::READY) {
    dprintfx(D_ALWAYS,
             "%s Ignoring request to start executable because step is not in a READY state (state = %s).\n",
             sid(), s ? s->stateName() : "UNKNOWN");
    return;
  }
  if (processCount() != 0) {
    dprintfx(D_ALWAYS,
             "%s Ignoring request to start executable because active process count is not zero (process count = %d).\n",
             sid(), processCount());
    return;
  }
  if (!master_node_ || master_task_ == nullptr) {
    dprintfx(D_ALWAYS, "%s Ignoring request to start executable: the master task does not run here.\n",
             sid());
    return;
  }
  master_started_ = true;
  runMaster();
}

int ParallelMgr::readyTasks() { return status_mgr_ ? status_mgr_->readyTasks() : 0; }

// ---- Tasks on passed connections ----

bool ParallelMgr::reply(ZqStream& s, int value) {
  s.encode();
  const bool ok = s.route(value) && s.endofrecord(1);
  s.decode();
  return ok;
}

TaskInstance* ParallelMgr::readyTaskInstance() {
  TaskInstance* found = nullptr;
  UiLink<Node>* nl = nullptr;
  for (Node* n = step_ ? step_->getFirstNode(nl) : nullptr; n && !found; n = step_->getNextNode(nl)) {
    ContextList<Task>::cursor_t tl = nullptr;
    for (Task* t = n->tasks.list.next(tl); t && !found; t = n->tasks.list.next(tl))
      if (t->type != Task::MASTER)
        t->traverseTaskInstances([&](TaskInstance& i) {
          if (i.state_code == TaskInstance::READY) found = &i;
          return found ? 0 : 1;
        });
  }
  return found;
}

TaskInstance* ParallelMgr::taskInstanceById(int id) {
  if (id < 0) return nullptr;
  return findTaskInstance(id, 1);
}

void ParallelMgr::runSlaveTask(int fd, int command) {
  makeStatus();
  // The descriptor is this manager's, closed with the stream: a task started on it has its
  // own copies.
  ZqStream s(new FdConnection(fd, true));
  // A stalled peer never holds the dispatcher for long, nor makes it allocate much.
  s.setTimeout(CONNECTION_READ_S);
  s.setDecodeLimit(MAX_COMMAND + 64);
  s.decode();
  s.skiprecord();
  Status* st = status_mgr_->statusRec();
  if (st && st->isTerminated()) {
    // A task manager's command record comes first; the spawner of 130 waits for a reply.
    if (command != SPAWN_PARALLEL_TASK_MANAGER) s.skiprecord();
    reply(s, -8);
    return;
  }
  if (st && st->state_code == Status::PREEMPTED) {
    dprintfx(D_FULLDEBUG, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning ready_ack (-13).\n");
    reply(s, -13);
    return;
  }
  int task_id = -1;
  if (command == SPAWN_PARALLEL_TASK_MANAGER) {
    dprintfx(D_FULLDEBUG, "%s The SpawnParallelTaskManagerCmd is received, No Need to receive task Id.\n",
             sid());
    if (!reply(s, 0)) return;
  } else if (!s.route(task_id)) {
    dprintfx(D_ALWAYS, "%s Cannot receive task id to start parallel task.\n", sid());
    return;
  }
  string line;
  if (!s.route(line) || line.length() > MAX_COMMAND) {
    dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", sid());
    return;
  }
  s.skiprecord();
  TaskInstance* inst = nullptr;
  int rc = 0;
  if (task_id == -1) {
    inst = readyTaskInstance();
    if (inst == nullptr) {
      dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n", sid());
      rc = -2;
    }
  } else if ((inst = taskInstanceById(task_id)) == nullptr) {
    dprintfx(D_ALWAYS, "%s Request to start task %d failed, task id not found.\n", sid(), task_id);
    rc = -1;
  } else if (inst->state_code == TaskInstance::RUNNING) {
    dprintfx(D_ALWAYS, "%s Request to start task %d failed, process is already running for this task.\n",
             sid(), task_id);
    rc = -2;
  }
  if (!reply(s, rc) || rc != 0) return;
  TaskProcess* p = startTask(inst, text(line), fd, false);
  if (p == nullptr) return;
  if (task_id == -1) {
    dprintfx(D_ALWAYS, "%s All parallel task started, command = %s (pid=%d process count=%d).\n", sid(),
             line.data(), static_cast<int>(p->pid()), processCount());
    status_mgr_->allTasksStarted();
  } else {
    dprintfx(D_ALWAYS, "%s Parallel task started, task id = %d, command = %s (pid=%d process count=%d).\n",
             sid(), task_id, line.data(), static_cast<int>(p->pid()), processCount());
    status_mgr_->taskStarted(inst);
  }
}

TaskProcess* ParallelMgr::startTask(TaskInstance* inst, const std::string& command, int fd,
                                    bool step_files) {
  Credential& cred = job_->credential();
  auto* p = new TaskProcess(StarterProcess::TASK, this);
  p->setInstance(inst);
  p->setProgramName(string(command.c_str()));
  // A command line for the shell (a builtin, a pipeline): only the shell is checked before
  // the exec, the shell judges the rest.
  p->setCommand("/bin/sh", "", "/bin/sh -c " + command);
  p->setIdentity(static_cast<uid_t>(cred.uid), static_cast<gid_t>(cred.gid), cred.userName.data(),
                 setUmask());
  p->setGivenStdio(!step_files);
  p->setAppendOutput(step_files);
  env_.setPwdVar(text(step_->stepVars().initialDir));
  std::vector<std::string> env = env_.taskView();
  std::vector<char*> envp = envArray(env);
  std::vector<std::string> args = {"/bin/sh", "-c", command};
  std::vector<char*> argv = envArray(args);
  string message;
  if (pipe2(p->failureFd, O_CLOEXEC) != 0) {
    const int e = errno;
    delete p;
    forkFailure("parallel task", e, message);
    stepError(message, Status::REJECTED);
    return nullptr;
  }
  // A copy of the connection for the child (closed here once it has its own), so that the
  // caller's descriptor stays the caller's.
  FileDesc given(step_files ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3));
  FileDesc* fds[3] = {&given, &given, &given};
  if (step_files) p->keep_descriptor(p->failureFd[1]);
  processes_.insert_first(p);
  const int rc = p->spawnve(nullptr, step_files ? -1 : 3, step_files ? nullptr : fds, "/bin/sh",
                            argv.data(), envp.data());
  const int e = errno;
  ::close(p->failureFd[1]);
  p->failureFd[1] = -1;
  if (rc < 0) {
    processes_.delete_elem(p);
    delete p;
    forkFailure("parallel task", e, message);
    stepError(message, Status::REJECTED);
    return nullptr;
  }
  if (inst) inst->pid = static_cast<int>(p->pid());
  return p;
}

// ---- Process ids from elsewhere ----

void ParallelMgr::updateTaskPids(int* pids, int count) {
  std::unique_ptr<int[]> owned(pids);
  if (step_ == nullptr || pids == nullptr) return;
  int next = 0;
  UiLink<Node>* nl = nullptr;
  for (Node* n = step_->getFirstNode(nl); n && next < count; n = step_->getNextNode(nl)) {
    ContextList<Task>::cursor_t tl = nullptr;
    for (Task* t = n->tasks.list.next(tl); t && next < count; t = n->tasks.list.next(tl))
      t->traverseTaskInstances([&](TaskInstance& i) {
        if (next >= count) return 0;
        const pid_t pid = static_cast<pid_t>(pids[next++]);
        // A process id someone names is taken only for a process of this step: nothing
        // outside it is ever counted or signalled as one of its tasks.
        if (!stepProcess(pid)) {
          dprintfx(D_ALWAYS, "%s Process %d named for task %d is not a process of the step; refused.\n",
                   sid(), static_cast<int>(pid), i.taskId);
          return 1;
        }
        i.pid = static_cast<int>(pid);
        foreign_pids_.push_back(pid);
        return 1;
      });
  }
}

// ---- The ends ----

void ParallelMgr::taskExit(StarterProcess* process) {
  const int task_id = static_cast<TaskProcess*>(process)->instance()
                          ? static_cast<TaskProcess*>(process)->instance()->taskId
                          : -1;
  dprintfx(D_FULLDEBUG, "%s Task process (%d) exited, process_count=%d, task id=%d.\n", sid(),
           static_cast<int>(process->pid()), processCount(), task_id);
  if (processCount() == 0) exit_timer_.cancel();
  if (recordTaskEnd(process)) taskCompletes();
}

bool ParallelMgr::recordTaskEnd(StarterProcess* process) {
  const std::string failure = startFailure(process);
  if (failure.empty()) {
    status_mgr_->taskCompleted(static_cast<TaskProcess*>(process));
    return true;
  }
  string message(failure.c_str());
  dprintfx(D_ALWAYS, "%s %s\n", sid(), failure.c_str());
  process->setStartupFailed();
  const int code = status_mgr_->processStartupFailed(process, message);
  Status* s = status_mgr_->statusRec();
  if (s && !s->isTerminated()) {
    stepError(message, code);
    return false;
  }
  return true;
}

void ParallelMgr::masterTaskExit(StarterProcess* process) {
  dprintfx(D_FULLDEBUG, "%s Task process (%d) exited, process_count=%d.\n", sid(),
           static_cast<int>(process->pid()), processCount());
  // What the master task left in its own process group ends with it; the other tasks are
  // ended below, with their time to finish.
  if (process->pid() > 0) ::kill(-process->pid(), SIGKILL);
  if (processCount() == 0) exit_timer_.cancel();
  masterTaskEnd(process);
  taskCompletes();
}

void ParallelMgr::taskCompletes() {
  makeStatus();
  Status* s = status_mgr_->statusRec();
  if (master_node_ && master_started_) {
    bool master_runs = false;
    UiLink<StarterProcess>* l = nullptr;
    for (StarterProcess* p = processes_.next(l); p; p = processes_.next(l))
      if (p->kind() == StarterProcess::PROGRAM) master_runs = true;
    if (master_runs) {
      dprintfx(D_FULLDEBUG,
               "%s taskCompletes: master task has not completed, resetting task state (process count = %d).\n",
               sid(), processCount());
      readyTasks();
      return;
    }
    if (processCount() > 0) {
      if (status_mgr_->ckptPending) {
        // The checkpoint decides the tasks' end; they get its time, and no signal.
        exit_timer_.enable(CHECKPOINT_WAIT_MS, &exit_event_);
        dprintfx(D_FULLDEBUG,
                 "%s taskCompletes: master task completed, waiting for checkpoint and other tasks to complete (process count = %d).\n",
                 sid(), processCount());
        return;
      }
      if (!exit_timer_.armed()) {
        signalStep(SIGTERM);
        exit_timer_.enable(EXIT_WAIT_MS, &exit_event_);
      }
      dprintfx(D_FULLDEBUG,
               "%s taskCompletes: master task completed, waiting for all other tasks to terminate (process count = %d).\n",
               sid(), processCount());
      return;
    }
    dprintfx(D_FULLDEBUG, "%s taskCompletes: master task and all other tasks have completed.\n", sid());
    if (!status_mgr_->ckptProcessRunning) cleanupJob();
    return;
  }
  // Here, or on the master node before its master task ran (a task's end must not end the
  // step before it began), the step waits for the next task or its end.
  if (s && !s->isTerminated()) {
    dprintfx(D_FULLDEBUG,
             "%s taskCompletes: master task not running on this node, resetting task state (process count = %d).\n",
             sid(), processCount());
    readyTasks();
  } else if (processCount() == 0) {
    cleanupJob();
  }
}

void ParallelMgr::cleanupJob() {
  unloadSwitchTables();
  Step::MachineList::cursor_t c = nullptr;
  auto* first = step_ ? step_->machines.associations.next(c) : nullptr;
  removeJobInfoFile(master_task_ != nullptr || (first && isLocal(first->object)));
  const string id = fileStepId();
  if (id.length() > 0) {
    const string path = localText("EXECUTE") + "/" + id + ".machinefile";
    dprintfx(D_FULLDEBUG, "%s: Removing machine file file: %s\n", __PRETTY_FUNCTION__, path.data());
    if (unlink(path.data()) != 0 && errno != ENOENT)
      dprintfx(D_ALWAYS, "%s Cannot remove %s. errno=%d [%s]\n", sid(), path.data(), errno,
               strerror(errno));
  }
  JobMgr::cleanupJob();
}

void ParallelMgr::sendStartupMail() { startupMail("Parallel"); }

void ParallelMgr::startupMail(const char* type) {
  LocalMailer mail;
  startupMailHeader(mail);
  std::string exe = master_task_ ? masterCommand()[2].substr(5) : std::string();
  const size_t blank = exe.find(' ');
  if (blank != std::string::npos) exe.resize(blank);
  string label, line;
  dprintfToBuf(label, 0x82, 20, 5, "Executable:");
  dprintfToBuf(line, 0, "%18s %s\n", label.data(), exe.c_str());
  mail.append_line(line.data());
  dprintfToBuf(label, 0x82, 20, 6, "Job Step Type:");
  dprintfToBuf(line, 0, "%18s %s\n", label.data(), type);
  mail.append_line(line.data());
  dprintfToBuf(label, 0x82, 20, 45, "Number of Tasks:");
  dprintfToBuf(line, 0, "%18s %d\n", label.data(), static_cast<int>(hosts_.size()));
  mail.append_line(line.data());
  dprintfToBuf(label, 0x82, 20, 46, "Host Name:");
  dprintfToBuf(line, 0, "%-30.30s\n", label.data());
  mail.append_line(line.data());
  dprintfToBuf(line, 0, "%-30.30s\n", "------------------------------");
  mail.append_line(line.data());
  for (const std::string& h : hosts_) {
    dprintfToBuf(line, 0, "%-30s\n", h.c_str());
    mail.append_line(line.data());
  }
  mail.send();
}
