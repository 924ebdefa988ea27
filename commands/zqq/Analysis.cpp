/*
 * Asks the central manager for jobs and steps and prints, for each step record it builds, an
 * explanation of why that step is not running. Process_ZQQDS_Query drives the work: it makes one
 * record per job, prints a banner per step and picks a diagnosis from the step's state. Idle and
 * Not Queued steps go to waitingDiagnosis, which combines NegotiatorFlagCheck with the scheduler's
 * stored messages, while other states get shorter texts. The results of the two checking functions
 * decide whether a fallback text is still due. scheduler_is_api is set before the query and read
 * during the diagnosis.
 */
#include "commands/zqq/Analysis.h"

#include <strings.h>

#include <cstdlib>
#include <ctime>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/LongListing.h"
#include "commands/zqq/StepStatus.h"
#include "commands/zqq/ValueFormatters.h"
#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Step.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/query/ZqQuery.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Format.h"

int scheduler_is_api = 0;

namespace {

// The reason bits of the queue: the central manager keeps the step out of its queue for them.
constexpr uint32_t kQueueReasons = 0x2000000u | 0x40000000u | 0x20u | 0x40u | 0x80u | 0x20000000u;
// The step lacks the consumable resources that ENFORCE_RESOURCE_SUBMISSION asks for.
constexpr uint32_t kConsumableHold = 0x8000u;

// Returning a string copies the text out of buf before it goes out of scope, so the result stays
// valid in the caller's print call.
std::string timeText(int64_t t) {
  char buf[NLS_TIME_BUF];
  return NLS_Time_r(buf, t);
}

const char* longState(ZQQ_STEP* s) {
  int active = 0, idle = 0;
  return GetStepStatus(s->state, static_cast<int>(s->flags), 1, &active, &idle, s->preempt_text);
}

void stateLine(ZQQ_STEP* s) {
  dprintfx(3, "Step state                       : %1$s\n", longState(s));
}

// Reads the flag word of the Step object, which is separate from s->flags in the record. A record
// without a Step counts as having no flags, so the mask tests fail for it.
uint32_t flagsOf(ZQQ_STEP* s) { return s->step ? static_cast<uint32_t>(s->step->flags) : 0; }

void noStatus() {
  dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

}  // namespace

void Print_ZQQDS_SimpleBanner(ZQQ_STEP* s) {
  if (s == nullptr) return;
  NewLine();
  dprintfx(0x83, 14, 579, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n",
           s->id_host ? s->id_host : "", s->job_number, s->step_number);
}

void ShowNonWaitingDiag(ZQQ_STEP* s) {
  if (s == nullptr) return;
  stateLine(s);
  dprintfx(0x83, 14, 178,
           "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made "
           "to determine why this job step has not been started.\n");
}

void ShowDeferredDiag(ZQQ_STEP* s) {
  if (s == nullptr) return;
  stateLine(s);
  // Zero means no hold time, and a time already past explains nothing, so both take the general
  // text. With the clock at 1000, a hold until 1500 is printed and one until 900 is not.
  if (s->hold_until > 0 && s->hold_until > static_cast<int64_t>(time(nullptr)))
    dprintfx(0x83, 14, 181, "The job is being held until %1$s\n", timeText(s->hold_until).c_str());
  else
    dprintfx(0x83, 14, 179,
             "The zqq command is unable to determine the reason why this job step is in this "
             "state.\n");
}

int NegotiatorFlagCheck(ZQQ_STEP* s) {
  if (s == nullptr) return -1;
  stateLine(s);
  Step* st = s->step;
  const uint32_t f = flagsOf(s);
  const bool waits = st && st->preemptWaitList.size() > 0;
  // The combined mask is 0x620000E0: a flag word of 0x60 passes, while 0x8000 alone does not and
  // is left to PrintConsResModifyHold. Without a Step both tests are false, so st is set in
  // everything below.
  if (!(f & kQueueReasons) && !waits) return 0;
  // The message is heap text owned by this function, so each way out below has to free it. A lone
  // newline stands for no message.
  char* reason = GetNegotiatorMessage(st);
  if (strcmpx(reason, "\n") != 0) {
    // The text holds user, group and class names: it is printed, never used as a format.
    dprintfx(3, "%s", reason);
    if ((f & 0x40000000u) && st && st->dependency.length() > 0)
      dprintfx(0x83, 14, 185, "The following dependency expression is associated with this job step: %1$s\n",
               st->dependency.data());
    StepVars* v = st ? &st->stepVars() : nullptr;
    if (v && (v->flags & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) && v->rare.view().dstgDependency.length() > 0)
      dprintfx(0x83, 14, 808,
               "The following data staging dependency expression is associated with this job "
               "step: %1$s\n",
               v->rare.view().dstgDependency.data());
    free(reason);
    return 1;
  }
  free(reason);
  // Reached only without a message text: a step that has one returns above and its list of steps
  // to be preempted is not printed.
  if (waits) {
    dprintfx(0x83, 14, 629,
             "This job step is scheduled to run but is waiting for the following job steps to be "
             "preempted:\n");
    for (int i = 0; i < st->preemptWaitList.size(); ++i)
      dprintfx(3, "\t%s\n", st->preemptWaitList[i].data());
  }
  return 1;
}

int PrintConsResModifyHold(ZQQ_STEP* s) {
  if (s == nullptr) return -1;
  if (!(flagsOf(s) & kConsumableHold)) return 0;
  dprintfx(0x83, 14, 177, "The status of job step is : %1$s\n", longState(s));
  NewLine();
  dprintfx(0x83, 14, 810,
           "The ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step does not have the "
           "required consumable resources defined in either the\nresources or node_resources job "
           "command file keywords.\n\nIssue the zqmodify -k command to define the required "
           "consumable resources for those keywords.\n");
  NewLine();
  return 1;
}

namespace {

void waitingDiagnosis(ZQQ_STEP* s, ZqCluster* local) {
  if (scheduler_is_api == 1) {
    NewLine();
    dprintfx(0x83, 14, 688,
             "The configuration keyword SCHEDULER_TYPE is set to API. zqq -s analysis may not be "
             "able to provide valid diagnostic information when an External Scheduler is used.\n");
    NewLine();
  }
  Step* st = s->step;
  // An empty text stands in for a missing Step, which makes the length test further down a null
  // check as well: messages that are not empty prove that st is set.
  const string messages = st ? st->getMessages() : string();
  // Called for its output as well as its result, so the state line and recorded reasons come
  // before the texts below. The result is kept so that "waiting to be scheduled" is not printed
  // after a reason was found.
  const int flagged = NegotiatorFlagCheck(s);
  if (s->cluster_option && strcasecmp(s->cluster_option, "scale_across") == 0 && local &&
      local->isScaleAcrossLocal() && st &&
      (st->stepVars().flags & StepVars::DISTRIBUTING_COPY)) {
    // The main cluster comes back with a reference that rel_ref gives up after the name is
    // printed. Whether or not it is found, the step gets no further diagnosis here.
    if (ZqMCluster* main = ZqCluster::getMainCluster()) {
      dprintfx(0x83, 14, 812,
               "This is a scale-across step: look on the main cluster %s for more information.\n",
               main->name.data());
      main->rel_ref(nullptr);
    }
    return;
  }
  if (messages.length() == 0) {
    // A reservation the step asked for is reported before one it is bound to, and either replaces
    // the plain waiting text, even when NegotiatorFlagCheck already printed something.
    if (s->requested_reservation_id) {
      dprintfx(3, "Requested reservation ID         : %s\n", s->requested_reservation_id);
      dprintfx(3,
               "The reservation does not exist or cannot be used by the step due to permission "
               "or resource type mismatch related to Grallix.\n");
    } else if (s->reservation_id) {
      dprintfx(3, "Reservation ID                   : %s\n", s->reservation_id);
      dprintfx(3, "The step can only start after the reservation becomes active.\n");
    } else if (flagged == 0) {
      dprintfx(0x83, 14, 821, "This step is waiting to be scheduled.\n");
    }
    return;
  }
  dprintfx(3, "Considered for scheduling at     : %s\n", timeText(st->consideredTime).c_str());
  if (st->hasTopDogData())
    dprintfx(3, "Top dog estimated start time     : %s\n", timeText(st->dispatchPart.view().topDogStartTime).c_str());
  dprintfx(3, "\n%s\n", messages.data());
}

}  // namespace

void Process_ZQQDS_Query(char** jobs, int job_count, char** steps, int step_count, int long_flag,
                         ZqCluster* local, const char* cm_host) {
  scheduler_is_api = local && local->scheduler_type == ZqCluster::SCHED_API ? 1 : 0;
  ZqQueryJobs* query = nullptr;
  // ZqError is thrown as a pointer, so the handler owns it and deletes it after the explanation.
  try {
    query = new ZqQueryJobs;
  } catch (ZqError* e) {
    e->explain(1);
    delete e;
    exit(1);
  }
  if (job_count > 0) query->setRequest(QueryParms::QUERY_JOBID, jobs, 0, 0);
  if (step_count > 0) query->setRequest(QueryParms::QUERY_STEPID, steps, 0, 0);
  // The short analysis names the fields it wants; with long_flag the query's field list is left as
  // it was built. wanted refers to the query's own list, so the inserts must come before firstJob.
  if (!long_flag) {
    static const int fields[] = {22013, 22001, 22009, 23003, 22010, 6001,  40006,
                                 23004, 40007, 40091, 40010, 40034, 40075, 40076,
                                 40078, 40107, 40108, 40109, 42073, 42045};
    Vector<int>& wanted = query->parms().fieldNumbers;
    for (int f : fields) wanted.insert(f);
  }
  int count = 0, rc = 0;
  Job* job = query->firstJob(QUERY_CM, cm_host, &count, &rc);
  if (job == nullptr || count == 0) {
    // Only a missing job with a negative code other than QUERY_NOTHING_FOUND is a failure and ends
    // with 1. An empty answer is a normal outcome and ends with 0.
    if (job == nullptr && rc < 0 && rc != QUERY_NOTHING_FOUND) {
      dprintfx(0x83, 15, 112,
               "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on "
               "host %3$s.\n",
               MyName, "Zorq_negotiator", cm_host ? cm_host : "");
      exit(1);
    }
    noStatus();
    exit(0);
  }
  for (int i = 0; i < count && job != nullptr; ++i, job = query->nextJob()) {
    ZQQ_JOB* record = Create_ZQQ_JOB(job);
    if (record == nullptr) continue;
    for (int n = 0; n < record->step_count; ++n) {
      ZQQ_STEP* s = record->steps[n];
      if (s == nullptr) break;
      const bool waiting = s->state == Step::IDLE || s->state == Step::DEFERRED ||
                           s->state == Step::NOT_QUEUED;
      if (long_flag) DisplayStepLong(4, s, 4, job);
      Print_ZQQDS_SimpleBanner(s);
      if (waiting && s->state == Step::DEFERRED) {
        ShowDeferredDiag(s);
      } else if (waiting) {
        waitingDiagnosis(s, local);
      } else if ((s->flags & ZQQ_SYSTEM_HOLD) && PrintConsResModifyHold(s) == 1) {
        // Explained.
      } else {
        ShowNonWaitingDiag(s);
      }
    }
    // Free_ZQQ_JOB is followed by free for the record itself, so the record has to come from
    // malloc rather than new.
    Free_ZQQ_JOB(record);
    free(record);
  }
  query->freeObjs();
  delete query;
}
