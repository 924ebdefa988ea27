/*
 * Turns one daemon answer, a chain of jobs, into a report in two passes. The first pass copies
 * each job to a plain record, counts its steps by state and either prints a step at once or, under
 * W_option, measures its columns. The second pass prints the tabular reports, whose headings have
 * to wait until the measuring is over. The counts go both to this answer's summary line and to
 * global totals, which RunScheddQueries reads after its last daemon.
 */
#include "commands/zqq/ReportDispatch.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/CustomFormats.h"
#include "commands/zqq/IdText.h"
#include "commands/zqq/LongListing.h"
#include "commands/zqq/Preemption.h"
#include "commands/zqq/QueryGlobals.h"
#include "commands/zqq/QueryRecords.h"
#include "commands/zqq/StandardListing.h"
#include "commands/zqq/StepStatus.h"
#include "commands/zqq/ValueFormatters.h"
#include "lib/model/Job.h"
#include "lib/query/ZqQuery.h"
#include "zqapi/log/Debug.h"

void DisplayJobInfo(ZqQueryJobs* query, Job* job, int count, int* codes, int ncodes,
                    int report_mode, int query_options) {
  int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
  // At least one slot is asked for, because calloc may return null for a size of zero and that
  // would be taken for lack of memory.
  auto** jobs = static_cast<ZQQ_JOB**>(calloc(count > 0 ? static_cast<size_t>(count) : 1,
                                              sizeof(ZQQ_JOB*)));
  if (jobs == nullptr) OutOfMemory();

  // The loop ends at count or at the end of the chain, whichever comes first, so slots past a
  // short chain stay null and the later loops skip them.
  for (int i = 0; i < count && job != nullptr; ++i, job = query->nextJob()) {
    if (report_mode == 64) {
      // The job command files are counted per job.
      TotalJobSteps_zqqx += 1;
      DisplayUsersJCF(job);
      continue;
    }
    ZQQ_JOB* record = jobs[i] = Create_ZQQ_JOB(job);
    if (record == nullptr) continue;
    for (int s = 0; s < record->step_count; ++s) {
      ZQQ_STEP* step = record->steps[s];
      if (step == nullptr) continue;
      if (first_trip == 1) {
        // The passwd check runs once, at the first step seen. The second pass sets first_trip to 1
        // again and uses it for its headings.
        first_trip = 0;
        if (report_mode == 1 && getpwuid(getuid()) == nullptr) {
          dprintfx(0x83, 2, 78, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n",
                   MyName, static_cast<int>(getuid()));
          exit(1);
        }
      }
      // The cast turns a negative state into a huge number, so one comparison refuses both -1 and
      // 23. The slot is set to null so that the second pass passes over the step.
      if (static_cast<unsigned>(step->state) > 22) {
        if (Cmd_Debug)
          dprintfx(3, "Status of job step %s.%d.%d can not be determined. Status = %d\n",
                   step->id_host ? step->id_host : "", step->job_number, step->step_number,
                   step->state);
        Free_ZQQ_STEP(step);
        free(step);
        record->steps[s] = nullptr;
        continue;
      }
      // A step of class SUMMARY_NONE, such as a completed one (state 8), is in no count, not even
      // the total, but is still handed to the report below. The total therefore equals the sum of
      // the other five counts.
      switch (SummaryClass(step->state, static_cast<int>(step->flags))) {
        case SUMMARY_WAITING: ++total, ++waiting; break;
        case SUMMARY_PENDING: ++total, ++pending; break;
        case SUMMARY_RUNNING: ++total, ++running; break;
        case SUMMARY_HELD: ++total, ++held; break;
        case SUMMARY_PREEMPTED: ++total, ++preempted; break;
        case SUMMARY_NONE: break;
      }
      if (report_mode == 1)
        DisplayStepLong(4, step, query_options, job);
      else if (report_mode == 8)
        Display_R_Format(step, codes, ncodes);
      else if (report_mode == 4 && W_option)
        Display_F_Format(8, step, codes, ncodes);
      else if (report_mode == 2 && W_option)
        DisplayStepStandard(8, step, query_options);
    }
  }

  if (report_mode == 2 || report_mode == 4) {
    first_trip = 1;
    for (int i = 0; i < count; ++i) {
      ZQQ_JOB* record = jobs[i];
      if (record == nullptr) continue;
      for (int s = 0; s < record->step_count; ++s) {
        ZQQ_STEP* step = record->steps[s];
        if (step == nullptr) continue;
        // With option 256 the heading is not shared, so this branch leaves first_trip alone.
        if (query_options == 256) {
          // Every step gets its own identifier line, heading and underline.
          dprintfx(3, "%s:\n", CreateIdString(step, 24, 18, 5));
          DisplayStepPmpt(1, nullptr, 256);
          DisplayStepPmpt(2, nullptr, 256);
          DisplayStepPmpt(4, step, 256);
          continue;
        }
        // The heading waits for the first step that is left, so an answer without usable steps
        // prints none.
        if (first_trip == 1) {
          first_trip = 0;
          if (report_mode == 4) {
            Display_F_Format(1, nullptr, codes, ncodes);
            Display_F_Format(2, nullptr, codes, ncodes);
          } else {
            DisplayStepStandard(1, nullptr, query_options);
            DisplayStepStandard(2, nullptr, query_options);
          }
        }
        if (report_mode == 4)
          Display_F_Format(4, step, codes, ncodes);
        else
          DisplayStepStandard(4, step, query_options);
      }
    }
  }

  for (int i = 0; i < count; ++i) {
    if (jobs[i] == nullptr) continue;
    Free_ZQQ_JOB(jobs[i]);
    free(jobs[i]);
    jobs[i] = nullptr;
  }
  free(jobs);

  // Saved status lines come out here, after the last step and before the summary line, because
  // their order is known only once all steps are in.
  if (query_status_lines.size() > 0) DisplayQueryStatusLines();

  TotalJobSteps_zqqx += total;
  WaitingJobSteps_zqqx += waiting;
  PendingJobSteps_zqqx += pending;
  RunningJobSteps_zqqx += running;
  HeldJobSteps_zqqx += held;
  PreemptedJobSteps_zqqx += preempted;

  // Option 2 gets no summary per answer, since RunScheddQueries prints one line over all daemons.
  if (report_mode != 8 && query_options != 2)
    DisplaySummaryLine(total, waiting, pending, running, held, preempted);
}

void DisplaySummaryLine(int total, int waiting, int pending, int running, int held,
                        int preempted) {
  NewLine();
  if (query_all_jobs == 1)
    dprintfx(0x83, 14, 511,
             "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, "
             "%6$d preempted\n",
             total, waiting, pending, running, held, preempted);
  else
    dprintfx(0x83, 14, 595,
             "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, "
             "%6$d preempted\n",
             total, waiting, pending, running, held, preempted);
}
