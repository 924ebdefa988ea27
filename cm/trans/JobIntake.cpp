#include "cm/trans/JobIntake.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cm/model/ClassRec.h"
#include "cm/model/Compare.h"
#include "cm/trans/MultiCluster.h"
#include "cm/model/NewStepCheck.h"
#include "cm/scale/Distribution.h"
#include "cm/scale/StepArrival.h"
#include "cm/sched/Scheduler.h"
#include "cm/queues/StepQueues.h"
#include "cm/daemon/cm.h"
// cmStep before cmJob: the job's step accessors return the negotiator's steps.
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmStep.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmModel.h"
#include "lib/model/Reservation.h"
#include "lib/object/Element.h"
#include "lib/thread/Thread.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"

namespace {

// The most jobs one sequence may bring. Each job is charged against the stream's decode limit
// on its own (a job queue daemon sends its whole queue in one record), so the count is
// bounded here.
constexpr int kMaxJobsPerSequence = 100000;

cmStep* firstStep(cmJob* job) {
  UiLink<Step>* link = nullptr;
  return dynamic_cast<cmStep*>(job->getFirstJobStep(link));
}

const char* machineName(Machine* m) { return m ? m->name().data() : "an unknown machine"; }

// Binds every step of a recurring job to the current occurrence of its reservation; the
// occurrence number (-1 when the reservation is unknown).
int bindOccurrence(cm* daemon, cmJob* job) {
  static const char* const fn = "receive_steps";
  cmStep* first = firstStep(job);
  if (first == nullptr) return -1;
  int occurrence = -1;
  string bound;
  string wanted = first->reservationId;
  BTreeManager<cmReservation, string>::PathList path(0, 5);
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_reservation_path.lock\n", fn);
  Reservation* r = daemon->global_reservation_path.find(path, &wanted);
  dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_reservation_path.lock\n",
           fn);
  if (r != nullptr) {
    r->readLock(fn);
    const Reservation* current = r->getFirstOccurrence() ? r->getFirstOccurrence() : r;
    occurrence = current->occurrenceId;
    bound = current->id;
    if (r->isRecurring()) {
      occurrence += 1;
      bound = r->id + "." + string(occurrence);
    }
    r->unlock(fn);
    r->rel_ref(fn);
  } else {
    dprintfx(D_FULLDEBUG, "receive_steps: Can not find Reservation: %s for job %s \n",
             wanted.data(), job->name.data());
  }
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
    s->reservationId = bound;
  return occurrence;
}

// Only a daemon's user on the sending machine itself speaks for its job queue daemon.
bool provenDaemon(const ProvenIdentity& id, Machine* peer) {
  return id.machine == peer && is_daemon_sender(id);
}

// The steps of a job whose last occurrence ended, Terminated ("Update Queues" held).
void terminateSteps(cm* daemon, cmJob* job) {
  static const char* const fn = "void cm::process_received_steps(SimpleVector<cmJob*>*)";
  cmModel& model = cmModel::the();
  dprintfx(D_FULLDEBUG, "Terminating job %s\n", job->name.data());
  std::vector<string> ids;
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
    ids.push_back(s->id());
  if (ids.empty())
    dprintfx(D_ALWAYS, "Job %s was not terminated because no steps could be found.\n",
             job->name.data());
  for (string& id : ids) {
    cmStep* step = model.global_steppath.find(&id);
    if (step == nullptr) {
      dprintfx(D_ALWAYS,
               "Step %s was not terminated because it was not found in steppath queue.\n",
               id.data());
      continue;
    }
    Step::writeLock(step, fn, __LINE__);
    daemon->dequeue_step(step);
    step->changeState(Step::TERMINATED, cmModel::now());
    daemon->enqueue_step(step);
    Step::unlock(step, fn, __LINE__);
    step->rel_ref(fn);
  }
}

// Under the backfill scheduler the steps of a fast-path class are decided on the fast path:
// each is marked, and the negotiator thread learns that one arrived (a cycle starts at once; a
// running cycle takes them in between two of its steps). A job with a data-staging step, and a
// scale-across step, stay off it.
void markFastpath(cm* daemon, cmJob* job) {
  static const char* const fn = "int cm::receive_steps(ZqStream&, SimpleVector<cmJob*>*, int, Machine*)";
  const unsigned staging = StepVars::DSTG_APPLICATION | StepVars::DSTG_IN | StepVars::DSTG_OUT;
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
    if (s->stepVars().flags & staging) return;
  cmModel& model = cmModel::the();
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
    auto* step = dynamic_cast<cmStep*>(s);
    if (step == nullptr || (s->stepVars().flags & StepVars::SCALE_ACROSS)) continue;
    lock_write(model.classpath.lock(), fn, "classpath");
    ClassRec* cls = model.do_get_class(s->stepVars().className.data());
    const bool fast = cls && cls->fastpath;
    lock_release(model.classpath.lock(), fn, "classpath");
    // A class without a record is refused with the step when it is filed.
    if (!fast) continue;
    dprintfx(D_ALWAYS, "Step %s belongs to fastpath class %s.\n", s->id().data(), cls->name);
    step->fastpath = 1;
    daemon->fastpath_arrived.store(1);
  }
}

// The first of the steps (sorted by id) whose id the step path holds already or the job
// repeats, or null.
const cmStep* takenStep(const std::vector<cmStep*>& steps) {
  static const char* const fn = "void cm::process_received_steps(SimpleVector<cmJob*>*)";
  for (size_t i = 0; i < steps.size(); ++i) {
    cmStep* s = steps[i];
    if (i > 0 && step_compare(steps[i - 1], s) == 0) return s;
    string key = s->id();
    if (cmStep* known = cmModel::the().global_steppath.find(&key)) {
      known->rel_ref(fn);
      return s;
    }
  }
  return nullptr;
}

// A distributed copy's maps go to its job queue daemon in the main cluster, which brings them
// back with the job after a reset of this negotiator and keeps the cluster on the step through
// its own restarts; sent only when both could be built. Not to the inbound daemon of this
// cluster that announced the copy: that one keeps nothing of it.
void sendJobMaps(cmJob* job) {
  static const char* const fn = "void sendJobMaps(cmJob*)";
  UiLink<Step>* link = nullptr;
  Step* first = job->getFirstJobStep(link);
  if (first == nullptr || !(first->stepVars().flags & StepVars::DISTRIBUTING_COPY) || scaleAcrossClusterRole() != 1)
    return;
  datum* job_map = job->prepareMap(cmJob::JOB_MAP);
  datum* cred_map = job->prepareMap(job->credential().flags & cmJob::CREDENTIAL_MAP_FLAG
                                        ? cmJob::CREDENTIAL_MAP_FLAGGED
                                        : cmJob::CREDENTIAL_MAP);
  // The transaction owns the maps: let go unsent, it frees them.
  auto* tx = new SendJobMapOutboundTransaction(job->name, localClusterName(), job_map, cred_map);
  // The daemon the copy's steps answer to (their start's machines go there too).
  auto* host = dynamic_cast<cmMachine*>(Machine::get_machine(job->scheddHost.data()));
  if (job_map == nullptr || cred_map == nullptr || host == nullptr) {
    tx->get_ref(fn);
    tx->rel_ref(fn);
    return;
  }
  toOwningDaemon(tx, host);
  cmModel::the().queue_to_schedd(host, tx);
}

}  // namespace

int cm::receive_steps(ZqStream& stream, SimpleVector<cmJob*>* jobs, int command, Machine* from) {
  static const char* const fn =
      "int cm::receive_steps(ZqStream&, SimpleVector<cmJob*>*, int, Machine*)";
  cmModel& model = cmModel::the();
  stream.decode();
  for (;;) {
    // The decode limit bounds one job, not the queue: a whole queue comes in one record.
    stream.chargeAnew();
    Element* e = nullptr;
    if (!Element::route_decode(stream, e)) {
      dprintfx(D_ALWAYS, "Cannot receive Job from schedd\n");
      return 0;
    }
    if (e != nullptr && e->type() == KIND_Integer) {
      Element::free_elem(e);
      return 1;
    }
    auto* job = dynamic_cast<cmJob*>(e);
    if (job == nullptr) {
      dprintfx(D_ALWAYS,
               "Encountered unrecognized element type attempting to receive Job from schedd\n");
      Element::free_elem(e);
      return 0;
    }
    if (jobs->size() >= kMaxJobsPerSequence) {
      dprintfx(D_ALWAYS, "Job sequence from %s refused: it holds more than %d jobs.\n",
               machineName(from), kMaxJobsPerSequence);
      Element::free_elem(job);
      return 0;
    }
    cycle_requested = 1;
    // Looked up, not registered: a name the record makes up creates no machine. A local
    // cluster's copy of a scale-across job names its own job queue daemon in the main
    // cluster; the inbound daemon of this cluster that announces it is its sender here.
    cmStep* first = firstStep(job);
    const int copy = StepVars::SCALE_ACROSS | StepVars::DISTRIBUTING_COPY;
    const bool distributed = command == 7 && first != nullptr && (first->stepVars().flags & copy) == copy &&
                             cluster().isScaleAcrossLocal();
    Machine* host = distributed ? from : Machine::find_machine(job->scheddHost.data());
    if (host == nullptr) {
      dprintfx(D_ALWAYS,
               "Job %s discarded because get_machine returned NULL for the job's schedd host, "
               "%s.\n",
               job->name.data(), job->scheddHost.data());
      Element::free_elem(job);
      return 0;
    }
    if (host != from) {
      dprintfx(D_ALWAYS, "Job %s refused: its job queue daemon %s is not the sender %s.\n",
               job->name.data(), host->name().data(), machineName(from));
      Element::free_elem(job);
      continue;
    }
    if (command == 181 && !receiveJobMaps(stream, job)) {
      Element::free_elem(job);
      return 0;
    }
    jobs->insert(job);
    job->get_ref(fn);
    dprintfx(D_ENTRY, "@@@ JobNew jobid %s\n", job->name.data());
    if (dprintf_flag_is_set(D_FULLDEBUG | D_JOB)) {
      dprintfx(D_FULLDEBUG | D_JOB, "Received Job %s from schedd, step count is %d \n",
               job->name.data(), job->stepCount());
      UiLink<Step>* link = nullptr;
      for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
        if (s->flags != 0)
          dprintfx(D_FULLDEBUG | D_JOB, "Step %s has _flags of %x \n", s->id().data(), s->flags);
    }

    dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in cm::receive_steps\n");
    model.jobpath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for jobpath in cm::receive_steps\n");
    cmJob* known = model.jobpath.do_find(&job->name);
    if (known == nullptr) {
      dprintfx(D_ALWAYS, "Job %s is to be put in jobpath Btree\n", job->name.data());
      job->job_receive_flags &= ~cmJob::RECEIVED_AGAIN;
      model.jobpath.lock().v();
      sendJobMaps(job);
      if (scheduler != nullptr && scheduler->kind() == Scheduler::BACKFILL) markFastpath(this, job);
      continue;
    }
    const bool other_remote_copy =
        job->clusterInfo() != nullptr && job->queueDate != known->queueDate;
    model.jobpath.lock().v();
    if (other_remote_copy) {
      // Left without the duplicate mark: the processing refuses it while the known job stays.
      dprintfx(D_ALWAYS,
               "Duplicate job %s is a remote job that is not the same as the job currently on "
               "the queue. It will be discarded\n",
               job->name.data());
      model.queue_to_schedd(dynamic_cast<cmMachine*>(host),
                            new RemoveDuplicateRemoteJobOutboundTransaction(job->name));
      dprintfx(D_MUSTER,
               "Sending RemoveDuplicateRemoteJobOutboundTransaction for job %s to schedd on "
               "machine %s\n",
               job->name.data(), host->name().data());
    } else if (command != 171) {
      dprintfx(D_FULLDEBUG, "Job %s already in jobpath Btree\n", job->name.data());
      job->job_receive_flags |= cmJob::RECEIVED_AGAIN;
    }
    known->rel_ref(fn);
  }
}

void cm::process_received_steps(SimpleVector<cmJob*>* jobs) {
  static const char* const fn = "void cm::process_received_steps(SimpleVector<cmJob*>*)";
  cmModel& model = cmModel::the();
  for (int j = 0; j < jobs->size(); ++j) {
    cmJob* job = (*jobs)[j];
    if (job == nullptr) continue;
    cmStep* first = firstStep(job);

    // A local cluster's copy of a scale-across job belongs to no daemon of this cluster.
    const int copy = StepVars::SCALE_ACROSS | StepVars::DISTRIBUTING_COPY;
    if (first == nullptr || (first->stepVars().flags & copy) != copy) {
      auto* host = dynamic_cast<cmMachine*>(Machine::find_machine(job->scheddHost.data()));
      bool up = false;
      if (host != nullptr) {
        host->readLock(fn);
        up = host->hasFlag(cmMachine::SCHEDD_UP);
        host->unlock(fn);
      }
      if (!up) {
        dprintfx(D_ALWAYS, "%s: Schedd on %s has been marked down.  Job %s will be deleted.\n",
                 fn, job->scheddHost.data(), job->name.data());
        continue;
      }
      // A known job stays its own daemon's: another daemon's copy of the name reconciles,
      // replaces or terminates none of its steps.
      if (cmJob* known = model.jobpath.find(&job->name)) {
        Machine* owner = Machine::find_machine(known->scheddHost.data());
        known->rel_ref(fn);
        if (owner != host) {
          dprintfx(D_ALWAYS,
                   "Job %s from the job queue daemon on %s refused: the job is known as one of "
                   "the job queue daemon on %s.\n",
                   job->name.data(), job->scheddHost.data(),
                   owner ? owner->name().data() : "an unknown machine");
          continue;
        }
      }
    }

    std::vector<cmStep*> steps;
    UiLink<Step>* link = nullptr;
    for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
      if (auto* cs = dynamic_cast<cmStep*>(s)) steps.push_back(cs);
    std::sort(steps.begin(), steps.end(),
              [](cmStep* a, cmStep* b) { return step_compare(a, b) < 0; });
    UiList<string> ids;
    std::vector<string> id_texts;
    id_texts.reserve(steps.size());
    for (cmStep* s : steps) {
      s->get_ref(fn);
      id_texts.push_back(s->id());
    }
    for (string& id : id_texts) ids.insert_last(&id);

    // A recurring job whose earlier occurrence ended replaces it; one still active is a copy.
    if (cmJob* known = model.jobpath.find(&job->name)) {
      if (first != nullptr && first->recurring == 1) {
        if (model.isInactive(known)) {
          time_delay_queues.inactive_queue.dequeueJob(known);
          terminateSteps(this, known);
        } else {
          job->job_receive_flags |= cmJob::RECEIVED_AGAIN;
        }
      }
      known->rel_ref(fn);
    }

    if (job->job_receive_flags & cmJob::RECEIVED_AGAIN) {
      for (cmStep* s : steps) {
        string key = s->id();
        dprintfx(D_LOCKING,
                 " LOCK: Requested lock for global_steppath in cm::process_received_steps "
                 "(duplicate) \n");
        model.global_steppath.lock().p();
        dprintfx(D_LOCKING,
                 " LOCK: Acquired lock for global_steppath in cm::process_received_steps "
                 "(duplicate)\n");
        cmStep* ours = model.global_steppath.do_find(&key);
        model.global_steppath.lock().v();
        dprintfx(D_LOCKING,
                 " LOCK: Released lock for global_steppath in cm::process_received_steps "
                 "(duplicate) \n\n");
        if (ours == nullptr) continue;
        step_queues_->update_step_queue(ours, s);
        if (ours->isScaleAcross()) processDuplicateScaleAcrossStep(ours, s, scheduler);
        ours->rel_ref(fn);
      }
      dprintfx(D_ALWAYS,
               " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
               job->name.data());
    } else if (!model.jobpath.enqueue(job, &job->name)) {
      dprintfx(D_ALWAYS,
               "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate job "
               "ignored.\n",
               job->name.data());
      dprintfx(D_ALWAYS,
               "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
               job->name.data());
    } else if (const cmStep* taken = takenStep(steps)) {
      // The step ids come from the daemon: one already in use refuses the job.
      model.jobpath.dequeue(&job->name);
      dprintfx(D_ALWAYS, "Job %s refused: its step id %s is already in use.\n",
               job->name.data(), taken->id().data());
    } else {
      dprintfx(D_JOB, "Job %s added to jobpath.\n", job->name.data());
      for (cmStep* s : steps) {
        s->initialize();
        string key = s->id();
        model.global_steppath.enqueue(s, &key);
        dprintfx(D_JOB, "Step %s added to global_steppath.\n", key.data());
        s->recordJobKey();
        step_queues_->add_step_queue(s);
        cycle_requested = 1;
      }
      check_new_steps(&ids);
      for (cmStep* s : steps) processNewScaleAcrossStep(s);
    }

    ids.destroy();
    for (cmStep* s : steps) s->rel_ref(fn);
  }
}

void InboundScheddTransAction::receive_steps(bool recurring) {
  static const char* const fn = "virtual void InboundScheddTransAction::receive_steps(bool)";
  cm* daemon = cm::thecm;
  auto* m = dynamic_cast<cmMachine*>(peer());
  const char* what = recurring ? "RecurringJobArrived" : "JobNew";
  const ProvenIdentity& id = identity();
  if (daemon == nullptr || m == nullptr || !provenDaemon(id, peer())) {
    dprintfx(D_ALWAYS, "%s from %s (user %s) refused: the sender is not a job queue daemon.\n",
             what, id.host.length() ? id.host.data() : "an unknown host",
             id.user.length() ? id.user.data() : "unknown");
    status = 0;
    return;
  }
  // A sequence may bring a whole queue: grown by a few at a time it would be copied
  // thousands of times.
  jobs = Vector<cmJob*>(0, 4096);
  status = daemon->receive_steps(stream(), &jobs, recurring ? 171 : 7, m);
  if (status != 1) {
    for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(fn);
    jobs.clear();
    return;
  }

  m->readLock(fn);
  const bool up = m->hasFlag(cmMachine::SCHEDD_UP);
  m->unlock(fn);
  ZqStream& s = stream();
  s.encode();
  if (!up) {
    // Answered with a refusal, so that the daemon does not count the jobs as delivered.
    for (int i = 0; i < jobs.size(); ++i) {
      dprintfx(D_FULLDEBUG, "receive_steps:Deleting cm job %s because schedd is down\n",
               jobs[i]->name.data());
      jobs[i]->rel_ref(fn);
    }
    jobs.clear();
    int refused = JOB_INTAKE_REFUSED;
    status = s.route(refused) && s.endofrecord(1) ? 1 : 0;
    return;
  }

  if (recurring) {
    int occurrence = -1;
    for (int i = 0; i < jobs.size(); ++i) occurrence = bindOccurrence(daemon, jobs[i]);
    if (!s.route(occurrence)) dprintfx(D_FULLDEBUG, "receive_steps: Get error occurrence_id.\n");
  }
  // The list takes each job's reference over.
  for (int i = 0; i < jobs.size(); ++i) {
    lock_write(daemon->new_jobs_lock, fn, "new_jobs_list");
    daemon->new_jobs_list.insert(jobs[i]);
    lock_release(daemon->new_jobs_lock, fn, "new_jobs_list");
  }
  jobs.clear();

  if (daemon->scheduler != nullptr && daemon->scheduler->kind() == Scheduler::API) {
    static const char* const queues_fn = "InboundScheddTransAction::receive_steps";
    daemon->lockQueues(queues_fn);
    lock_write(daemon->new_jobs_lock, fn, "new_jobs_list");
    daemon->process_received_steps(&daemon->new_jobs_list);
    for (int i = 0; i < daemon->new_jobs_list.size(); ++i) daemon->new_jobs_list[i]->rel_ref(fn);
    daemon->new_jobs_list.clear();
    lock_release(daemon->new_jobs_lock, fn, "new_jobs_list");
    daemon->unlockQueues(queues_fn);
  }

  int ack = 1;
  status = s.route(ack) && s.endofrecord(1) ? 1 : 0;
}

void JobNewCommand::set_thread_control() { Thread::loseControl(); }

void JobNewCommand::do_command() {
  dprintfx(D_FULLDEBUG, "Got JobNewCmd command from %s\n", machineName(peer()));
  receive_steps(false);
}

void RecurringJobArrivedCommand::set_thread_control() { Thread::loseControl(); }

void RecurringJobArrivedCommand::do_command() {
  dprintfx(D_ENTRY, "@@@ RecurringJobArrived machine %s\n", machineName(peer()));
  dprintfx(D_FULLDEBUG, "Got RecurringJobArrivedInboundTransaction command from %s\n",
           machineName(peer()));
  receive_steps(true);
}
