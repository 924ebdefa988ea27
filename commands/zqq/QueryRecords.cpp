#include "commands/zqq/QueryRecords.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/QueryGlobals.h"
#include "lib/model/JobName.h"
#include "lib/model/CpuUsage.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/TaskInstance.h"
#include "lib/model/ZqAdapter.h"
#include "lib/model/ZqMachine.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

int DCE_is_inuse = 0;

namespace {

// A zero-filled block; exhausted memory ends the tool.
template <class T>
T* zalloc(size_t n = 1) {
  void* p = calloc(n, sizeof(T));
  if (p == nullptr) OutOfMemory();
  return static_cast<T*>(p);
}

char* copy(const char* text) {
  if (text == nullptr) return nullptr;
  char* c = strdup(text);
  if (c == nullptr) OutOfMemory();
  return c;
}
char* copy(const string& text) { return copy(text.data()); }
// Null for an empty text.
char* copyOrNull(const string& text) { return text.length() > 0 ? copy(text.data()) : nullptr; }

void release(char*& text) {
  free(text);
  text = nullptr;
}

// A pointer array of count + 1 zeroed slots, or null for a count of 0 or less.
template <class T>
T** slots(int count) {
  return count > 0 ? zalloc<T*>(static_cast<size_t>(count) + 1) : nullptr;
}

// Releases each record of an array (its destructor, then its block) and the array.
template <class T>
void releaseAll(T**& array, int count, void (*destroy)(T*)) {
  if (array == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (array[i] == nullptr) continue;
    destroy(array[i]);
    free(array[i]);
    array[i] = nullptr;
  }
  free(array);
  array = nullptr;
}

void fillRusage(rusage64& out, const Rusage& in) {
  // The daemons keep the times in microseconds.
  out.ru_utime_sec = in.userTime / 1000000;
  out.ru_utime_usec = in.userTime % 1000000;
  out.ru_stime_sec = in.systemTime / 1000000;
  out.ru_stime_usec = in.systemTime % 1000000;
  out.ru_maxrss = in.maxRss;
}

// The step's machine list entry of the machine: by address, else by name (a decoded answer
// may hold its own copies of a machine in the node and in the step's list).
Status* stepStatusOf(Step* step, ZqMachine* machine) {
  Step::MachineList::cursor_t link = nullptr;
  if (step->machines.find(*machine, link)) return link->elem->attribute;
  link = nullptr;
  while (auto* a = step->machines.associations.next(link))
    if (a->object && strcmpx(a->object->name().data(), machine->name().data()) == 0)
      return a->attribute;
  return nullptr;
}

const char* const kJobLabel = "ZQQ_JOB* Create_ZQQ_JOB(Job*)";
const char* const kStepLabel = "ZQQ_STEP* Create_ZQQ_STEP(Step*, ZQQ_JOB*)";

void limitPair(ZqLimit* l, int64_t& hard, int64_t& soft) {
  hard = l ? l->hard : -1;
  soft = l ? l->soft : -1;
  AdjustSoftLimit64(hard, soft);
}

ZQQ_LIMITS* Create_ZQQ_LIMITS(StepVars* vars) {
  if (vars == nullptr) return nullptr;
  auto* r = zalloc<ZQQ_LIMITS>();
  limitPair(vars->limit(ZqLimit::LIMIT_CPU), r->cpu_hard, r->cpu_soft);
  limitPair(vars->limit(ZqLimit::LIMIT_DATA), r->data_hard, r->data_soft);
  limitPair(vars->limit(ZqLimit::LIMIT_CORE), r->core_hard, r->core_soft);
  limitPair(vars->limit(ZqLimit::LIMIT_FSIZE), r->file_hard, r->file_soft);
  limitPair(vars->limit(ZqLimit::LIMIT_RSS), r->rss_hard, r->rss_soft);
  limitPair(vars->limit(ZqLimit::LIMIT_STACK), r->stack_hard, r->stack_soft);
  limitPair(&vars->stepLimit(0), r->step_cpu_hard, r->step_cpu_soft);
  limitPair(&vars->stepLimit(1), r->wall_clock_hard, r->wall_clock_soft);
  int64_t h = 0, s = 0;
  limitPair(&vars->stepLimit(2), h, s);
  r->ckpt_time_hard = static_cast<int32_t>(h);
  r->ckpt_time_soft = static_cast<int32_t>(s);
  AdjustSoftLimit32(r->ckpt_time_hard, r->ckpt_time_soft);
  limitPair(vars->limit(ZqLimit::LIMIT_AS), r->as_hard, r->as_soft);
  limitPair(vars->limit(ZqLimit::LIMIT_NPROC), r->nproc_hard, r->nproc_soft);
  limitPair(vars->limit(ZqLimit::LIMIT_MEMLOCK), r->memlock_hard, r->memlock_soft);
  limitPair(vars->limit(ZqLimit::LIMIT_LOCKS), r->locks_hard, r->locks_soft);
  limitPair(vars->limit(ZqLimit::LIMIT_NOFILE), r->nofile_hard, r->nofile_soft);
  return r;
}

// The Drovane job id as a number; -1 when the text is none.
int32_t drovaneJobId(const string& text) {
  const char* p = text.data();
  if (p == nullptr || *p == '\0') return -1;
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(p, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return -1;
  return static_cast<int32_t>(v);
}

uint32_t flagWord(Step* step) {
  StepVars& v = step->stepVars();
  uint32_t f = 0;
  if (step->flags & Step::USER_HOLD) f |= ZQQ_USER_HOLD;
  if (step->flags & (Step::MOVING | Step::SYSTEM_HOLD | 0x8000)) f |= ZQQ_SYSTEM_HOLD;
  if (step->job && step->job->interactive == 1) f |= ZQQ_INTERACTIVE;
  if (v.nodeUsage == 3) f |= ZQQ_NOT_SHARED;
  if (step->ckptInProgress) f |= ZQQ_CHECKPOINTING;
  if (v.nodeUsage == 4) f |= ZQQ_SLICE_NOT_SHARED;
  if (step->flags & Step::MOVING) f |= ZQQ_MOVE_HOLD;
  if (step->flags & Step::FAVORED) f |= ZQQ_FAVORED;
  if (v.flags & StepVars::DSTG_IN) f |= ZQQ_DSTG_IN;
  if ((v.flags & StepVars::DSTG_OUT) && !(v.flags & StepVars::DSTG_IN)) f |= ZQQ_DSTG_OUT;
  return f;
}

}  // namespace

ZQQ_JOB* Create_ZQQ_JOB(Job* job) {
  auto* r = zalloc<ZQQ_JOB>();
  r->job = job;
  job->get_ref(kJobLabel);
  r->version = 10;
  r->job_number = job->number;
  r->job_name = copy(job_name_of(job));
  r->schedd_host = copy(job->scheddHost);
  r->submit_host = copy(job->submitHost);
  r->job_queue_key = job->jobQueueKey;
  r->queue_date = job->queueDate;
  if (ClusterInfo* c = job->clusterInfo()) {
    r->scheduling_cluster = copy(c->schedulingCluster);
    r->submitting_cluster = copy(c->submittingCluster);
    r->sending_cluster = copy(c->sendingCluster);
    r->requested_cluster = copy(c->targetCluster());
    auto join = [](Vector<string>& list) {
      std::string text;
      for (int i = 0; i < list.size(); ++i) {
        if (i > 0) text += " ";
        text += list[i].data();
      }
      // The joined lists stay within the limit the long listing prints.
      if (text.size() > 2048) text.resize(2048);
      return copy(text.c_str());
    };
    r->schedd_history = join(c->scheddHistory);
    r->outbound_schedds = join(c->outboundHosts);
    r->submitting_user = copy(c->submittingUser);
  }
  Credential& cred = job->credential();
  if (cred.userName.length() > 0 || cred.uid >= 0) {
    r->owner = copy(cred.userName);
    r->unix_group = copy(cred.groupName);
  }
  r->step_count = job->stepCount();
  r->steps = slots<ZQQ_STEP>(r->step_count);
  UiLink<Step>* link = nullptr;
  for (int i = 0; i < r->step_count; ++i) {
    Step* s = i == 0 ? job->getFirstJobStep(link) : job->getNextJobStep(link);
    r->steps[i] = Create_ZQQ_STEP(s, r);
    if (r->steps[i] == nullptr && Cmd_Debug)
      dprintfx(3, "Warning: Cannot process step number %d of Job %s\n", i, r->job_name);
    Update_ZQQ_STEP(r->steps[i]);
  }
  return r;
}

ZQQ_STEP* Create_ZQQ_STEP(Step* step, ZQQ_JOB* job_record) {
  if (step == nullptr) return nullptr;
  auto* r = zalloc<ZQQ_STEP>();
  r->step = step;
  step->get_ref(kStepLabel);
  StepVars& v = step->stepVars();

  r->job_number = job_record ? job_record->job_number : 0;
  r->step_number = step->number;
  // The id's host is that of the job id ("host.job"), whatever the job is called.
  std::string id = job_record && job_record->job ? job_record->job->name.data() : "";
  const size_t dot = id.rfind('.');
  r->id_host = copy((dot == std::string::npos ? id : id.substr(0, dot)).c_str());
  r->step_name = copy(step->name);
  r->job_type = step->jobType;

  r->dispatch_time = step->dispatchTime;
  r->completion_date = step->completionDate;
  r->completion_code = step->completionCode;
  r->state = step->state;
  r->user_priority = v.userPriority;
  r->system_priority = step->sysPrio;
  r->user_hold_time = step->userHoldTotal;
  if (step->flags & Step::USER_HOLD) r->user_hold_time += time(nullptr) - step->userHoldTime;
  r->class_sysprio = step->classPrio;
  r->group_sysprio = step->groupPrio;
  r->user_sysprio = step->userStanzaPrio;
  r->q_sysprio = step->queueSysPrio;
  r->previous_q_sysprio = step->prevQueueSysPrio;

  r->machine_count = step->machines.associations.count;
  r->machines = slots<ZQQ_MACH>(r->machine_count);
  Step::MachineList::cursor_t link = nullptr;
  for (int i = 0; i < r->machine_count; ++i) {
    ZqMachine* m = nullptr;
    if (i == 0) {
      m = step->getFirstMachine(link);
    } else if (auto* a = step->machines.associations.next(link)) {
      m = a->object;
    }
    r->machines[i] = Create_ZQQ_MACH(m, nullptr, nullptr);
  }

  r->dependency = copy(step->dependency);
  r->data_stage_dependency = copy(v.rare.view().dstgDependency);
  r->task_geometry = copy(step->taskGeometry);
  r->usage = Create_ZQQ_USAGE(step);
  r->bulk_transfer = v.bulkxfer ? 1 : 0;

  r->adapter_req_count = step->adapterReqCount();
  r->adapter_reqs = slots<ZQQ_ADAPTER_REQ>(r->adapter_req_count);
  UiLink<AdapterReq>* req = nullptr;
  for (int i = 0; i < r->adapter_req_count; ++i)
    r->adapter_reqs[i] = Create_ZQQ_ADAPTER_REQ(step->nextAdapterReq(req));

  r->ckpt_start_time = step->ckptTime;
  r->good_ckpt_time = step->goodCkptTime;
  r->ckpt_elapse_time = step->ckptElapseTime;
  r->fail_ckpt_time = step->failCkptTime;
  r->ckpt_accum_time = step->ckptAccumTime;
  r->reservation_id = copyOrNull(step->reservationId);
  r->requested_reservation_id = copyOrNull(step->requestedReservationId);
  r->preemptable = step->preemptable;
  r->preempt_wait_count = step->preemptWaitList.size();
  r->rset = copy(v.rare.view().rset);
  r->mcm_affinity = copy(v.rare.view().mcmAffinity);
  r->task_affinity = copy(step->coreRequest().to_string());
  r->cpus_per_core = step->cpusPerCore;
  r->parallel_threads = step->parallelThreads;

  r->account = copy(v.account);
  if (v.blocking == 0)
    r->blocking = copy("UNSPECIFIED");
  else if (v.blocking == 1)
    r->blocking = copy("UNLIMITED");
  else
    r->blocking = copy(std::to_string(v.blocking).c_str());
  r->limits = Create_ZQQ_LIMITS(&v);
  r->checkpoint = v.checkpoint;
  r->class_name = copy(v.className);
  r->comment = copy(v.comment);
  r->environment = copy(v.environment);
  r->err_file = copy(v.error);
  r->image_size = v.imageSize < 0 ? 0 : v.imageSize;
  r->large_page = v.largePage;
  r->drovane_job = (v.flags & StepVars::DROVANE) ? 1 : 0;
  r->drovane_job_id = drovaneJobId(step->drovaneJobId);
  r->iwd = copy(v.initialDir);
  r->shell = copy(v.shell);
  r->group_name = copy(v.group);
  r->in_file = copy(v.input);
  r->out_file = copy(v.output);
  r->notification = v.notification;
  r->notify_user = copy(v.notifyUser);
  r->restart = (v.flags & StepVars::RESTARTABLE) ? 1 : 0;
  // The time the step is held back until: its requested start.
  r->hold_until = v.startDate > 0 ? v.startDate : v.holdUntil;
  r->restart_same_nodes = (v.flags & StepVars::RESTART_ON_SAME_NODES) ? 1 : 0;
  r->restart_from_ckpt = (v.flags & 0x2) ? 1 : 0;
  std::string dir = v.ckptDir.data();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  r->ckpt_dir = copy(dir.c_str());
  r->ckpt_file = copy(v.rare.view().ckptFile);
  r->ckpt_execute_dir = copy(v.rare.view().stagingDir);
  r->mpich = (v.flags & StepVars::MPICH) ? 1 : 0;
  if (r->drovane_job) r->vip_address = copy(step->network.view().masterAddress);
  r->cluster_option = copy((v.flags & StepVars::SCALE_ACROSS) ? "scale_across" : "");
  r->hic_fanout = step->hicFanout;
  r->pmpt_history = copy(step->preemptHistory);

  r->user_space_windows = 0;
  r->node_count = step->nodeCount();
  r->nodes = slots<ZQQ_NODE>(r->node_count);
  UiLink<Node>* nlink = nullptr;
  for (int i = 0; i < r->node_count; ++i) {
    Node* n = i == 0 ? step->getFirstNode(nlink) : step->getNextNode(nlink);
    r->nodes[i] = Create_ZQQ_NODE(n, step);
  }

  r->flags = flagWord(step);
  r->job_record = job_record;
  r->coschedule = (v.flags & StepVars::COSCHEDULED) ? 1 : 0;
  r->smt_required = v.smt;
  r->preempt_text = copy(step->preemptOrigin);
  r->recurring = copy(step->recurring == 1 ? "True" : "False");
  if (step->reservationBinding & Step::BIND_SOFT) r->reservation_binding = copy("(soft)");
  return r;
}

void Update_ZQQ_STEP(ZQQ_STEP* step) {
  if (step == nullptr) return;
  int windows = 0;
  for (int n = 0; n < step->node_count && step->nodes; ++n) {
    ZQQ_NODE* node = step->nodes[n];
    if (node == nullptr || node->tasks == nullptr) continue;
    for (int t = 0; t < node->task_count; ++t) {
      ZQQ_TASK* task = node->tasks[t];
      if (task == nullptr || task->instances == nullptr) continue;
      for (int i = 0; i < task->instance_count; ++i) {
        ZQQ_TASK_INST* inst = task->instances[i];
        if (inst == nullptr || inst->adapters == nullptr) continue;
        for (int a = 0; a < inst->adapter_count; ++a)
          if (inst->adapters[a] && inst->adapters[a]->window >= 0) ++windows;
      }
    }
  }
  step->user_space_windows = windows;
}

ZQQ_USAGE* Create_ZQQ_USAGE(Step* step) {
  if (step == nullptr || step->machines.associations.count == 0) return nullptr;
  Step::MachineList::cursor_t link = nullptr;
  ZqMachine* first = step->getFirstMachine(link);
  if (first == nullptr) return nullptr;
  auto* r = zalloc<ZQQ_USAGE>();
  r->running_host = copy(first->name());
  r->machine_speed = first->machine_speed;
  fillRusage(r->starter_rusage, step->dispatchPart.view().usageTotal.starterUsage());
  fillRusage(r->step_rusage, step->dispatchPart.view().usageTotal.stepUsage());
  return r;
}

void Free_ZQQ_USAGE(ZQQ_USAGE* usage) {
  if (usage) release(usage->running_host);
}

void Free_ZQQ_STEP(ZQQ_STEP* s) {
  if (s == nullptr) return;
  for (char** text : {&s->id_host, &s->step_name, &s->dependency, &s->data_stage_dependency,
                      &s->task_geometry, &s->account, &s->blocking, &s->class_name, &s->comment,
                      &s->environment, &s->err_file, &s->iwd, &s->shell, &s->group_name,
                      &s->in_file, &s->out_file, &s->notify_user, &s->ckpt_dir, &s->ckpt_file,
                      &s->ckpt_execute_dir, &s->reservation_id, &s->requested_reservation_id,
                      &s->rset, &s->mcm_affinity, &s->task_affinity, &s->preempt_text,
                      &s->vip_address, &s->recurring, &s->reservation_binding,
                      &s->cluster_option, &s->pmpt_history})
    release(*text);
  if (s->usage) {
    Free_ZQQ_USAGE(s->usage);
    free(s->usage);
    s->usage = nullptr;
  }
  releaseAll(s->machines, s->machine_count, Free_ZQQ_MACH);
  releaseAll(s->adapter_reqs, s->adapter_req_count, Free_ZQQ_ADAPTER_REQ);
  free(s->limits);
  s->limits = nullptr;
  releaseAll(s->nodes, s->node_count, Free_ZQQ_NODE);
  if (s->step) s->step->rel_ref("void Free_ZQQ_STEP(ZQQ_STEP*)");
  s->step = nullptr;
}

void Free_ZQQ_JOB(ZQQ_JOB* j) {
  if (j == nullptr) return;
  for (char** text : {&j->job_name, &j->schedd_host, &j->submit_host, &j->owner, &j->unix_group,
                      &j->dce_principal, &j->scheduling_cluster, &j->submitting_cluster,
                      &j->sending_cluster, &j->requested_cluster, &j->schedd_history,
                      &j->outbound_schedds, &j->submitting_user})
    release(*text);
  releaseAll(j->steps, j->step_count, Free_ZQQ_STEP);
  if (j->job) j->job->rel_ref("void Free_ZQQ_JOB(ZQQ_JOB*)");
  j->job = nullptr;
}

// ---- nodes, tasks, instances, machines, adapters, cpus ----

ZQQ_NODE* Create_ZQQ_NODE(Node* node, Step* step) {
  if (node == nullptr) return nullptr;
  auto* r = zalloc<ZQQ_NODE>();
  r->name = copy(std::to_string(node->index).c_str());
  r->node_min = node->minInstances;
  r->node_max = node->maxInstances;
  r->requirements = copy(node->requirements);
  r->preferences = copy(node->preferences);
  r->machine_count = node->machines.associations.count;
  r->machines = slots<ZQQ_MACH>(r->machine_count);
  Node::MachineList::cursor_t link = nullptr;
  for (int i = 0; i < r->machine_count; ++i) {
    auto* a = node->machines.associations.next(link);
    r->machines[i] = a ? Create_ZQQ_MACH(a->object, step, node) : nullptr;
  }
  r->task_count = node->tasks.list.count;
  r->tasks = slots<ZQQ_TASK>(r->task_count);
  UiLink<Task>* t = nullptr;
  for (int i = 0; i < r->task_count; ++i) r->tasks[i] = Create_ZQQ_TASK(node->tasks.list.next(t));
  return r;
}

ZQQ_TASK* Create_ZQQ_TASK(Task* task) {
  if (task == nullptr) return nullptr;
  auto* r = zalloc<ZQQ_TASK>();
  r->task_type = task->type;
  r->executable = copy(task->program.view().executable);
  r->exec_args = copy(task->program.view().arguments);
  r->instance_count = task->instances.list.count;
  r->instances = slots<ZQQ_TASK_INST>(r->instance_count);
  UiLink<TaskInstance>* link = nullptr;
  for (int i = 0; i < r->instance_count; ++i)
    r->instances[i] = Create_ZQQ_TASK_INST(task->instances.list.next(link));
  return r;
}

ZQQ_TASK_INST* Create_ZQQ_TASK_INST(TaskInstance* instance) {
  if (instance == nullptr) return nullptr;
  auto* r = zalloc<ZQQ_TASK_INST>();
  r->task_id = instance->taskId;
  // An instance names its machine; the record is built from the name alone.
  if (instance->machineName.length() > 0) {
    r->machine = zalloc<ZQQ_MACH>();
    r->machine->name = copy(instance->machineName);
  }
  // The instance's adapter usages live with its node's machine usage: none here.
  r->adapter_count = 0;
  r->adapters = zalloc<ZQQ_ADAPTER*>(1);
  r->cpu_count = 1;
  r->cpus = zalloc<ZQQ_TASK_CPU*>(2);
  r->cpus[0] = Create_ZQQ_TASK_CPU(instance->cpuUsage.data());
  return r;
}

ZQQ_MACH* Create_ZQQ_MACH(ZqMachine* machine, Step* step, Node* node) {
  if (machine == nullptr) return nullptr;
  auto* r = zalloc<ZQQ_MACH>();
  r->name = copy(machine->name());
  if (step) {
    Status* st = stepStatusOf(step, machine);
    r->status = copy(st ? st->stateName() : "IDLE");
  }
  if (node) {
    Node::MachineList::cursor_t link = nullptr;
    NodeMachineUsage* u = node->machines.find(*machine, link) ? link->elem->attribute : nullptr;
    if (u) {
      r->adapter_count = u->adapterUsages.list.count;
      r->adapters = slots<ZQQ_ADAPTER>(r->adapter_count);
      UiLink<ZqAdapterUsage>* a = nullptr;
      for (int i = 0; i < r->adapter_count; ++i) {
        ZqAdapterUsage* use = u->adapterUsages.list.next(a);
        ZqAdapter* adapter = use ? machine->get_adapter(use->adapterName.data()) : nullptr;
        r->adapters[i] = Create_ZQQ_ADAPTER(adapter, use);
      }
      if (u->cpu_usage) {
        r->cpu_count = 1;
        r->cpus = slots<ZQQ_TASK_CPU>(1);
        r->cpus[0] = Create_ZQQ_TASK_CPU(u->cpu_usage->text().data());
      }
      if (step && (step->stepVars().flags & StepVars::DROVANE)) r->vip_address = copy(u->address);
    }
  }
  return r;
}

ZQQ_ADAPTER* Create_ZQQ_ADAPTER(ZqAdapter* adapter, ZqAdapterUsage* usage) {
  // A node's machine in an answer need not carry its adapters: the step's usage alone still
  // tells what the step holds there.
  if (adapter == nullptr && usage == nullptr) return nullptr;
  auto* r = zalloc<ZQQ_ADAPTER>();
  r->adapter = adapter;
  r->usage = usage;
  r->window = usage ? usage->window : -1;
  return r;
}

ZQQ_ADAPTER_REQ* Create_ZQQ_ADAPTER_REQ(AdapterReq* requirement) {
  if (requirement == nullptr) return nullptr;
  auto* r = zalloc<ZQQ_ADAPTER_REQ>();
  r->adapter_req = requirement;
  return r;
}

ZQQ_TASK_CPU* Create_ZQQ_TASK_CPU(const char* cpu_text) {
  if (cpu_text == nullptr) return nullptr;
  auto* r = zalloc<ZQQ_TASK_CPU>();
  r->text = copy(cpu_text);
  return r;
}

void Free_ZQQ_NODE(ZQQ_NODE* n) {
  if (n == nullptr) return;
  release(n->name);
  release(n->requirements);
  release(n->preferences);
  releaseAll(n->machines, n->machine_count, Free_ZQQ_MACH);
  releaseAll(n->tasks, n->task_count, Free_ZQQ_TASK);
}

void Free_ZQQ_TASK(ZQQ_TASK* t) {
  if (t == nullptr) return;
  release(t->executable);
  release(t->exec_args);
  releaseAll(t->instances, t->instance_count, Free_ZQQ_TASK_INST);
}

void Free_ZQQ_TASK_INST(ZQQ_TASK_INST* i) {
  if (i == nullptr) return;
  if (i->machine) {
    Free_ZQQ_MACH(i->machine);
    free(i->machine);
    i->machine = nullptr;
  }
  releaseAll(i->adapters, i->adapter_count, Free_ZQQ_ADAPTER);
  releaseAll(i->cpus, i->cpu_count, Free_ZQQ_TASK_CPU);
}

void Free_ZQQ_MACH(ZQQ_MACH* m) {
  if (m == nullptr) return;
  release(m->name);
  release(m->vip_address);
  release(m->status);
  releaseAll(m->adapters, m->adapter_count, Free_ZQQ_ADAPTER);
  releaseAll(m->cpus, m->cpu_count, Free_ZQQ_TASK_CPU);
}

void Free_ZQQ_ADAPTER(ZQQ_ADAPTER*) {}
void Free_ZQQ_ADAPTER_REQ(ZQQ_ADAPTER_REQ*) {}

void Free_ZQQ_TASK_CPU(ZQQ_TASK_CPU* c) {
  if (c) release(c->text);
}
