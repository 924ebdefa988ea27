/*
 * Answers the read-only requests for jobs, machines, the cluster and the running job queue
 * daemons. A do_command reads the request, settles who is asking, routes the chosen records and
 * closes with the ending integer. The static callbacks get the command object as a void pointer:
 * two merely collect into it for a later send, while the cluster one sends at once. The job query
 * keeps its decoded parameters in a member, since the field numbers and the step filter must
 * outlive the decoding.
 */
#include "cm/trans/Queries.h"

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/queues/StepQueues.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ZqCluster.h"
#include "lib/object/Element.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/util/HostName.h"
#include "lib/frame/NetProcess.h"

namespace {

// A linear search with strcmpx. An empty list matches nothing, which is what makes a filter flag
// without names select no record.
bool listed(const Vector<string>& list, const string& name) {
  for (int i = 0; i < list.size(); ++i)
    if (strcmpx(list[i].data(), name.data()) == 0) return true;
  return false;
}

// Reads the request into parms; 0 (logged) when it is not one.
int decodeRequest(ZqStream& s, QueryParms& parms) {
  s.decode();
  Element* e = &parms;
  // route_decode takes the pointer by reference and may leave it on another element. Comparing it
  // with the caller's object afterwards proves that the fields landed in parms.
  if (Element::route_decode(s, e) && e == &parms) return 1;
  dprintfx(D_ALWAYS, "Error found processing Query command\n");
  return 0;
}

}  // namespace

// The pointer stays null until do_command allocates the parameters, and deleting null does
// nothing.
QueryJobs::~QueryJobs() { delete parms_; }

int QueryJobs::enableRoute(Element* element) {
  // A query for all jobs, or an element that is no step, passes unfiltered. Otherwise a step
  // passes when its id is in routed_step_ids.
  if ((type & QueryParms::QUERY_ALL) || element->sub_type() != KIND_Step) return 1;
  const string& id = static_cast<Step*>(element)->id();
  return listed(routed_step_ids, id) ? 1 : 0;
}

SimpleVector<int>* QueryJobs::specificationVector() {
  return parms_ ? &parms_->fieldNumbers : nullptr;
}

int QueryJobs::check_step(cmStep* step) {
  (void)step;
  examined = 1;
  return 1;
}

// Goes through check_step, which is virtual, and stops at the first refusal. A job without steps
// counts as accepted.
int QueryJobs::check_job(Job* job) {
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
    if (!check_step(static_cast<cmStep*>(s))) return 0;
  return 1;
}

int QueryJobs::validateFailure() {
  dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
  status = send_ending_integer();
  return status;
}

void QueryJobs::send_all_jobs(unsigned route_flag) {
  std::vector<cmStep*> steps = held_steps();
  Job* last = nullptr;
  for (cmStep* s : steps) {
    // One job is sent for a run of neighbouring steps: A.0, A.1, B.0 sends A once and then B.
    // Steps without a job are passed over.
    if (s->job == nullptr || s->job == last) continue;
    last = s->job;
    if (!check_job(last)) continue;
    dprintfx(D_FULLDEBUG, "zqq: send job %s\n", last->name.data());
    if (!send_job(last, route_flag)) {
      dprintfx(D_ALWAYS, "Cannot send job %s\n", last->name.data());
      break;
    }
  }
  dprintfx(D_FULLDEBUG, "zqq: All steps sent\n");
  status = send_ending_integer();
  release_held(steps);
}

// The filters whose flags are set must all match, so a user and a class together select that
// user's steps in that class. The holds on the walked steps are given back at the end; the chosen
// ones stay in the list until do_command calls release_refs.
void QueryJobs::select_filtered(Vector<cmStep*>* list) {
  std::vector<cmStep*> steps = held_steps();
  for (cmStep* s : steps) {
    Job* j = s->job;
    if (j == nullptr) continue;
    // A filter asked for with an empty list lets nothing through.
    if ((type & QueryParms::QUERY_HOST) && !listed(host_list, j->scheddHost)) continue;
    if ((type & QueryParms::QUERY_USER) && !listed(user_list, j->credential().userName)) continue;
    if ((type & QueryParms::QUERY_CLASS) && !listed(class_list, s->stepVars().className))
      continue;
    if ((type & QueryParms::QUERY_RESERVATION_ID) && !listed(reservation_list, s->reservationId))
      continue;
    if ((type & QueryParms::QUERY_GX) && s->jobType != Step::JOB_GRALLIX) continue;
    ScanSteps::update_step_list(s, list, this);
  }
  release_held(steps);
}

void QueryJobs::do_command() {
  ZqStream& s = stream();
  const int number = s.transactionNumber();
  dprintfx(D_ENTRY, "@@@ QueryJobs\n");
  dprintfx(D_FULLDEBUG, number == 147 ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
  parms_ = new QueryParms;
  // A request that cannot be decoded gets no ending integer, just status 0; an unproven user is
  // still answered with one.
  if (!decodeRequest(s, *parms_)) {
    status = 0;
    return;
  }
  // The query answers for the user the transport proved, never for the name it carries.
  if (!take_proven_user("Query jobs")) {
    dprintfx(D_ALWAYS, "Error found processing Query command\n");
    status = send_ending_integer();
    return;
  }
  user_list = parms_->users;
  host_list = parms_->hosts;
  step_list = parms_->steps;
  job_list = parms_->jobs;
  class_list = parms_->classes;
  reservation_list = parms_->reservations;
  type = parms_->flags;
  host_filter = 0;
  const char* from = peer() ? peer()->name().data() : identity().host.data();
  dprintfx(D_ALWAYS, "zqq: by %s from %s: start\n", userName().data(), from);

  const Vector<int>& fields = parms_->fieldNumbers;
  // The queue information is refreshed when the request names no fields, which means the full set,
  // or names 40114 or 40115. Request 147 skips the refresh whatever fields it names.
  bool refresh = fields.size() == 0;
  for (int i = 0; !refresh && i < fields.size(); ++i)
    refresh = fields[i] == 40114 || fields[i] == 40115;
  if (number != 147 && refresh) cm::thecm->stepQueues().update_queue_info();

  if (type & QueryParms::QUERY_ALL) {
    send_all_jobs(number == 147 ? 0x31000093 : 0x3100001F);
  } else {
    // The top-dog list is the backfill scheduler's: until it keeps one, it is empty.
    Vector<cmStep*> list(0, 5);
    if (!(type & QueryParms::QUERY_TOP_DOG)) {
      // Steps and jobs named together are gathered into one list, jobs first. The host, user,
      // class and reservation filters are used when the request names neither.
      if (step_list.size() > 0) {
        if (job_list.size() > 0) scan_cmdjoblist(&list);
        scan_cmdsteplist(&list);
      } else if (job_list.size() > 0) {
        scan_cmdjoblist(&list);
      } else {
        select_filtered(&list);
      }
    }
    s.encode();
    int ok = route_joblist(&list);
    // The ending integer comes first in the expression so that it is sent even after a failed
    // route; the other order would skip it when ok is 0.
    status = send_ending_integer() && ok;
    release_refs(&list);
  }
  dprintfx(D_ALWAYS, "zqq: by %s from %s: end\n", userName().data(), from);
}

// The walk only collects: each machine is encoded later under its own lock alone and sent
// with none, so no machine lock is held while bytes go over the socket.
int QueryMachines::send_status_all(cmMachine* machine, void* command) {
  auto* q = static_cast<QueryMachines*>(command);
  // With the host flag set the list decides, even if the flag for all machines is set as well.
  if ((q->type & QueryParms::QUERY_HOST) && !listed(q->host_list, machine->name())) return 1;
  q->chosen_.push_back(machine);
  return 1;
}

void QueryMachines::do_command() {
  ZqStream& s = stream();
  dprintfx(D_FULLDEBUG, "Got Query machines command\n");
  dprintfx(D_ENTRY, "@@@ QueryMachines\n");
  QueryParms parms;
  if (!decodeRequest(s, parms)) {
    status = 0;
    return;
  }
  // The ending integer speaks of the proven user; an unproven sender is no administrator.
  initialize_for_usercommand();
  host_list = parms.hosts;
  type = parms.flags;
  s.encode();
  int ok = 1;
  if (type & (QueryParms::QUERY_ALL | QueryParms::QUERY_HOST)) {
    cm::thecm->send_status(send_status_all, this);
    for (cmMachine* m : chosen_) {
      const int sent = send_encoded(
          [m](ZqStream& out) {
            static const char* const fn = "void QueryMachines::do_command()";
            // route_element takes its pointer by reference, so it gets a local copy instead of the
            // captured one.
            Element* me = m;
            m->readLock(fn);
            const int done = Element::route_element(out, me);
            m->unlock(fn);
            return done;
          },
          0x38000020);
      if (!sent) {
        dprintfx(D_ALWAYS, "Cannot send machine %s\n", m->name().data());
        ok = 0;
        // The first failed send ends the list. The ending integer is still attempted, and ok keeps
        // the status at 0.
        break;
      }
    }
  } else {
    dprintfx(D_ALWAYS, "Unknown query machines command type\n");
  }
  status = send_ending_integer() && ok;
}

int QueryClusters::send_status_all(cmMachine* machine, void* command) {
  (void)machine;
  auto* q = static_cast<QueryClusters*>(command);
  ZqCluster cluster;
  static const char* const fn = "int QueryClusters::send_status_all(cmMachine*, void*)";
  // The record is filled from the configuration under its read lock, released before the send, so
  // a slow receiver does not hold up the configuration.
  config_read(ZqConfig::configLock(), fn);
  cluster.init();
  config_release(ZqConfig::configLock(), fn);
  // The record names the central manager that answers: this machine, by the name the
  // central-manager list gives it when the list names it.
  cluster.active_cm = localOfficialHostname();
  // Whether the Grallix machine is active is the negotiator's own state, not a keyword.
  if (cm::thecm) cluster.grallix_active = cm::thecm->cluster().grallix_active;
  Machine* here = NetProcess::theNetProcess ? NetProcess::theNetProcess->localMachine() : nullptr;
  // Central managers are compared as machines, not as text, so a list entry spelled differently
  // from the local host name can still match. The first match supplies active_cm.
  for (int i = 0; i < cluster.central_managers.size(); ++i)
    if (is_this_machine(Machine::find_machine(cluster.central_managers[i].data()), here)) {
      cluster.active_cm = cluster.central_managers[i];
      break;
    }
  return q->send_encoded(
      [&cluster](ZqStream& out) {
        Element* e = &cluster;
        return Element::route_element(out, e);
      },
      0x38000012);
}

void QueryClusters::do_command() {
  ZqStream& s = stream();
  dprintfx(D_FULLDEBUG, "Got Query clusters command\n");
  dprintfx(D_ENTRY, "@@@ QueryClusters\n");
  QueryParms parms;
  if (!decodeRequest(s, parms)) {
    status = 0;
    return;
  }
  initialize_for_usercommand();
  type = parms.flags;
  s.encode();
  int ok = 1;
  if (type & QueryParms::QUERY_ALL) {
    if (!cm::thecm->send_cluster_status(send_status_all, this)) {
      dprintfx(D_ALWAYS, "Cannot send cluster\n");
      ok = 0;
    }
  } else {
    dprintfx(D_ALWAYS, "Unknown query machines command type\n");
  }
  status = send_ending_integer() && ok;
}

int GetActiveScheddsInboundTransaction::send_schedd_list(cmMachine* machine, void* command) {
  // State 0 marks a running daemon here; a machine in another state is passed over and the walk
  // goes on.
  if (machine->schedd_state != 0) return 1;
  static_cast<GetActiveScheddsInboundTransaction*>(command)->names_.push_back(machine->name());
  return 1;
}

void GetActiveScheddsInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ GetActiveScheddsCmd\n");
  initialize_for_usercommand();
  // The request is an empty record.
  stream().decode();
  stream().skiprecord();
  stream().encode();
  cm::thecm->send_status(send_schedd_list, this);
  int ok = 1;
  for (string& name : names_) {
    Element* e = Element::allocate_string(name);
    const int sent = Element::route_element(stream(), e);
    // Freed before the result is looked at, so a failed send does not leak the element.
    Element::free_elem(e);
    if (!sent) {
      dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", name.data());
      ok = 0;
      break;
    }
  }
  status = send_ending_integer() && ok;
}
