// The job control calls of the library: modify (35), preempt (95) and move (143) to the
// central manager, checkpoint (94) to a step's job queue daemon.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <cerrno>
#include <string>

#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/StepCmdParms.h"
#include "lib/object/Element.h"
#include "lib/object/RoutedArray.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/RemoteRelay.h"
#include "lib/query/SubmitReturn.h"
#include "lib/query/ToolExchange.h"
#include "lib/query/ZqAdmin.h"
#include "lib/query/ZqCommand.h"
#include "lib/query/ZqQuery.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Identity.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/net/Socket.h"
#include "zqapi/query/Exchange.h"
#include "zqapi/trans/TransHeader.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/ProcId.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

constexpr int CONNECT_S = 20, ANSWER_S = 120;
// The central manager's answer to a move whose job has a step that may not move.
constexpr int MOVE_REFUSED_WITH_REASON = -3;
// How long a waiting checkpoint command waits for the outcome.
constexpr int CKPT_WAIT_S = 3600;

int fail(ZqError** error, int code, ZqError* e) {
  if (error) {
    *error = e;
  } else {
    delete e;
  }
  zq_record_error(nullptr);
  return code;
}

template <class... A>
ZqError* plain(const char* fmt, A... args) {
  return new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr, fmt, args...);
}

// The version and the configuration every call needs; 0 when both are there.
int frame(int version, ZqError** error) {
  if (error) *error = nullptr;
  zq_record_error(nullptr);
  const char* me = dprintf_command();
  if (version != ZQ_API_VERSION)
    return fail(error, ZQ_JC_BAD_REQUEST,
                plain("%s: The interface version %d is not supported.\n", me, version));
  ApiProcess* p = ApiProcess::create(0);
  if (!p->configured())
    return fail(error, ZQ_JC_NO_CONFIG,
                zq_no_config_error(me));
  return 0;
}

// The central manager the request goes to: this cluster's. For another cluster that
// ZQ_CLUSTER_LIST names the request is relayed instead (relay_to_cluster): null, with *code the
// relay's outcome (0 taken) and its texts in *error. Null with *error set when there is none.
Machine* centralManager(ZqError** error, int* code, CmdParms& request) {
  const char* me = dprintf_command();
  const std::string other = zq_named_other_cluster();
  if (!other.empty()) {
    std::string text;
    *code = relay_to_cluster(request, other, -1, text) == 0 ? 0 : ZQ_JC_REFUSED;
    if (*code != 0) fail(error, *code, plain("%s", text.c_str()));
    else if (!text.empty()) dprintfx(D_ALWAYS | D_NOHEADER, "%s", text.c_str());
    return nullptr;
  }
  Machine* cm = ApiProcess::create(0)->centralManager();
  if (cm != nullptr) return cm;
  *code = fail(error, ZQ_JC_NOT_SENT, plain("%s: No central manager is configured.\n", me));
  return nullptr;
}

void claimCaller(CmdParms& parms, int number) {
  parms.uid = static_cast<int>(getuid());
  parms.userName = user_name_of(getuid());
  parms.cmdNumber = number;
}

// Sends record as number to target and reads one integer, then what more reads of the rest of
// the answer (when given); false when it was not answered.
bool sendAndAnswer(int number, Machine* target, int port, Element* record, int& answer,
                   const std::function<bool(ZqStream&)>& more = nullptr) {
  return zq_tool_exchange(
      number, target, port,
      [&](ZqStream& s) {
        s.encode();
        Element* e = record;
        if (!Element::route_element(s, e) || !s.endofrecord(1)) return false;
        s.decode();
        if (!s.route(answer)) return false;
        return !more || more(s);
      },
      CONNECT_S, ANSWER_S);
}

int notReached(ZqError** error, Machine* target) {
  return fail(error, ZQ_JC_NOT_SENT,
              plain("%s: The request could not be delivered to %s, or it was not answered.\n",
                    dprintf_command(), target->name().data()));
}

// The texts of the central manager's refusal codes of a change.
const char* modifyRefusal(int code) {
  switch (code) {
    case -12: return "The job step is not in an idle-like state";
    case -13: return "Only a Zorqen administrator may change this attribute of the job step";
    case -14: return "Only the owner of the job step or a Zorqen administrator may change it";
    case -15: return "The job step is not known to the central manager";
    case -16: return "The job step is not running";
    case -17: return "The owner of the job step may not use that class";
    case -18: return "The group of the job step may not use that class";
    case -19: return "The change would make the job step overlap a reservation";
    case -20: return "The job step is terminating";
    case -21: return "A job step that may not be preempted would overlap a reservation";
    case -22: return "The Grallix shape is not valid";
    case -23: return "The job step is no Grallix job step";
    case -24: return "The Grallix size is not valid";
    case -25: return "The Grallix value is not valid";
    case -26: return "The Grallix partition name is empty";
    case -27: return "The Grallix partition is set: that attribute cannot be changed";
    case -28: return "The resource statement is not valid for the job step";
    case -30: return "The cluster option cannot be changed";
    case -31: return "That attribute of a scale-across job step cannot be changed";
    case -32: return "The scale-across job step is being scheduled";
    case -33: return "The class is not valid for a data staging job step";
    case -34: return "A data staging job step cannot be made preemptable";
  }
  return "The central manager refused the change";
}



// A refused change: every refusal, each its own line, chained in order.
int refusedChange(ZqError** error, const Vector<int>& codes, const Vector<string>& entries,
                  const Vector<string>& texts) {
  const char* me = dprintf_command();
  ZqError* head = nullptr;
  const int n = std::max(codes.size(), entries.size());
  for (int i = n; i-- > 0;) {
    // The central manager's own text is a whole message; a code is told in ours.
    if (i < texts.size() && texts[i].length() > 0) {
      head = new ZqError(D_ALWAYS | D_NOHEADER, 1, head, "%s\n", texts[i].data());
      continue;
    }
    const std::string entry = i < entries.size() ? entries[i].data() : "";
    const std::string text = i < codes.size() ? std::string(modifyRefusal(codes[i])) + ": " + entry + "."
                                              : "The job step " + entry + " was not changed.";
    head = new ZqError(D_ALWAYS | D_NOHEADER, 1, head, "%s: %s\n", me, text.c_str());
  }
  if (head == nullptr) head = plain("%s: The central manager refused the change.\n", me);
  fail(error, ZQ_MODIFY_REFUSED, head);
  return ZQ_MODIFY_REFUSED;
}
}  // namespace

int zq_modify_kind_is_text(int kind) {
  switch (kind) {
    case 4: case 5: case 9: case 11: case 13: case 14: case 15: case 16: case 17: case 19:
      return 1;
  }
  return 0;
}

int zq_modify(int version, ZqError** error, ZqModifyParm** params, char** steps) {
  if (int rc = frame(version, error)) return rc;
  const char* me = dprintf_command();
  if (params == nullptr || params[0] == nullptr || steps == nullptr || steps[0] == nullptr)
    return fail(error, ZQ_JC_BAD_REQUEST, plain("%s: No job step or no change was given.\n", me));
  ZqModifyParms request;
  for (ZqModifyParm** p = params; *p; ++p) {
    const int kind = (*p)->kind;
    const void* v = (*p)->value;
    if (kind < 1 || kind > 19 || v == nullptr)
      return fail(error, ZQ_JC_BAD_REQUEST, plain("%s: The change of kind %d is not valid.\n", me, kind));
    Element* value = zq_modify_kind_is_text(kind) ? Element::allocate_string(static_cast<const char*>(v))
                     : kind == 2 ? Element::allocate_int64(*static_cast<const int64_t*>(v))
                                 : Element::allocate_int(*static_cast<const int*>(v));
    request.addChange(kind, value);
  }
  for (char** s = steps; *s; ++s) request.steps.insert(string(*s));
  Vector<int> codes(0, 5);
  Vector<string> entries(0, 5), texts(0, 5);
  const std::string other = zq_named_other_cluster();
  if (!other.empty()) {
    // Another cluster's central manager answers through the job queue daemons; a refusal
    // comes back with its lists and is told as this cluster's own.
    int rc = -1;
    std::string why, said;
    const int relayed = zq_relay_command(request, other.c_str(), -1, REMOTE_WAIT_S, &rc, why,
                                         [&](const ZqRelayAnswer& a) {
                                           said += a.messages;
                                           for (int v : a.codes) codes.insert(v);
                                           for (const std::string& v : a.entries) entries.insert(string(v.c_str()));
                                           for (const std::string& v : a.texts) texts.insert(string(v.c_str()));
                                         });
    if (relayed != 0)
      return fail(error, ZQ_JC_REFUSED,
                  plain("%s%s: The request for cluster %s was not relayed: %s.\n", said.c_str(), me,
                        other.c_str(), why.c_str()));
    if (rc >= 0) {
      if (!said.empty()) dprintfx(D_ALWAYS | D_NOHEADER, "%s", said.c_str());
      return 0;
    }
    if (codes.size() == 0 && entries.size() == 0 && texts.size() == 0)
      return fail(error, ZQ_JC_REFUSED, plain("%s", said.empty() ? "The change was refused.\n" : said.c_str()));
    return refusedChange(error, codes, entries, texts);
  }
  int code = 0;
  Machine* cm = centralManager(error, &code, request);
  if (cm == nullptr) return code;
  claimCaller(request, 35);
  int answer = 0;
  const bool ok = sendAndAnswer(35, cm, daemon_port(QUERY_CM), &request, answer, [&](ZqStream& s) {
    if (answer != -1) return true;
    // The refusals: the codes, the step entries and (from peers that send them) texts.
    s.skiprecord();
    if (!read_routed_array(s, codes) || !read_routed_array(s, entries)) return false;
    read_routed_array(s, texts);
    return true;
  });
  if (!ok) return notReached(error, cm);
  if (answer == 0) return 0;
  if (answer != -1)
    return fail(error, ZQ_JC_REFUSED,
                plain("%s: The central manager refused the request (%d).\n", me, answer));
  return refusedChange(error, codes, entries, texts);
}

int zq_preempt_jobs(int version, ZqError** error, ZqPreemptRequest** requests) {
  if (int rc = frame(version, error)) return rc;
  const char* me = dprintf_command();
  if (requests == nullptr || requests[0] == nullptr)
    return fail(error, ZQ_JC_BAD_REQUEST, plain("%s: No preempt request was given.\n", me));
  const ZqPreemptRequest& r = *requests[0];
  ZqPreemptParms parms;
  parms.preemptType = r.action == 1 ? ZqPreemptParms::PREEMPT_RESUME : ZqPreemptParms::PREEMPT_HOLD;
  parms.method = r.method;
  if (StepSelectParms::fill(parms.users, r.users) || StepSelectParms::fill(parms.hosts, r.hosts))
    return fail(error, ZQ_JC_BAD_REQUEST, plain("%s: An empty name was given.\n", me));
  // The job list as typed names jobs (host.job) and steps (host.job.step): each goes to its
  // list in the central manager's form; what is no id goes as it is (it matches nothing).
  for (char** j = r.jobs; j && *j; ++j) {
    if (**j == '\0') return fail(error, ZQ_JC_BAD_REQUEST, plain("%s: An empty name was given.\n", me));
    const PROC_ID* id = ConvertToProcId(*j);
    if (id == nullptr) {
      parms.jobs.insert(string(*j));
      continue;
    }
    std::string text = std::string(id->host) + "." + std::to_string(id->job_number);
    if (id->step_number >= 0) {
      parms.steps.insert(string((text + "." + std::to_string(id->step_number)).c_str()));
    } else {
      parms.jobs.insert(string(text.c_str()));
    }
  }
  if (parms.users.size() == 0 && parms.hosts.size() == 0 && parms.jobs.size() == 0 &&
      parms.steps.size() == 0 && r.action != 1)
    return fail(error, ZQ_JC_BAD_REQUEST, plain("%s: No job, user or host was given.\n", me));
  int code = 0;
  Machine* cm = centralManager(error, &code, parms);
  if (cm == nullptr) return code;
  claimCaller(parms, 95);
  int answer = 0;
  if (!sendAndAnswer(95, cm, daemon_port(QUERY_CM), &parms, answer)) return notReached(error, cm);
  if (answer == 0) return 0;
  return fail(error, ZQ_JC_REFUSED,
              plain("%s: The central manager refused the request: only a Zorqen administrator may "
                    "preempt or resume job steps, and the request must name steps it knows.\n",
                    me));
}

int zq_move_job(int version, ZqError** error, ZqMoveJobRequest** requests) {
  if (int rc = frame(version, error)) return rc;
  const char* me = dprintf_command();
  if (requests == nullptr || requests[0] == nullptr || requests[0]->cluster == nullptr ||
      requests[0]->job == nullptr || !*requests[0]->cluster || !*requests[0]->job)
    return fail(error, ZQ_JC_BAD_REQUEST, plain("%s: No job or no cluster was given.\n", me));
  ZqMoveJobParms parms;
  parms.jobId = requests[0]->job;
  parms.targetCluster = requests[0]->cluster;
  int code = 0;
  Machine* cm = centralManager(error, &code, parms);
  if (cm == nullptr) return code;
  // The job's daemon tells how the move goes on a port of this process, as for a job
  // submitted to another cluster; it is the host the job id names.
  const std::string jobId = requests[0]->job;
  const size_t dot = jobId.rfind('.');
  Machine* home = Machine::get_machine(dot == std::string::npos ? jobId.c_str() : jobId.substr(0, dot).c_str());
  SubmitReturnListener listener(home);
  std::string why;
  if (home == nullptr || !listener.start(why))
    return fail(error, ZQ_JC_NOT_SENT,
                plain("%s: Cannot listen for the answers of the move: %s.\n", me, why.c_str()));
  listener.expect(jobId);
  auto* env = new RemoteCmdParms;
  env->get_ref("zq_move_job");
  env->origHost = localOfficialHostname();
  env->socketPort = listener.port();
  env->targetCluster = requests[0]->cluster;
  parms.setRemote(env);
  env->rel_ref("zq_move_job");
  claimCaller(parms, 143);
  int answer = 0;
  string reason;
  // A step that may not move: the central manager's reason follows in a record.
  const bool ok = sendAndAnswer(143, cm, daemon_port(QUERY_CM), &parms, answer, [&](ZqStream& s) {
    if (answer != MOVE_REFUSED_WITH_REASON) return true;
    s.skiprecord();
    return s.route(reason) != 0;
  });
  if (!ok) return notReached(error, cm);
  switch (answer) {
    case MOVE_REFUSED_WITH_REASON:
      return fail(error, ZQ_JC_REFUSED, plain("%s", reason.data()));
    case 0: {
      // Each answer is the user's to read; the last one tells the move's outcome.
      int rc = -1;
      bool ended = false;
      SubmitReturnText a;
      while (!ended && listener.next(a, ZQ_MOVE_WAIT_S)) {
        if (a.text.size()) dprintfx(D_ALWAYS | D_NOHEADER, "%s", a.text.c_str());
        rc = a.rc;
        ended = a.kind == 1;
      }
      if (!ended)
        return fail(error, ZQ_JC_NOT_SENT,
                    plain("%s: No final answer about the move of job %s came within %d seconds.\n",
                          me, requests[0]->job, static_cast<int>(ZQ_MOVE_WAIT_S)));
      if (rc < 0)
        return fail(error, ZQ_JC_REFUSED,
                    plain("%s: Job %s was not moved to cluster %s.\n", me, requests[0]->job,
                          requests[0]->cluster));
      return 0;
    }
    case -1:
      return fail(error, ZQ_JC_REFUSED,
                  new ZqError(D_CATALOG | 3, 1, nullptr, 1, 18,
                              "%1$s: 2512-025 Only the Zorqen administrator is permitted to issue "
                              "this command.\n",
                              me));
    case -2:
      return fail(error, ZQ_JC_NO_JOB,
                  plain("%s: The job %s is not known to the central manager.\n", me,
                        requests[0]->job));
  }
  return fail(error, ZQ_JC_REFUSED,
              plain("%s: The central manager refused the request (%d).\n", me, answer));
}

// ---- checkpoint ----

namespace {

// The outcome of a checkpoint as the job queue daemon reports it to the waiting command.
struct CkptOutcome {
  bool final = false;
  int event = -1;
  int returnCode = 0;
  int primary = 0;
  unsigned secondary1 = 0, secondary2 = 0;
  std::string message;
};

// Takes the job queue daemon's checkpoint updates (93) on an ephemeral port until the final
// one: the end, a failure, or a failed start.
class CkptListener {
 public:
  CkptListener(Machine* schedd, Machine* self) : schedd_(schedd), self_(self) {}
  ~CkptListener() {
    for (int& fd : wake_)
      if (fd >= 0) close(fd);
    delete socket_;
  }
  bool start(string& why) {
    socket_ = InternetSocket::bind(0, SOCK_STREAM, nullptr, why);
    if (socket_ == nullptr) return false;
    if (pipe(wake_) != 0) {
      why = strerror(errno);
      return false;
    }
    return true;
  }
  int port() const { return socket_ ? socket_->port() : -1; }

  // The final update for step within seconds; false when none came.
  bool wait(const std::string& step, int seconds, CkptOutcome& out) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      int err = 0;
      SocketConnection* c = socket_->accept(wake_[0], static_cast<int>(left), err);
      if (c == nullptr) {
        if (err == ETIMEDOUT || err == ECANCELED) return false;
        continue;
      }
      if (take(c, step, out)) return true;
    }
  }

 private:
  bool take(SocketConnection* c, const std::string& step, CkptOutcome& out) {
    const sockaddr* peer = c->peerAddress();
    const socklen_t len = c->peerAddressLength();
    ZqStream s(c);
    s.setTimeout(20);
    TransHeader h;
    string why;
    ProvenIdentity id;
    if (read_trans_header(s, h, why) != HeaderRead::Ok || h.number() != 93 ||
        !prove_stream_sender(s, h, peer, len, port(), nullptr, self_, id, why)) {
      dprintfx(D_FULLDEBUG, "%s: a checkpoint update was refused: %s.\n", dprintf_command(), why.data());
      return false;
    }
    // Only the job queue daemon the order went to tells the outcome.
    const char* because = nullptr;
    if (id.machine != schedd_ || !is_daemon_sender(id, &because)) {
      dprintfx(D_FULLDEBUG, "%s: a checkpoint update from %s on %s was refused.\n", dprintf_command(),
               id.user.data(), id.host.data());
      return false;
    }
    auto* d = new CkptUpdateData;
    d->get_ref("zq_ckpt");
    s.decode();
    Element* e = d;
    bool final = false;
    if (Element::route_decode(s, e) && e == d && step == d->stepId.data()) {
      out.event = d->event;
      out.returnCode = d->returnCode;
      out.primary = d->primaryError;
      out.secondary1 = static_cast<unsigned>(d->secondaryError1);
      out.secondary2 = static_cast<unsigned>(d->secondaryError2);
      out.message = d->message.length() ? d->message.data() : d->errorText.data();
      final = d->event == CkptUpdateData::END || d->event == CkptUpdateData::FAILED ||
              d->event == CkptUpdateData::START_FAILURE;
    } else if (e != d) {
      Element::free_elem(e);
    }
    d->rel_ref("zq_ckpt");
    out.final = final;
    return final;
  }

  Machine* schedd_;
  Machine* self_;
  InternetSocket* socket_ = nullptr;
  int wake_[2] = {-1, -1};
};

// The error data's text becomes a copy of text (the caller frees it).
void setCkptError(ZqCkptRequest* r, const std::string& text, int primary = 0, unsigned s1 = 0,
                  unsigned s2 = 0) {
  ZqCkptErrorData* e = r->error;
  if (e == nullptr) return;
  free(e->text);
  e->text = strdup(text.c_str());
  e->length = static_cast<int>(text.size());
  e->primary = primary;
  e->secondary1 = s1;
  e->secondary2 = s2;
}

int ckptFail(ZqCkptRequest* r, int code, const std::string& text) {
  setCkptError(r, text);
  zq_record_error(plain("%s", text.c_str()));
  return code;
}


// A checkpoint for a step of another cluster (ZQ_CLUSTER_LIST): relayed through the job queue
// daemons to the step's own daemon there, host of its id. Nobody here can wait for its outcome:
// 1 (no status information) when the caller would wait, 0 when the order was taken.
int relayCkpt(ZqCkptRequest* r, const std::string& cluster, const string& host) {
  const char* me = dprintf_command();
  CkptParms parms(CmdParms::CMD_USER);
  parms.stepId = r->step;
  parms.ckpt_type = r->action == 1 ? CkptParms::CKPT_TERMINATE
                    : r->action == 2 ? CkptParms::CKPT_HOLD : CkptParms::CKPT_CONTINUE;
  parms.wait = 0;
  int rc = -1;
  std::string why, said;
  const int relayed = zq_relay_command(parms, cluster.c_str(), -1, REMOTE_WAIT_S, &rc, why,
                                       [&](const ZqRelayAnswer& a) { said += a.messages; }, host.data());
  if (relayed != 0)
    return ckptFail(r, ZQ_JC_NOT_SENT,
                    said + me + ": The request for cluster " + cluster + " was not relayed: " + why + ".");
  if (rc < 0) return ckptFail(r, ZQ_JC_REFUSED, said);
  if (!said.empty()) dprintfx(D_ALWAYS | D_NOHEADER, "%s", said.c_str());
  zq_record_error(nullptr);
  if (!r->wait) return 0;
  setCkptError(r, said);
  return 1;
}
}  // namespace

int zq_is_Ondix() { return 0; }

int zq_ckpt(ZqCkptRequest* r) {
  if (r == nullptr) return ZQ_JC_BAD_REQUEST;
  const char* me = dprintf_command();
  ZqError* e = nullptr;
  if (int rc = frame(r->version, &e)) {
    string text;
    e->explain(text);
    delete e;
    return ckptFail(r, rc, text.data());
  }
  if (r->step == nullptr || !*r->step || r->action < 0 || r->action > 2)
    return ckptFail(r, ZQ_JC_BAD_REQUEST, std::string(me) + ": No job step or no valid action was given.");
  // The step's job queue daemon runs on the host of its id (host.job.step).
  std::string id = r->step;
  const size_t last = id.rfind('.');
  const size_t job = last == std::string::npos || last == 0 ? std::string::npos : id.rfind('.', last - 1);
  if (job == std::string::npos || job == 0)
    return ckptFail(r, ZQ_JC_BAD_REQUEST,
                    std::string(me) + ": \"" + id + "\" is not a job step of the form host.jobid.stepid.");
  string hostName(id.substr(0, job).c_str());
  const std::string other = zq_named_other_cluster();
  if (!other.empty()) return relayCkpt(r, other, hostName);
  adjustHostName(hostName);
  // The daemon knows the step by its full host name.
  id = std::string(hostName.data()) + id.substr(job);
  Machine* schedd = Machine::get_machine(hostName.data());
  if (schedd == nullptr)
    return ckptFail(r, ZQ_JC_NOT_SENT, std::string(me) + ": The host " + hostName.data() + " is not known.");
  Machine* self = Machine::get_machine(localOfficialHostname());
  CkptListener listener(schedd, self);
  if (r->wait) {
    string why;
    if (!listener.start(why))
      return ckptFail(r, ZQ_JC_NOT_SENT,
                      std::string(me) + ": Cannot wait for the checkpoint's outcome: " + why.data() + ".");
  }
  auto* parms = new CkptParms(CmdParms::CMD_USER);
  parms->get_ref("zq_ckpt");
  claimCaller(*parms, 94);
  parms->stepId = id.c_str();
  parms->ckpt_type = r->action == 1 ? CkptParms::CKPT_TERMINATE
                     : r->action == 2 ? CkptParms::CKPT_HOLD : CkptParms::CKPT_CONTINUE;
  parms->wait = r->wait ? 1 : 0;
  parms->waitPort = r->wait ? listener.port() : -1;
  parms->requesterHost = localOfficialHostname();
  int answer = 0;
  const bool ok = sendAndAnswer(94, schedd, daemon_port(QUERY_SCHEDD), parms, answer);
  parms->rel_ref("zq_ckpt");
  if (!ok)
    return ckptFail(r, ZQ_JC_NOT_SENT,
                    std::string(me) + ": The checkpoint order could not be delivered to " +
                        hostName.data() + ", or it was not answered.");
  CkptOutcome out;
  if (answer != 1) {
    // A refusal's reason goes to the waiting command as a failed start; it comes at once.
    if (r->wait && listener.wait(id, 30, out) && !out.message.empty())
      return ckptFail(r, ZQ_JC_REFUSED, out.message);
    return ckptFail(r, ZQ_JC_REFUSED,
                    std::string(me) + ": The job queue daemon on " + hostName.data() +
                        " did not take the checkpoint order for job step " + id + ".");
  }
  zq_record_error(nullptr);
  if (!r->wait) return 0;
  if (!listener.wait(id, CKPT_WAIT_S, out)) {
    setCkptError(r, std::string(me) + ": No outcome of the checkpoint of job step " + id + " arrived.");
    return 1;
  }
  r->result = out.event == CkptUpdateData::END && out.returnCode == 0 ? 0 : out.returnCode ? out.returnCode : -1;
  if (r->result != 0) {
    setCkptError(r, out.message.empty() ? "The checkpoint failed." : out.message, out.primary,
                 out.secondary1, out.secondary2);
    if (out.event == CkptUpdateData::START_FAILURE) return ZQ_JC_REFUSED;
  }
  return 0;
}
