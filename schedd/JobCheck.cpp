/*
 * Answers whether the daemon holds the job with a given id and submission time: 0 when it does,
 * otherwise -1. do_command reads both values from the stream and sends the reply; jobCheckCommand
 * does the lookup and the comparison.
 */
#include "schedd/JobCheck.h"

#include "schedd/ZmDaemon.h"
#include "zqapi/util/Format.h"
#include "zqapi/log/Debug.h"

namespace {
// Local date and time text of t.
string timeText(int64_t t) {
  char buf[NLS_TIME_BUF];
  return string(NLS_Time_r(buf, t));
}
}  // namespace

void JobCheckInboundTransaction::do_command() {
  ZqStream& s = stream();
  s.decode();
  string id;
  int answer = -1;
  int sent = 0;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job id from API.\n");
  } else {
    dprintfx(D_ENTRY, "@@@ JobCheck stepid %s\n", id.data());
    int when32 = 0;
    if (!s.route(when32)) {
      dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job submission time from API.\n");
    } else {
      const int64_t when = when32;
      dprintfx(D_ALWAYS, "JobCheckCmd: Received job id %s submission time %s from API.\n",
               id.data(), timeText(when).data());
      answer = ZmDaemon::theZmDaemon->jobCheckCommand(id, when);
    }
  }
  // The reply goes out after a failed read too, with answer still at -1.
  s.encode();
  sent = s.route(answer) && s.endofrecord(1);
  if (!sent) dprintfx(D_FULLDEBUG, "JobCheckCmd: the reply cannot be sent.\n");
  status = sent;
}

// The id alone is not enough: a job whose queueDate is 1000 gives 0 for 1000 but -1 for 1001.
int ZmDaemon::jobCheckCommand(const string& id, int64_t submitted) {
  static const char* const fn = "int ZmDaemon::jobCheckCommand(string&, time_t)";
  ScheddJob* j = findJob(id);
  if (j == nullptr) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", id.data());
    return -1;
  }
  int rc = -1;
  Job* job = j->job();
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", id.data());
  } else if (job->queueDate == submitted) {
    dprintfx(D_FULLDEBUG, "JobCheckCmd: found job with id=%s submission time %s.\n", id.data(),
             timeText(job->queueDate).data());
    rc = 0;
  } else {
    dprintfx(D_ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s.\n", id.data(),
             timeText(job->queueDate).data());
  }
  // The branches above set rc instead of returning, so that each of them reaches this drop of the
  // reference.
  j->dropRef(fn);
  return rc;
}
