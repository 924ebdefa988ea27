#include "zorq_monitor/lists/ApiSources.h"

#include <cstdlib>
#include <cstring>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/JobName.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/ZqRunpolicy.h"
#include "lib/model/ClusterInfo.h"
#include "lib/query/ZqQuery.h"
#include "zqapi/log/ZqError.h"

namespace zqlists {

namespace {

// A null-ended array over the texts, valid while they live.
std::vector<char*> nameList(const std::vector<std::string>& names) {
  std::vector<char*> out;
  for (const std::string& n : names) out.push_back(const_cast<char*>(n.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string text(const string& s) { return s.data() ? std::string(s.data()) : std::string(); }

}  // namespace

int procFromStep(Job* job, Step* step, Proc& p) {
  const std::string id = text(step->id());
  const size_t last = id.rfind('.');
  if (last == std::string::npos || last == 0) return -1;
  const size_t prev = id.rfind('.', last - 1);
  if (prev == std::string::npos) return -1;
  p.version = 10;
  p.step_number = atoi(id.c_str() + last + 1);
  p.job_number = atoi(id.substr(prev + 1, last - prev - 1).c_str());
  p.schedd_host = id.substr(0, prev);
  p.job_name = text(job_name_of(job));
  p.step_name = text(step->name);
  Credential& cred = job->credential();
  p.owner_name = text(cred.userName);
  p.owner.unix_group = text(cred.groupName);
  p.q_date = job->queueDate;
  if (ClusterInfo* c = job->clusterInfo()) {
    p.submitting_cluster = text(c->submittingCluster);
    p.scheduling_cluster = text(c->schedulingCluster);
    p.sending_cluster = text(c->sendingCluster);
    p.requested_cluster = text(c->targetCluster());
    p.submitting_user = text(c->submittingUser);
  }
  StepVars& v = step->stepVars();
  p.status = step->state;
  p.number = step->ckptInProgress ? 1 : 0;
  p.user_priority = v.userPriority;
  p.class_name = text(v.className);
  if (stateHasRunMachine(p.status)) {
    Step::MachineList::cursor_t link = nullptr;
    if (ZqMachine* m = step->getFirstMachine(link)) {
      p.has_run_machine = true;
      p.run_machine = text(m->name());
    }
  }
  p.checkpointable = v.isCheckpointable() ? 1 : 0;
  p.ckpt_file = text(v.rare.view().ckptFile);
  p.limits.ckpt_time_hard_limit = static_cast<int32_t>(v.stepLimit(2).hard);
  p.limits.ckpt_time_soft_limit = static_cast<int32_t>(v.stepLimit(2).soft);
  p.reservation_id = text(step->reservationId);
  p.hold_until_date = v.startDate > 0 ? v.startDate : v.holdUntil;
  p.dispatch_date = step->dispatchTime;
  // The step started when it last entered a running state.
  p.step_start_date = (p.status == 3 || step->startCount > 0) ? step->stateChangeTime : 0;
  p.group = text(v.group);
  p.job_type_name = jobTypeName(step->jobType);
  p.window_count = -1;
  p.host_count = step->machines.associations.count;
  p.completion_date = step->completionDate;
  p.completion_code = step->completionCode;
  p.owner.account_no = text(v.account);
  p.step_image_size = v.imageSize < 0 ? 0 : v.imageSize;
  int f = 0;
  if (step->flags & Step::FAVORED) f |= PROC_FAVORED;
  if (step->flags & Step::SYSTEM_HOLD) f |= PROC_SYSTEM_HOLD;
  if (step->flags & Step::USER_HOLD) f |= PROC_USER_HOLD;
  p.step_flags = f;
  p.submit_host = text(job->submitHost);
  p.sysprio = step->sysPrio;
  return 0;
}

void statusLineFromMachine(ZqMachine* m, StatusLine& s) {
  s.name = text(m->name());
  s.cpus = m->cpus;
  s.schedd_state = scheddStateText(m->schedd_state);
  s.schedd_avail = s.schedd_state != "Down" ? 1 : 0;
  s.schedd_queued = m->schedd_total_jobs;
  s.schedd_running = m->schedd_running;
  s.startd_running = m->startd_running;
  s.startd_state = startdStateText(text(m->startd_state), m->startd_running);
  s.startd_avail = s.startd_state != "Down" ? 1 : 0;
  s.load_average = m->load_average;
  s.keyboard_idle = m->keyboard_idle;
  s.arch = text(m->architecture);
  s.opsys = text(m->opsys);
  const ZqRunpolicy* policy = m->runpolicy();
  s.max_tasks = policy ? policy->max_tasks_per_machine : -1;
  s.free_windows = -1;
  s.free_disk = m->disk;
  s.memory = m->real_memory;
  s.swap = m->swap_space;
  s.custom_metric = m->custom_metric;
}

int ApiJobSource::query(const JobQueryRequest& r, std::vector<Proc>& out, Messages& messages) {
  ZqQueryJobs* q = nullptr;
  try {
    q = new ZqQueryJobs;
  } catch (ZqError* e) {
    delete e;
    trace(messages, "zq_query(JOBS) did not return an object.\n");
    return QUERY_BAD_REQUEST;
  }
  int rc = 0;
  std::vector<char*> a, b;
  if (r.flags == QU_STEPIDS) {
    a = nameList(r.job_ids);
    b = nameList(r.step_ids);
    if (!r.job_ids.empty()) rc = q->setRequest(QueryParms::QUERY_JOBID, a.data(), 0, 0);
    if (rc == 0 && !r.step_ids.empty()) rc = q->setRequest(QueryParms::QUERY_STEPID, b.data(), 0, 0);
  } else if (r.flags == QU_USERS) {
    a = nameList(r.users);
    rc = q->setRequest(QueryParms::QUERY_USER, a.data(), 0, 0);
  } else if (r.flags == QU_HOSTS) {
    a = nameList(r.hosts);
    rc = q->setRequest(QueryParms::QUERY_HOST, a.data(), 0, 0);
  } else {
    rc = q->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
  }
  if (rc == -1) {
    trace(messages, format("zq_set_request error is %ld.\n", static_cast<long>(rc)));
    delete q;
    return QUERY_BAD_REQUEST;
  }
  int count = 0;
  rc = 0;
  const QueryDaemon daemon = r.daemon == DAEMON_SCHEDD ? QUERY_SCHEDD : QUERY_CM;
  Job* job = q->firstJob(daemon, r.host.empty() ? nullptr : r.host.c_str(), &count, &rc);
  if (job == nullptr && rc < 0) {
    q->freeObjs();
    delete q;
    return rc;
  }
  for (; job; job = q->nextJob()) {
    UiLink<Step>* link = nullptr;
    for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
      Proc p;
      if (procFromStep(job, s, p) != 0) {
        say(messages, 156, "2539-046 Error receiving job data.\n");
        trace(messages, "cmd_get_proc_from_obj: rc = -1 trying to get step id\n");
        break;
      }
      out.push_back(std::move(p));
    }
  }
  q->freeObjs();
  delete q;
  return out.empty() ? SOURCE_NOTHING_FOUND : SOURCE_OK;
}

MachineAnswer ApiMachineSource::query(const std::string& host, Messages& out) {
  MachineAnswer a;
  ZqQueryMachines* q = nullptr;
  try {
    q = new ZqQueryMachines;
  } catch (ZqError* e) {
    delete e;
    a.connected = false;
    return a;
  }
  if (q->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0) == -1) {
    trace(out, "zq_set_request error is -1.\n");
    a.rc = -1;
    delete q;
    return a;
  }
  int count = 0, rc = 0;
  ZqMachine* m = q->firstMachine(host.empty() ? nullptr : host.c_str(), &count, &rc);
  if (m == nullptr && rc == QUERY_NO_CONNECTION) {
    a.connected = false;
  } else if (m == nullptr && rc < 0) {
    a.rc = rc;
  }
  for (; m; m = q->nextMachine()) {
    StatusLine s;
    statusLineFromMachine(m, s);
    a.machines.push_back(std::move(s));
  }
  q->freeObjs();
  delete q;
  return a;
}

}  // namespace zqlists

namespace zqlists {

int machineClasses(const std::string& machine, const std::string& cm, bool drained,
                   std::vector<std::string>& out, Messages& messages) {
  ZqQueryMachines* q = nullptr;
  try {
    q = new ZqQueryMachines;
  } catch (ZqError* e) {
    delete e;
    trace(messages, "zq_query(MACHINES) did not return an object.\n");
    return QUERY_NO_CONNECTION;
  }
  const std::vector<std::string> one = {machine};
  std::vector<char*> names = nameList(one);
  int rc = q->setRequest(QueryParms::QUERY_HOST, names.data(), 0, 0);
  if (rc == -1) {
    trace(messages, format("zq_set_request error is %ld.\n", static_cast<long>(rc)));
    delete q;
    return rc;
  }
  int count = 0;
  rc = 0;
  ZqMachine* m = q->firstMachine(cm.empty() ? nullptr : cm.c_str(), &count, &rc);
  if (m == nullptr) {
    trace(messages, format("zq_get_objs error is %ld.\n", static_cast<long>(rc)));
    q->freeObjs();
    delete q;
    return rc < 0 ? rc : -1;
  }
  int result = 0;
  const ZqRunpolicy* policy = m->runpolicy();
  if (policy == nullptr) {
    trace(messages, format("ZqMachine object associated with %s does not contain ZqRunpolicy object.\n",
                           machine.c_str()));
    result = 4;
  } else if (policy->runclasses.empty()) {
    trace(messages, format("ZqRunpolicy object associated with %s does not contain any ZqRunclass object.\n",
                           machine.c_str()));
    result = 4;
  } else {
    for (const ZqRunclass& c : policy->runclasses)
      if (((c.flags & 2) != 0) == drained) out.push_back(text(c.name));
  }
  q->freeObjs();
  delete q;
  return result;
}

}  // namespace zqlists
