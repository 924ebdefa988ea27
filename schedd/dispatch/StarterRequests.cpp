// The starters' requests: the job record with one step (88), the step's executable (59) and
// the job's credential (81), each for an execute node that runs the step.
#include "schedd/dispatch/StarterRequests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <strings.h>

#include <cstring>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "schedd/cluster/ScaleAcrossSteps.h"
#include "schedd/steps/StepDispatch.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "lib/stream/SpoolFileTransfer.h"

namespace starter_requests {

namespace {
// Per-machine codes at which the machine still has the step: being started, running, or an
// order outstanding.
bool holdsStep(int code) {
  switch (code) {
    case Status::PENDING: case Status::READY: case Status::SOME_RUNNING: case Status::RUNNING:
    case Status::REMOVE_QUEUED: case Status::VACATE_QUEUED: case Status::PREEMPTED:
    case 19: case 20:
      return true;
    default:
      return false;
  }
}

const char* requester(const ProvenIdentity& who) {
  return who.host.length() ? who.host.data() : "an unknown machine";
}
}  // namespace

int servesStarter(ScheddStep* r, const ProvenIdentity& who, const char* prefix) {
  static const char* const fn = "int servesStarter(ScheddStep*, const ProvenIdentity&)";
  int ok = 0;
  int code = -1;
  Step* s = r->step();
  Step::readLock(s, fn, __LINE__);
  if (who.proven())
    for (size_t i = 0; i < r->machines.size() && !ok; ++i) {
      ZqMachine* m = r->machines[i];
      if (m == nullptr || (m != who.machine && !(m->name() == who.host))) continue;
      code = dispatch::codeAt(r, static_cast<int>(i));
      ok = holdsStep(code) ? 1 : 0;
    }
  // Another cluster's machine fetches only for a scale-across step that cluster gave it (the
  // refusal is logged there).
  const bool cluster = !ok || scaleacross::otherClusterSenderOk(s, who, r->id(), prefix);
  const int state = s->state;
  Step::unlock(s, fn, __LINE__);
  if (!cluster) return 0;
  if (!ok)
    dprintfx(D_ALWAYS,
             "%s: Step %s (%s) requested by %s (uid %d), which does not run it (machine code "
             "%d); refused.\n",
             prefix, r->id().data(), Step::stateName(state), requester(who),
             static_cast<int>(who.uid), code);
  return ok;
}

int executableIndex(ScheddStep* r) {
  ScheddJob* j = r->scheddJob();
  if (j == nullptr) return 0;
  int n = 0;
  UiLink<Step>* link = nullptr;
  for (Step* s = j->job()->getFirstJobStep(link); s; s = j->job()->getNextJobStep(link), ++n)
    if (s == r->step()) return n;
  return 0;
}

}  // namespace starter_requests

using starter_requests::servesStarter;

// ---- 88 -----------------------------------------------------------------------------------

int SendJobStepInboundTransaction::enableRoute(Element* e) {
  if (e == nullptr) return 0;
  if (e->sub_type() != KIND_Step) return 1;
  return static_cast<Step*>(e)->id() == stepId_ ? 1 : 0;
}

void SendJobStepInboundTransaction::do_command() {
  static const char* const fn = "virtual void SendJobStepInboundTransaction::do_command()";
  ZqStream& s = stream();
  status = 0;
  s.decode();
  if (!s.route(stepId_)) {
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n", errno);
    return;
  }
  dprintfx(D_ENTRY, "@@@ SEND_JOB_STEP to startd stepid %s\n", stepId_.data());
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ScheddStep* r = d.findStep(stepId_, fn);
  int ack = 1;
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", stepId_.data());
    ack = 0;
  } else if (r->scheddJob() == nullptr || !servesStarter(r, identity(), "SEND_JOB_STEP")) {
    ack = 0;
  }
  s.skiprecord();
  s.encode();
  if (!s.route(ack) || !s.endofrecord(1))
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", stepId_.data());
  if (ack == 0) {
    if (r) r->rel_stepRef(fn);
    return;
  }
  Job* job = r->scheddJob()->job();
  const string& to = identity().host;
  dprintfx(D_ALWAYS, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", stepId_.data(),
           to.data());
  // Sent as the job queue daemon (2) to a starter (5): the fields a starter reads.
  s.setRouteFlag(0x25000058);
  Element* e = job;
  int ok;
  {
    // The one step routed is read under its lock; no other step of the job goes.
    Step::readLock(r->step(), fn, __LINE__);
    ok = Element::route_element(s, e);
    Step::unlock(r->step(), fn, __LINE__);
  }
  if (!ok || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", stepId_.data());
  } else {
    s.decode();
    int got = 0;
    if (!s.route(got) || !s.skiprecord())
      dprintfx(D_ALWAYS, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n",
               stepId_.data());
    else
      status = 1;
  }
  r->rel_stepRef(fn);
}

// ---- 59 -----------------------------------------------------------------------------------

void SendExecutableInboundTransaction::do_command() {
  static const char* const fn = "SendExCmd::do_command->findStep";
  ZqStream& s = stream();
  status = 0;
  s.decode();
  string id;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
    return;
  }
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ScheddStep* r = d.findStep(id, fn);
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", id.data());
    return;
  }
  // A refused requester learns nothing, as for an unknown step.
  if (r->scheddJob() == nullptr || !servesStarter(r, identity(), "SEND_EXECUTABLE")) {
    r->rel_stepRef(fn);
    return;
  }
  dprintfx(D_ENTRY, "@@@  SEND_EXECUTABLE to starter stepid %s\n", id.data());
  const string path =
      d.spoolFileName(r->scheddJob()->job()->jobQueueKey, "ickpt", starter_requests::executableIndex(r));
  // The file is opened under the step's lock, which the spool's writers and removers take
  // exclusively; it is sent from the open file after the lock is given up, so no lock is held
  // while the network is waited on and what is sent is the file as it was when opened.
  int fd = -1;
  {
    Step::readLock(r->step(), "SendExCmd::do_command", __LINE__);
    dprintfx(D_LOCKING, "%s: Got share of executable lock, value = %d\n", "SendExCmd::do_command", 1);
    struct stat st;
    if (lstat(path.data(), &st) == 0 && S_ISREG(st.st_mode))
      fd = open(path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    else
      dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", id.data());
    dprintfx(D_LOCKING, "%s: Releasing executable lock, value = %d\n", "SendExCmd::do_command", 0);
    Step::unlock(r->step(), "SendExCmd::do_command", __LINE__);
  }
  int code = fd >= 0 ? 1 : 0;
  s.skiprecord();
  s.encode();
  if (s.route(code) && s.endofrecord(1)) {
    dprintfx(D_SCHEDD, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", id.data());
    if (code == 1) {
      int64_t sent = 0;
      if (SpoolFileTransfer::sendFile(s, path, fd, sent) && s.endofrecord(1)) {
        dprintfx(D_FULLDEBUG, "SEND_EXECUTABLE: Step %s sent exectuable file (%llu bytes).\n",
                 id.data(), static_cast<unsigned long long>(sent));
        status = 1;
      } else {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n",
                 id.data(), path.data(), errno);
      }
    } else {
      dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n",
               id.data(), path.data(), "");
      status = 1;
    }
  } else {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", id.data());
  }
  if (fd >= 0) close(fd);
  r->rel_stepRef(fn);
}

// ---- 81 -----------------------------------------------------------------------------------

void SendCredentialsInboundTransaction::do_command() {
  static const char* const fn = "SendCredCmd::do_command->findStep";
  ZqStream& s = stream();
  status = 0;
  s.decode();
  string id;
  const char* from = identity().host.length() ? identity().host.data() : "an unknown machine";
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n", from, errno);
    return;
  }
  dprintfx(D_ENTRY, "@@@ SendCredentials stepid %s\n", id.data());
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ScheddStep* r = d.findStep(id, fn);
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n", id.data(), from);
    return;
  }
  bool refused = r->scheddJob() == nullptr || !servesStarter(r, identity(), "SEND_CREDENTIALS");
  // The outside security services are not installed: a daemon configured for one of them
  // cannot tell who belongs to their services group, so it hands out nothing.
  string mechanism = ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("SEC_MECHANISM", "")
                                            : string();
  if (!refused && (strcasecmp(mechanism.data() ? mechanism.data() : "", "TALVEX") == 0 ||
                   strcasecmp(mechanism.data() ? mechanism.data() : "", "DCE") == 0)) {
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Step %s: %s is not in the %s services group; refused.\n",
             id.data(), from, mechanism.data());
    refused = true;
  }
  if (!refused) {
    s.skiprecord();
    s.encode();
    s.setRouteFlag(0x25000051);
    Element* e = &r->scheddJob()->job()->credential();
    if (!Element::route_element(s, e) || !s.endofrecord(1))
      dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", from,
               r->scheddJob()->id().data());
    else
      status = 1;
  }
  r->rel_stepRef(fn);
}

// ---- 166 ----------------------------------------------------------------------------------

void MpichTerminateStepInboundTransaction::do_command() {
  static const char* const fn = "MpichTerm::do_command->findStep";
  ZqStream& s = stream();
  status = 0;
  s.decode();
  string id, message;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive step id.\n");
    return;
  }
  if (!s.route(message)) {
    dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive Error Msg.\n");
    return;
  }
  dprintfx(D_ENTRY, "@@@ MpichTerminateStep stepid %s\n", id.data());
  dprintfx(D_STARTER | D_FULLDEBUG, "%s: Received MPICH terminate message %s\n", id.data(),
           message.data());
  ZmDaemon& d = *ZmDaemon::theZmDaemon;
  ScheddStep* r = d.findStep(id, fn);
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "MPICH_TERMINATE: Invalid step %s.\n", id.data());
    return;
  }
  // Only a starter of the step may end it.
  if (!servesStarter(r, identity(), "MPICH_TERMINATE")) {
    r->rel_stepRef(fn);
    return;
  }
  Step* st = r->step();
  Step::writeLock(st, fn, __LINE__);
  st->addMessage(message.data());
  const int rc = d.removeStep(r);
  Step::unlock(st, fn, __LINE__);
  if (rc > 0) d.stepEnded(r);
  status = 1;
  r->rel_stepRef(fn);
}
