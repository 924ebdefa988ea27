/*
 * Answers a client's question about one queued job in two stages: first whether the sender may
 * ask, then whether id and submission time match. The transaction reads both values, passes the
 * proven identity to mayAskAbout, and calls jobCheckCommand only on consent. Refusal, an unknown
 * job and a wrong time all give the same answer on the wire; only the daemon's log tells them
 * apart. Each stage looks the job up for itself and drops its own reference, so the job may vanish
 * between them, which yields -1.
 */
#include "schedd/intake/JobCheck.h"

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/util/Format.h"
#include "zqapi/log/Debug.h"

namespace {
// Local date and time text of t.
string timeText(int64_t t) {
  char buf[NLS_TIME_BUF];
  return string(NLS_Time_r(buf, t));
}

// Whether who may learn of the job: its owner, an administrator or a daemon of the cluster.
// Asked before anything about the job is looked at, so that a stranger's answer is the same
// whether the job is there or not.
bool mayAskAbout(ZmDaemon& d, const string& id, const ProvenIdentity& who) {
  static const char* const fn = "JobCheckCmd";
  if (!who.proven()) return false;
  if (is_daemon_sender(who)) return true;
  const DoorPolicy p = d.doorPolicy();
  for (int i = 0; i < p.administrators.size(); ++i)
    if (p.administrators[i] == who.user) return true;
  ScheddJob* j = d.findJob(id);
  if (j == nullptr) return false;
  bool owner = false;
  if (Job* job = j->job()) {
    Credential& c = job->credential();
    // The uid decides whenever the job has one, 0 included, and the name is then ignored. With uid
    // -1 the names are compared, and an empty owner name matches nobody.
    owner = c.uid >= 0 ? static_cast<uid_t>(c.uid) == who.uid : c.userName.length() > 0 && c.userName == who.user;
  }
  j->dropRef(fn);
  return owner;
}
}  // namespace

void JobCheckInboundTransaction::do_command() {
  ZqStream& s = stream();
  s.decode();
  string id;
  // Stays -1 unless jobCheckCommand sets it, so a request that breaks off while being read still
  // gets a negative reply.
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
      if (mayAskAbout(*ZmDaemon::theZmDaemon, id, identity()))
        answer = ZmDaemon::theZmDaemon->jobCheckCommand(id, when);
      else
        dprintfx(D_ALWAYS, "JobCheckCmd: %s (uid %d) on %s does not own job %s; it is not told of it.\n",
                 identity().user.data() ? identity().user.data() : "", static_cast<int>(identity().uid),
                 identity().host.data() ? identity().host.data() : "", id.data());
    }
  }
  s.encode();
  sent = s.route(answer) && s.endofrecord(1);
  if (!sent) dprintfx(D_FULLDEBUG, "JobCheckCmd: the reply cannot be sent.\n");
  status = sent;
}

int ZmDaemon::jobCheckCommand(const string& id, int64_t submitted) {
  static const char* const fn = "int ZmDaemon::jobCheckCommand(string&, time_t)";
  ScheddJob* j = findJob(id);
  if (j == nullptr) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", id.data());
    return -1;
  }
  // Holds for a runtime job without a job record and for a differing time: queueDate 1000 against
  // submitted 1001 gives -1.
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
  // Reached by every path on which findJob returned a job; a return added above it would leak the
  // reference.
  j->dropRef(fn);
  return rc;
}
