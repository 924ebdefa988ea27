/*
 * Answers a tool's request for jobs. do_command reads one QueryParms record and chooses by its
 * flags among queryAllCmd, queryIdCmd and queryCmd; these gather referenced jobs, and
 * sendQueryJobs writes them and drops the references. Selection by step goes through state in the
 * transaction: the commands put step ids in stepIds before sending the jobs concerned, and
 * enableRoute consults that list and the request's flags as elements are routed. Each path ends
 * with sendEndingInteger, which closes the record.
 */
#include "schedd/intake/Query.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/object/Element.h"
#include "schedd/intake/JobArrival.h"
#include "schedd/ScheddLockGuard.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/RecordBytes.h"

namespace {

// The route code of a query answer: from the job queue daemon to a tool, transaction 31.
constexpr RouteFlag_t kQueryRoute = Step::QUERY_ANSWER_ROUTE;

// The comparison is exact. An empty list matches nothing, so a filter whose flag is set but whose
// list is empty selects no job.
bool listed(const Vector<string>& list, const string& s) {
  for (int i = 0; i < list.size(); ++i)
    if (list[i] == s) return true;
  return false;
}

// The job id of a step id: the step id without its last dot-separated part.
string jobOfStep(const string& stepId) {
  const char* text = stepId.data();
  // The last dot counts, since the part before it may hold dots too: "host.dom.17.0" gives
  // "host.dom.17". A text without a dot comes back unchanged.
  const char* dot = strrchr(text, '.');
  return dot ? string(std::string(text, size_t(dot - text)).c_str()) : stepId;
}

// Whether the asker sees the job's command file and its steps' environments, which may hold
// secrets: only its owner and the administrators do.
bool seesPrivateParts(Job& job, const ProvenIdentity& who, const DoorPolicy& policy) {
  // This comes first so that a name without proof is never compared with the owner's.
  if (!who.proven()) return false;
  // The length test keeps an empty sender name from matching a job whose owner name is empty.
  if (who.user.length() > 0 && job.credential().userName == who.user) return true;
  string why;
  return door_admits(Sender::ADMINISTRATOR, who, policy, why) == 1;
}

// The job as the answer sends it (the steps the query selects), without its command file and
// the environments: a copy, so that the stored job stays whole. One reference, or null.
Job* withoutPrivateParts(Job& job) {
  // Encoding and decoding with the answer's own route code gives the copy what that route carries.
  // Empty bytes mean the encoding failed.
  const std::string bytes = record_bytes::encode(job, kQueryRoute);
  if (bytes.empty()) return nullptr;
  std::string error;
  auto* copy = static_cast<Job*>(record_bytes::decode(bytes, kQueryRoute, KIND_Job, error));
  if (copy == nullptr) {
    dprintfx(D_ALWAYS, "QUERY: Cannot copy job %s for the answer: %s.\n", job.name.data(),
             error.c_str());
    // Null makes sendQueryJobs leave the job out; it does not fall back to sending the stored job
    // whole.
    return nullptr;
  }
  copy->jcfText = "";
  UiLink<Step>* link = nullptr;
  // link holds the position of the walk and has to start as null.
  for (Step* s = copy->getFirstJobStep(link); s; s = copy->getNextJobStep(link))
    s->stepVars().environment = "";
  return copy;
}

}  // namespace

// The request lives as long as the transaction, because the query commands and enableRoute read it
// until the answer is out.
QueryInboundTransaction::~QueryInboundTransaction() {
  if (request_) Element::free_elem(request_);
}

void QueryInboundTransaction::do_command() {
  ZmDaemon* d = ZmDaemon::theZmDaemon;
  ZqStream& s = stream();
  request_ = new QueryParms(CmdParms::CMD_USER);
  dprintfx(D_ENTRY, "@@@ Query\n");
  s.decode();
  // route_decode gets the pointer by reference and could put another element there, so the result
  // counts only if e is still request_. That keeps the type known without a cast.
  Element* e = request_;
  status = Element::route_decode(s, e) && e == request_;
  if (!status) {
    // An element other than request_ has no other owner here; request_ itself is left to the
    // destructor.
    if (e != request_) Element::free_elem(e);
    dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
    // The stream was reading until now and must be turned round before the ending integer. The
    // asker then gets an empty list.
    s.encode();
    d->sendEndingInteger(s);
  } else {
    // The record's user is the sender's claim; the proven sender stands for it.
    const ProvenIdentity& who = identity();
    const int uid = static_cast<int>(who.uid);
    const char* name = who.user.data();
    if (request_->userName.length() > 0 && request_->userName != who.user)
      dprintfx(D_SCHEDD, "QUERY: Sender %s names itself %s; taken as %s.\n", name,
               request_->userName.data(), name);
    const int flags = request_->flags;
    // The order of these tests decides when several flags are set: QUERY_ALL wins over the rest,
    // and ids win over user, class and reservation. With QUERY_JOBID and QUERY_USER together,
    // queryIdCmd runs and the user list is not looked at.
    if (flags & QueryParms::QUERY_ALL) {
      dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ALL from user %d (%s).\n", uid, name);
      d->queryAllCmd(s, this);
    } else if (flags & (QueryParms::QUERY_JOBID | QueryParms::QUERY_STEPID)) {
      dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ID from user %d (%s).\n", uid, name);
      d->queryIdCmd(s, this);
    } else if (flags & (QueryParms::QUERY_USER | QueryParms::QUERY_CLASS |
                        QueryParms::QUERY_RESERVATION_ID)) {
      dprintfx(D_SCHEDD, "QUERY: Starting QUERY from user %d (%s).\n", uid, name);
      d->queryCmd(s, this);
    } else {
      dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
      s.encode();
      d->sendEndingInteger(s);
    }
  }
  dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", identity().user.data());
}

// Returns 1 to let the element travel and 0 to leave it out. Without a request everything but a
// null element passes.
int QueryInboundTransaction::enableRoute(Element* e) {
  if (e == nullptr) return 0;
  const int f = request_ ? request_->flags : QueryParms::QUERY_ALL;
  const int bySteps = QueryParms::QUERY_CLASS | QueryParms::QUERY_RESERVATION_ID;
  // These queries select whole jobs. A user query joined with a class or reservation is not among
  // them: it falls through to the filter by step id.
  if ((f & (QueryParms::QUERY_ALL | QueryParms::QUERY_JOBID)) ||
      ((f & QueryParms::QUERY_USER) && !(f & bySteps)))
    return 1;
  if (!(f & (QueryParms::QUERY_STEPID | bySteps))) {
    dprintfx(D_ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
    return 1;
  }
  // Only steps are filtered; the job record around them and its other parts always pass.
  if (e->sub_type() != KIND_Step) return 1;
  const string& id = static_cast<Step*>(e)->id();
  // With an empty stepIds no step travels.
  return std::find(stepIds.begin(), stepIds.end(), id) != stepIds.end() ? 1 : 0;
}

int ZmDaemon::sendEndingInteger(ZqStream& stream) {
  Element* ending = Element::allocate_int(JobArrivedOutboundTransaction::ENDING_INTEGER);
  // The caller's route code is put back whether or not the element went out.
  const RouteFlag_t saved = stream.routeFlag();
  stream.setRouteFlag(kQueryRoute);
  int ok = Element::route_element(stream, ending);
  stream.setRouteFlag(saved);
  if (!ok) {
    dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
  } else if (!(ok = stream.endofrecord(1))) {
    dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
  } else {
    dprintfx(D_STREAM, "%s, fd = %d.\n", "sendEndingInteger", stream.get_fd());
  }
  // The integer is allocated for this one answer and is freed on success and failure alike.
  Element::free_elem(ending);
  return ok;
}

// Takes over one reference for each job in the list and leaves the list empty, so a caller can
// fill it again for a second batch. It does not end the record.
void ZmDaemon::sendQueryJobs(ZqStream& stream, std::vector<ScheddJob*>& jobs) {
  static const char* const fn = "void ZmDaemon::sendQueryJobs(ZqStream&, ScheddJob list)";
  stream.encode();
  const RouteFlag_t saved = stream.routeFlag();
  stream.setRouteFlag(kQueryRoute);
  // The answer goes to the sender the transport proved; outside a query nobody is.
  auto* query = dynamic_cast<QueryInboundTransaction*>(current_transaction());
  const ProvenIdentity& who = query ? query->identity() : ProvenIdentity::unproven();
  const DoorPolicy policy = doorPolicy();
  for (ScheddJob* j : jobs) {
    Job* job = j->job();
    // A job that cannot be routed is passed over: the next one is sent.
    if (job != nullptr && seesPrivateParts(*job, who, policy)) {
      Element* e = job;
      Element::route_element(stream, e);
    } else if (job != nullptr) {
      if (Job* copy = withoutPrivateParts(*job)) {
        Element* e = copy;
        Element::route_element(stream, e);
        copy->rel_ref("spool");
      }
    }
    // The reference is dropped only after routing, since job points into what j holds.
    j->dropRef(fn);
  }
  stream.setRouteFlag(saved);
  jobs.clear();
}

void ZmDaemon::queryAllCmd(ZqStream& stream, QueryInboundTransaction*) {
  static const char* const fn = "void ZmDaemon::queryAllCmd(ZqStream&, QueryInboundTransaction*)";
  std::vector<ScheddJob*> jobs = collectJobs(fn);
  sendQueryJobs(stream, jobs);
  sendEndingInteger(stream);
}

void ZmDaemon::queryIdCmd(ZqStream& stream, QueryInboundTransaction* t) {
  QueryParms* q = t->request();
  std::vector<ScheddJob*> jobs;
  // The tree lock is held for one lookup and released before anything is written to the stream. A
  // job found must come with a reference, because sendQueryJobs drops one.
  auto lookUp = [&](const string& id) {
    string key = id;
    ScheddLockGuard g(globalScheddTreeLock, "queryIdCmd", "globalScheddTreeLock");
    if (ScheddJob* j = jobTree.do_find(&key)) {
      dprintfx(D_SCHEDD, "QUERY: Found job %s.\n", id.data());
      jobs.push_back(j);
    }
  };
  if (q->flags & QueryParms::QUERY_JOBID) {
    dprintfx(D_SCHEDD, "QUERY: Starting QUERY_JOBID.\n");
    for (int i = 0; i < q->jobs.size(); ++i) {
      dprintfx(D_SCHEDD, "QUERY: Looking for jobid %s.\n", q->jobs[i].data());
      lookUp(q->jobs[i]);
    }
    // This batch goes out while QUERY_JOBID is still set, so enableRoute lets all steps of these
    // jobs travel.
    sendQueryJobs(stream, jobs);
  }
  for (int i = 0; i < q->steps.size(); ++i) t->stepIds.push_back(q->steps[i]);
  // QUERY_JOBID has to be cleared before the second batch; with it set, enableRoute would pass
  // each step without looking at stepIds.
  if (q->flags & QueryParms::QUERY_STEPID) {
    // From here on the steps are filtered by id.
    q->flags &= ~QueryParms::QUERY_JOBID;
    dprintfx(D_SCHEDD, "QUERY: Starting QUERY_STEPID.\n");
    std::vector<string> wanted;
    for (int i = 0; i < q->steps.size(); ++i) {
      string job = jobOfStep(q->steps[i]);
      // Jobs on the request's job list are passed over, and steps of one job lead to one lookup:
      // "h.5.0" and "h.5.1" both give "h.5", which enters wanted once.
      if (listed(q->jobs, job) || std::find(wanted.begin(), wanted.end(), job) != wanted.end())
        continue;
      wanted.push_back(job);
    }
    for (const string& job : wanted) {
      dprintfx(D_SCHEDD, "QUERY: Looking for stepid %s.\n", job.data());
      lookUp(job);
    }
    if (!jobs.empty()) sendQueryJobs(stream, jobs);
  }
  // When no batch was sent the stream is still set to read, so it is turned here as well.
  stream.encode();
  sendEndingInteger(stream);
}

void ZmDaemon::queryCmd(ZqStream& stream, QueryInboundTransaction* t) {
  static const char* const fn = "void ZmDaemon::queryCmd(ZqStream&, QueryInboundTransaction*)";
  QueryParms* q = t->request();
  std::vector<ScheddJob*> all = collectJobs(fn), jobs;
  const bool byClass = q->flags & QueryParms::QUERY_CLASS;
  const bool byReservation = q->flags & QueryParms::QUERY_RESERVATION_ID;
  for (ScheddJob* j : all) {
    // Each job in all carries a reference from collectJobs.
    Job* job = j->job();
    bool selected = true;
    if ((q->flags & QueryParms::QUERY_USER) && !listed(q->users, job->credential().userName))
      selected = false;
    // Class and reservation must both match on the same step. A job with one step of the right
    // class and another with the right reservation is not selected; one matching step is enough to
    // select it.
    if (selected && (byClass || byReservation)) {
      selected = false;
      UiLink<Step>* link = nullptr;
      for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
        // The lock covers the reading of this step's class, reservation and id, and is released
        // before the next step.
        Step::readLock(s, fn, __LINE__);
        const bool pick = (!byClass || listed(q->classes, s->stepVars().className)) &&
                          (!byReservation || listed(q->reservations, s->reservationId));
        if (pick) t->stepIds.push_back(s->id());
        Step::unlock(s, fn, __LINE__);
        selected = selected || pick;
      }
    }
    // The reference either moves on with the job to sendQueryJobs or is dropped here, so each is
    // given up once.
    if (selected)
      jobs.push_back(j);
    else
      j->dropRef(fn);
  }
  sendQueryJobs(stream, jobs);
  sendEndingInteger(stream);
}
