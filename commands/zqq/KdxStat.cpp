/*
 * Prints the resource usage that startd daemons report for job steps, machine by machine.
 * ProcessKdxStat asks one host about the given steps, while ProcessJobsForKdxStat first gets the
 * jobs from the central manager and then asks the machines of each running step. Both send a step
 * request, read the answer with getObjs and interpret the record and return code together before
 * DisplayKdxStatInfo prints the figures. Failed requests to a daemon are also recorded through
 * set_rc, so the tool can go on and still end with an error.
 */
#include "commands/zqq/KdxStat.h"

#include <cstdlib>
#include <cstring>

#include "commands/cmdutil/cmdutil.h"
#include "lib/model/Job.h"
#include "lib/model/PerfData.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "lib/query/ZqQuery.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"

namespace {

void hostLine(const char* host) {
  dprintfx(0x83, 14, 408, "%1$s", host);
  dprintfx(3, ":\n");
}

void noStatus() {
  dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

void notReceived(const char* host, const char* daemon = "Zorq_startd") {
  dprintfx(0x83, 15, 112,
           "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host "
           "%3$s.\n",
           MyName, daemon, host ? host : "");
}

void notEnforced(const char* host) {
  hostLine(host);
  dprintfx(0x83, 14, 442, "\tConsumable Resources are not being enforced.\n");
}

void banner(const char* step) { dprintfx(0x83, 14, 444, "===== Job Step %1$s =====\n", step); }

// The statistics query, or null after the library's explanation of why it cannot be made.
ZqQueryKdxStat* newStatsQuery() {
  try {
    return new ZqQueryKdxStat;
  } catch (ZqError* e) {
    // The exception arrives as a pointer and is deleted here; callers see only the null result.
    e->explain(1);
    delete e;
  }
  return nullptr;
}

}  // namespace

int DisplayKdxStatInfo(const char* host, KdxStat* rec) {
  if (rec == nullptr) return -1;
  hostLine(host);
  dprintfx(0x83, 14, 445, "\tResource: CPU\n");
  dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", rec->cpuSnapshot);
  // The cast matches the %lld format whatever type the platform uses for 64-bit integers. Format
  // and argument have to change together.
  dprintfx(0x83, 14, 447, "\t\ttotal: %1$lld\n", static_cast<long long>(rec->cpuTotal));
  dprintfx(0x83, 14, 448, "\tResource: Real Memory\n");
  dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", rec->realMemSnapshot);
  dprintfx(0x83, 14, 449, "\t\thigh water: %1$lld\n",
           static_cast<long long>(rec->realMemHighWater));
  dprintfx(0x83, 14, 802, "\tResource: Virtual Memory\n");
  // This snapshot is printed as a 64-bit value, so it uses its own message instead of number 446,
  // whose format takes an int.
  dprintfx(0x83, 14, 803, "\t\tsnapshot: %1$lld\n", static_cast<long long>(rec->virtMemSnapshot));
  dprintfx(0x83, 14, 449, "\t\thigh water: %1$lld\n",
           static_cast<long long>(rec->virtMemHighWater));
  dprintfx(0x83, 14, 805, "\tResource: Large Page Memory\n");
  dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", rec->largePageSnapshot);
  return 0;
}

int ProcessKdxStat(char** hosts, char** steps) {
  ZqQueryKdxStat* query = newStatsQuery();
  if (query == nullptr) return -1;
  const char* host = hosts && hosts[0] ? hosts[0] : "";
  const char* step = steps && steps[0] ? steps[0] : "";
  query->setRequest(QueryParms::QUERY_STEPID, steps, 0, 0);
  int count = 0, rc = 0;
  auto* rec = static_cast<KdxStat*>(query->getObjs(QUERY_STARTD, host, &count, &rc));
  int result = 0;
  if (rec == nullptr) {
    // A null record is an error only with a negative code other than QUERY_NOTHING_FOUND;
    // otherwise there was simply nothing to report and the result stays 0.
    if (rc < 0 && rc != QUERY_NOTHING_FOUND) {
      notReceived(host);
      set_rc(1);
      result = -1;
    } else {
      noStatus();
    }
  } else if (count == 0 && rc == QUERY_NOTHING_FOUND) {
    // From here on a record exists, and the code tells whether it holds figures. It is shown only
    // for QUERY_OK.
    noStatus();
  } else if (rc == ZqQueryKdxStat::NOT_ENFORCED) {
    notEnforced(host);
  } else if (rc == ZqQueryKdxStat::STEP_NOT_RUNNING) {
    hostLine(host);
    dprintfx(0x83, 14, 443, "\tStep %1$s is not currently running.\n", step);
  } else if (rc == QUERY_OK) {
    banner(step);
    DisplayKdxStatInfo(host, rec);
  }
  query->freeObjs();
  delete query;
  return result;
}

// Walks jobs, their steps and the machines of each running step, reusing one statistics query
// throughout. The job query stays with the caller, while stats is deleted on each path after it
// was made. A machine that fails is reported and the walk continues, so 0 can be returned although
// set_rc has recorded an error.
int ProcessJobsForKdxStat(ZqQueryJobs* query, const char* cm_host) {
  if (query == nullptr) {
    set_rc(1);
    return -1;
  }
  ZqQueryKdxStat* stats = newStatsQuery();
  if (stats == nullptr) return -1;
  int count = 0, rc = 0;
  Job* job = query->firstJob(QUERY_CM, nullptr, &count, &rc);
  if (job == nullptr) {
    delete stats;
    // Not asked at all is no empty queue: the run fails.
    if (rc < 0 && rc != QUERY_NOTHING_FOUND) {
      notReceived(cm_host, "Zorq_negotiator");
      set_rc(1);
      return -1;
    }
    noStatus();
    return 0;
  }
  // Remembers whether some step was running, so the message about no status appears once at the
  // end and not for each idle step.
  bool anyRunning = false;
  for (; job != nullptr; job = query->nextJob()) {
    UiLink<Step>* link = nullptr;
    for (Step* step = job->getFirstJobStep(link); step; step = job->getNextJobStep(link)) {
      if (step->state == Step::RUNNING) {
        anyRunning = true;
        // setRequest takes a list of writable strings closed by a null pointer, so the ID is
        // copied and wrapped in such a list.
        char* id = strdup(step->id().data());
        if (id == nullptr) OutOfMemory();
        banner(id);
        char* one[] = {id, nullptr};
        stats->setRequest(QueryParms::QUERY_STEPID, one, 0, 0);
        // The cursor keeps the position in the step's machine list. getFirstMachine sets it and
        // associations.next advances it, so both have to use the same variable.
        Step::MachineList::cursor_t at = nullptr;
        for (ZqMachine* m = step->getFirstMachine(at); m;) {
          const string host = m->name();
          int n = 0, code = 0;
          auto* rec = static_cast<KdxStat*>(stats->getObjs(QUERY_STARTD, host.data(), &n, &code));
          // Figures are printed only when a record and QUERY_OK come together; the branches below
          // sort out the remaining answers for this machine.
          if (rec != nullptr && code == QUERY_OK) {
            DisplayKdxStatInfo(host.data(), rec);
          } else if (rec == nullptr && n == 0 && code == QUERY_NOTHING_FOUND) {
            noStatus();
          } else if (code == ZqQueryKdxStat::NOT_ENFORCED) {
            notEnforced(host.data());
          } else {
            // The central manager has the step running there: any other answer is a failure.
            notReceived(host.data());
            set_rc(1);
          }
          // Releases this machine's answer before the next host is asked. rec must not be used
          // after it.
          stats->freeObjs();
          auto* next = step->machines.associations.next(at);
          m = next ? next->object : nullptr;
        }
        free(id);
      }
      // The next step's request replaces this one.
      stats->clearRequest();
    }
  }
  if (!anyRunning) noStatus();
  delete stats;
  return 0;
}
