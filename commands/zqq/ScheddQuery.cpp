/*
 * Asks job queue daemons for their jobs, one request per daemon. CreateScheddRecords groups the
 * command line's ids by the daemon that holds them, or makes one record per host, and
 * getActiveScheddList supplies the names of machines whose daemon is up. RunScheddQueries then
 * walks the records, hands each answer to DisplayJobInfo and closes with the totals which that
 * function has added up. A central manager that fails ends the tool, while a failing job queue
 * daemon only sets the exit status.
 */
#include "commands/zqq/ScheddQuery.h"

#include <cstdlib>
#include <cstring>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/QueryGlobals.h"
#include "commands/zqq/ReportDispatch.h"
#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ZqMachine.h"
#include "lib/query/ZqQuery.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/HostName.h"

namespace {

// The central manager's job query that answers which daemon holds each job.
constexpr int kQueryJobSchedd = 147;

[[noreturn]] void notReceived(const char* daemon, const char* host) {
  dprintfx(0x83, 15, 112,
           "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host "
           "%3$s.\n",
           MyName, daemon, host ? host : "");
  exit(1);
}

// Makes a query object with severe as the default printer, so that messages from the constructor
// go there. The out printer is put back on both paths, and before explain, so the error text
// reaches the normal output. Null printers leave the default as it is.
template <class Q>
Q* newQuery(Printer* severe, Printer* out) {
  if (severe) Printer::setDefPrinter(severe);
  Q* q = nullptr;
  try {
    q = new Q;
  } catch (ZqError* e) {
    if (out) Printer::setDefPrinter(out);
    e->explain(1);
    delete e;
    exit(1);
  }
  if (out) Printer::setDefPrinter(out);
  return q;
}

// The zeroed record starts with null id lists, which RunScheddQueries reads as "no ids, use the
// filters". A null host becomes an empty string, so strcmp in recordOf is never given null.
SCHEDD_RECORD* newRecord(const char* host) {
  auto* r = static_cast<SCHEDD_RECORD*>(calloc(1, sizeof(SCHEDD_RECORD)));
  if (r == nullptr || (r->host = strdup(host ? host : "")) == nullptr) OutOfMemory();
  return r;
}

// The extra zeroed slot is the null end of the array, which the loops here rely on instead of a
// count.
SCHEDD_RECORD** newArray(int inputs) {
  auto** a = static_cast<SCHEDD_RECORD**>(calloc(static_cast<size_t>(inputs) + 1,
                                                 sizeof(SCHEDD_RECORD*)));
  if (a == nullptr) OutOfMemory();
  return a;
}

// The record of host in the array, made in the first empty slot when there is none.
SCHEDD_RECORD* recordOf(SCHEDD_RECORD** array, const char* host) {
  // There is no bounds check: the array must have a slot for each id, as CreateScheddRecords makes
  // it. Three ids on two hosts fill two slots and leave the rest null. The comparison is exact, so
  // names that differ in case get separate records.
  int i = 0;
  for (; array[i]; ++i)
    if (strcmp(array[i]->host, host) == 0) return array[i];
  return array[i] = newRecord(host);
}

void addTo(char*** list, char* id) {
  if (*list == nullptr)
    *list = create_new_list(id);
  else
    add_string_to_list(list, id);
}

}  // namespace

SCHEDD_RECORD** CreateScheddRecords(char** jobs, char** steps, char** hosts, const char* cm_host) {
  // Without ids the central manager is not asked at all. A host listed twice gets two records and
  // so is queried twice.
  if (jobs == nullptr && steps == nullptr) {
    char* local[] = {OfficialHostname, nullptr};
    char** list = hosts ? hosts : local;
    SCHEDD_RECORD** array = newArray(size_of_list(reinterpret_cast<void**>(list)));
    for (int i = 0; list[i]; ++i) array[i] = newRecord(list[i]);
    return array;
  }
  // The two lists run in parallel: holders[i] is the daemon's host for job ids[i].
  SimpleVector<string> ids(0, 5), holders(0, 5);
  {
    auto* q = newQuery<ZqQueryJobs>(nullptr, nullptr);
    if (jobs) q->setRequest(QueryParms::QUERY_JOBID, jobs, 0, 0);
    if (steps) q->setRequest(QueryParms::QUERY_STEPID, steps, 0, 0);
    q->setTransaction(kQueryJobSchedd);
    int count = 0, rc = 0;
    Job* j = q->firstJob(QUERY_CM, nullptr, &count, &rc);
    // An answer of QUERY_NOTHING_FOUND is no failure. Both lists stay empty, all the ids are
    // dropped and the caller gets an array without records.
    if (j == nullptr && rc < 0 && rc != QUERY_NOTHING_FOUND) notReceived("Zorq_negotiator", cm_host);
    for (; j; j = q->nextJob()) {
      ids.insert(j->name);
      holders.insert(j->scheddHost);
    }
    q->freeObjs();
    delete q;
  }
  // The pointer returned points into holders, which no longer changes from here on. Null means
  // that the central manager did not name the job.
  auto holderOf = [&](const char* id) -> const char* {
    for (int i = 0; i < ids.size(); ++i)
      if (strcmp(ids[i].data(), id) == 0) return holders[i].data();
    return nullptr;
  };
  // Each id can add at most one host, so the number of ids is enough room for recordOf.
  const int inputs = size_of_list(reinterpret_cast<void**>(jobs)) +
                     size_of_list(reinterpret_cast<void**>(steps));
  SCHEDD_RECORD** array = newArray(inputs);
  for (int i = 0; jobs && jobs[i]; ++i) {
    const char* host = holderOf(jobs[i]);
    if (host) addTo(&recordOf(array, host)->jobs, jobs[i]);
  }
  for (int i = 0; steps && steps[i]; ++i) {
    // The step's job: the id cut before its last ".".
    std::string job = steps[i];
    // The search runs from the end because a host name may hold dots itself: "a.b.12.0" gives the
    // job "a.b.12". An id without a dot is looked up whole.
    const size_t dot = job.rfind('.');
    if (dot != std::string::npos) job.resize(dot);
    const char* host = holderOf(job.c_str());
    if (host) addTo(&recordOf(array, host)->steps, steps[i]);
  }
  return array;
}

int getActiveScheddList(Vector<string>& names, const char* cm_host) {
  auto* q = newQuery<ZqQueryMachines>(nullptr, nullptr);
  const int set = q->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
  if (set < 0) {
    delete q;
    if (Cmd_Debug) dprintfx(3, "ZqQueryMachines::setRequest() failed. error code = %d\n", set);
    InternalErrors();
  }
  int count = 0, rc = 0;
  ZqMachine* m = q->firstMachine(cm_host, &count, &rc);
  // Only a negative rc other than QUERY_NOTHING_FOUND is fatal. The query is deleted first because
  // notReceived does not return.
  if (m == nullptr) {
    delete q;
    if (rc < 0 && rc != QUERY_NOTHING_FOUND) notReceived("Zorq_negotiator", cm_host);
    return rc == QUERY_NOTHING_FOUND ? -1 : 0;
  }
  for (int i = 0; i < count && m; ++i, m = q->nextMachine())
    if (m->schedd_state != ZqMachine::SCHEDD_DOWN) names.insert(m->name());
  q->freeObjs();
  delete q;
  return names.size();
}

void RunScheddQueries(SCHEDD_RECORD** records, const ScheddLoop& loop) {
  // One query object serves one record. It is replaced at the end of each round so that the ids or
  // filters set for one daemon do not carry over to the next, and the unused last one is deleted
  // after the loop.
  auto* query = newQuery<ZqQueryJobs>(loop.severe, loop.out);
  for (int i = 0; records && records[i]; ++i) {
    SCHEDD_RECORD* r = records[i];
    if (r->jobs) query->setRequest(QueryParms::QUERY_JOBID, r->jobs, 0, 0);
    if (r->steps) query->setRequest(QueryParms::QUERY_STEPID, r->steps, 0, 0);
    // Filters apply only to records without ids. If there are no filters either, the daemon is
    // asked for all its jobs.
    if (!r->jobs && !r->steps) {
      if (loop.users) query->setRequest(QueryParms::QUERY_USER, loop.users, 0, 0);
      if (loop.classes) query->setRequest(QueryParms::QUERY_CLASS, loop.classes, 0, 0);
      if (loop.reservations)
        query->setRequest(QueryParms::QUERY_RESERVATION_ID, loop.reservations, 0, 0);
      if (!loop.users && !loop.classes && !loop.reservations)
        query->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
    }
    // What the library says while it asks is not the tool's to show.
    if (loop.quiet) Printer::setDefPrinter(loop.quiet);
    int count = 0, rc = 0;
    Job* job = query->firstJob(QUERY_SCHEDD, r->host, &count, &rc);
    // The normal printer has to be back before the answer is handled, or the listing and the error
    // message would go to the quiet one.
    if (loop.out) Printer::setDefPrinter(loop.out);
    if (job != nullptr && count != 0) {
      DisplayJobInfo(query, job, count, nullptr, 0, loop.report_mode, loop.query_options);
    } else if (job == nullptr && rc < 0 && rc != QUERY_NOTHING_FOUND) {
      // A daemon that could not be asked is a failure of the run, not an empty queue.
      dprintfx(0x83, 15, 112,
               "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on "
               "host %3$s.\n",
               MyName, "Zorq_schedd", r->host);
      set_rc(1);
    }
    query->freeObjs();
    delete query;
    query = newQuery<ZqQueryJobs>(loop.severe, loop.out);
  }
  delete query;
  // DisplayJobInfo adds to these totals at each answer. In mode 64 they count jobs instead of
  // steps, so no summary line is printed, but a total above zero still holds back the "no job
  // status" message.
  if (TotalJobSteps_zqqx > 0) {
    if (loop.report_mode != 64)
      DisplaySummaryLine(TotalJobSteps_zqqx, WaitingJobSteps_zqqx, PendingJobSteps_zqqx,
                         RunningJobSteps_zqqx, HeldJobSteps_zqqx, PreemptedJobSteps_zqqx);
    return;
  }
  dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}
