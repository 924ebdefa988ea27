/*
 * Asks a daemon for records and hands them to a tool one at a time. A derived query fixes the
 * object kind, the transaction number and the daemons it may ask; getObjs picks the target, runs
 * one QueryOutboundTransaction and moves the records from the shared Outcome to objs_, which
 * nextObj walks. Derived queries override accepts, answerCode or readAnswer to change how an
 * answer is filtered, coded or parsed. When another cluster is named, relayed fetches the records
 * instead. Each getObjs lets go of the previous records, so their pointers must not be used after
 * it.
 */
#include "lib/query/ZqQuery.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/model/Grallix.h"
#include "lib/model/Job.h"
#include "lib/model/PerfData.h"
#include "lib/model/ReturnData.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Context.h"
#include "lib/object/Element.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/RemoteRelay.h"
#include "lib/query/ZqCommand.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/TransAction.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/trans/TransHeader.h"
#include "zqapi/util/HostName.h"
#include "zqapi/query/Exchange.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

// What the waiting tool and the queue's delivery thread share.
struct Outcome : ExchangeDone {
  // rc keeps QUERY_NO_CONNECTION until do_command has an answer or fails to read one, so a send
  // that fails is reported as no connection.
  int rc = QUERY_NO_CONNECTION;
  std::vector<Element*> objs;
};

// One query on one connection: the parameters record, then the answer's records up to the
// ending integer. Never tried again: a tool that did not get its answer reports it.
class QueryOutboundTransaction : public ExchangeTransaction {
 public:
  using Reader = std::function<bool(ZqStream&, std::vector<Element*>&, int&)>;
  QueryOutboundTransaction(int number, QueryParms& parms, std::shared_ptr<Outcome> out,
                           Reader read)
      : ExchangeTransaction(number, out), parms_(parms), out_(std::move(out)), read_(std::move(read)) {}

  void do_command() override {
    ZqStream* s = transactionStream();
    status = 0;
    if (s == nullptr) return;
    s->encode();
    Element* request = &parms_;
    if (!Element::route_element(*s, request) || !s->endofrecord(1)) {
      dprintfx(D_ALWAYS, "Cannot send the query parameters (transaction %d).\n", number());
      return;
    }
    s->decode();
    std::vector<Element*> got;
    int code = 0;
    // read_ runs without the lock, as it waits on the network; got stays private to this thread
    // until it is moved at the end.
    if (!read_(*s, got, code)) {
      // A refusal (a plain integer) or a broken answer: nothing of it counts.
      dprintfx(D_ALWAYS, "Cannot receive the answer to transaction %d.\n", number());
      for (Element* g : got) Element::free_elem(g);
      std::lock_guard<std::mutex> l(out_->m);
      // The request went out but its answer could not be used, which the caller can tell apart
      // from QUERY_NO_CONNECTION.
      out_->rc = QUERY_NO_DATA;
      return;
    }
    s->skiprecord();
    status = 1;
    std::lock_guard<std::mutex> l(out_->m);
    out_->rc = code;
    out_->objs = std::move(got);
  }

 private:
  // A reference to the query's own record, not a copy, so the query must live until the exchange
  // has ended.
  QueryParms& parms_;
  std::shared_ptr<Outcome> out_;
  Reader read_;
};

const char* daemonName(int daemon) {
  static const char* const names[] = {"Zorq_startd", "Zorq_schedd", "Zorq_negotiator"};
  return daemon >= 0 && daemon <= QUERY_CM ? names[daemon] : "daemon";
}

// What zq_error tells of the query that just ended: nothing after an answer (matched or
// not), else why it got none.
void recordOutcome(int result, int daemon, Machine* target, bool named) {
  if (result >= 0 || result == QUERY_NOTHING_FOUND) {
    zq_record_error(nullptr);
    return;
  }
  const char* cmd = dprintf_command();
  ZqError* e = nullptr;
  // The null tests come first because the later branches read target->name().
  if (target == nullptr && named) {
    const char* list = getenv("ZQ_CLUSTER_LIST");
    string first = string(list ? list : "").token(" ,\t");
    e = new ZqError(3, 1, nullptr, "%s: Cluster %s has no central manager known here.\n", cmd,
                    first.data());
  } else if (target == nullptr) {
    e = new ZqError(3, 1, nullptr, "%s: There is no %s to ask.\n", cmd, daemonName(daemon));
  } else if (result == QUERY_NOT_AUTHORIZED) {
    e = new ZqError(3, 1, nullptr, "%s: The %s on %s does not let this user ask.\n", cmd,
                    daemonName(daemon), target->name().data());
  } else if (result == QUERY_NO_CONNECTION) {
    e = new ZqError(3, 1, nullptr, "%s: The %s on %s could not be reached in time.\n", cmd,
                    daemonName(daemon), target->name().data());
  } else {
    e = new ZqError(3, 1, nullptr,
                    "%s: The %s on %s refused the query or its answer did not arrive whole.\n",
                    cmd, daemonName(daemon), target->name().data());
  }
  zq_record_error(e);
}

}  // namespace

// daemons is a bit mask with bit n set for daemon n; (1 << QUERY_SCHEDD) | (1 << QUERY_CM) admits
// those two.
ZqQuery::ZqQuery(int objectKind, int transaction, int daemons)
    : transaction_(transaction), daemons_(daemons) {
  ApiProcess* p = ApiProcess::create(0);
  // Throws before parms_ is allocated, so a failed construction leaves no record to release.
  if (!p->configured())
    throw zq_no_config_error(dprintf_command());
  parms_ = new QueryParms(CmdParms::CMD_USER);
  parms_->get_ref("ZqQuery");
  parms_->objectKind = objectKind;
  parms_->issuedCommand = transaction;
  parms_->uid = static_cast<int>(getuid());
  parms_->userName = user_name_of(getuid());
}

ZqQuery::~ZqQuery() {
  freeObjs();
  parms_->rel_ref("ZqQuery");
}

int ZqQuery::setRequest(int flag, char** list, int, int) {
  return parms_->setRequest(flag, list) < 0 ? -1 : 0;
}

void ZqQuery::setTimeouts(int connect_s, int answer_s) {
  // Zero or a negative value keeps the current timeout, so one can be changed without the other.
  if (connect_s > 0) connect_s_ = connect_s;
  if (answer_s > 0) answer_s_ = answer_s;
}

int ZqQuery::relayed(const std::string& cluster, const char* host) {
  std::string text, why;
  std::shared_ptr<ReturnData> reply;
  int finalRc = -1;
  const int sent = zq_relay_command(
      *parms_, cluster.c_str(), transaction_, REMOTE_WAIT_S, &finalRc, why,
      [&](const ZqRelayAnswer& a) {
        // The texts of all answers are joined, but only an answer flagged 1 brings the record; a
        // later one would replace an earlier.
        text += a.messages;
        if (a.flags == 1) reply = a.record;
      },
      host && *host ? host : nullptr);
  if (sent != 0)
    text += std::string(dprintf_command()) + ": The request for cluster " + cluster + " was not relayed: " + why +
            ".\n";
  zq_record_error(text.empty() ? nullptr : new ZqError(3, 1, nullptr, "%s", text.c_str()));
  // A request that was not relayed outranks the rest. After that, records are kept even when
  // finalRc is negative, so QUERY_NO_DATA can come with records in objs_.
  if (sent != 0) return QUERY_NO_CONNECTION;
  if (reply) takeRelayed(*reply);
  if (finalRc < 0) return QUERY_NO_DATA;
  return objs_.empty() ? QUERY_NOTHING_FOUND : QUERY_OK;
}

// Takes over e, which is freed at once if not accepted. A Context gets a reference that freeObjs
// gives back; other elements are freed there.
void ZqQuery::keep(Element* e) {
  if (e == nullptr) return;
  if (!accepts(e)) {
    Element::free_elem(e);
    return;
  }
  if (auto* c = dynamic_cast<Context*>(e)) c->get_ref("ZqQuery::getObjs");
  objs_.push_back(e);
}

namespace {
template <class R>
bool keepHeld(ReturnData& reply, const std::function<void(Element*)>& keep) {
  // True means the type matched, even with no records, so takeRelayed tries no further type.
  auto* r = dynamic_cast<R*>(&reply);
  if (r == nullptr) return false;
  for (int i = 0; i < r->records.size(); ++i) keep(r->records[i]);
  return true;
}
}  // namespace

void ZqQuery::takeRelayed(ReturnData& reply) {
  auto k = [this](Element* e) { keep(e); };
  if (keepHeld<QJobReturnData>(reply, k) || keepHeld<QmachineReturnData>(reply, k) ||
      keepHeld<QclusterReturnData>(reply, k) || keepHeld<QMclusterReturnData>(reply, k))
    return;
  if (auto* c = dynamic_cast<QclassReturnData*>(&reply)) {
    // As the central manager answers: the four lists.
    keep(Element::allocate_array(KIND_String, c->classNames));
    keep(Element::allocate_array(KIND_Integer, c->maxSlots));
    keep(Element::allocate_array(KIND_Integer, c->freeSlots));
    keep(Element::allocate_array(KIND_Integer, c->constraints));
    return;
  }
  if (auto* g = dynamic_cast<QgxReturnData*>(&reply)) keep(g->machine());
}

Element* ZqQuery::getObjs(int daemon, const char* host, int* count, int* rc) {
  freeObjs();
  if (count) *count = 0;
  // Stays QUERY_BAD_REQUEST when the daemon is outside the mask or no target machine is found, as
  // no exchange is run then.
  int result = QUERY_BAD_REQUEST;
  Machine* target = nullptr;
  bool named = false;
  // The range is tested before the shift, since shifting by a negative or too large count is
  // undefined.
  if (daemon >= 0 && daemon <= QUERY_CM && (daemons_ & (1 << daemon))) {
    // A tool's -X cycle names another cluster: it is asked through this machine's job queue
    // daemon, never at its daemons. The records the query finds there come back in the final
    // answer's return record; the texts of every answer are the errors.
    const std::string other = daemon == QUERY_STARTD ? std::string() : zq_named_other_cluster();
    if (!other.empty()) {
      // The host is passed on only for the job queue daemon. relayed records the error itself, so
      // this path returns without recordOutcome.
      result = relayed(other, daemon == QUERY_SCHEDD ? host : nullptr);
      if (rc) *rc = result;
      if (count) *count = static_cast<int>(objs_.size());
      next_ = 0;
      return nextObj();
    }
    {
      if (host && *host) {
        string name(host);
        adjustHostName(name);
        target = Machine::get_machine(name.data());
      } else if (daemon == QUERY_CM) {
        target = ApiProcess::theApiProcess->centralManager();
      } else {
        target = Machine::get_machine(localOfficialHostname());
      }
    }
  }
  if (target != nullptr) {
    parms_->daemon = daemon;
    auto out = std::make_shared<Outcome>();
    auto* tx = new QueryOutboundTransaction(
        transaction_, *parms_, out,
        [this](ZqStream& s, std::vector<Element*>& got, int& code) {
          return readAnswer(s, got, code);
        });
    tx->get_ref("ZqQuery::getObjs");
    run_exchange(tx, *out, target, daemon_port(daemon), connect_s_, answer_s_);
    {
      std::lock_guard<std::mutex> l(out->m);
      // Without done the exchange did not finish, so it counts as no connection whatever rc holds,
      // and its records are freed, not handed out.
      result = out->done ? out->rc : QUERY_NO_CONNECTION;
      if (out->done) {
        objs_ = std::move(out->objs);
        // The query holds the records it hands out, so that a reader may take and give back
        // references of its own without letting them go.
        for (Element* e : objs_)
          if (auto* c = dynamic_cast<Context*>(e)) c->get_ref("ZqQuery::getObjs");
      } else {
        for (Element* e : out->objs) Element::free_elem(e);
      }
      out->objs.clear();
    }
    tx->rel_ref("ZqQuery::getObjs");
  }
  recordOutcome(result, daemon, target, named);
  if (rc) *rc = result;
  if (count) *count = static_cast<int>(objs_.size());
  next_ = 0;
  return nextObj();
}

bool ZqQuery::readAnswer(ZqStream& s, std::vector<Element*>& got, int& code) {
  for (;;) {
    Element* e = nullptr;
    // A null element is a failure just as a broken stream is; records already in got stay there
    // for do_command to free.
    if (!Element::route_decode(s, e) || e == nullptr) return false;
    if (e->type() == KIND_Integer) {
      int ending = 0;
      e->to_int(ending);
      Element::free_elem(e);
      // A refusal counts as one only when no record came before it. With two records already read,
      // the same ending goes to answerCode, which in the base class gives QUERY_OK.
      code = ending == QUERY_NOT_AUTHORIZED && got.empty() ? QUERY_NOT_AUTHORIZED
                                                          : answerCode(ending, got.size());
      return true;
    }
    if (accepts(e))
      got.push_back(e);
    else
      Element::free_elem(e);
  }
}

int ZqQuery::answerCode(int, size_t records) {
  // The ending integer is ignored here; ZqQueryKdxStat overrides this to read it.
  return records ? QUERY_OK : QUERY_NOTHING_FOUND;
}

// Null marks the end and repeats on further calls. getObjs returns the first record through here,
// so a reader's loop goes on with nextObj and does not see that record twice.
Element* ZqQuery::nextObj() { return next_ < objs_.size() ? objs_[next_++] : nullptr; }

void ZqQuery::freeObjs() {
  for (Element* e : objs_) {
    // rel_ref matches the get_ref taken in getObjs or keep; a Context may live on if a reader
    // holds a reference of its own.
    if (auto* c = dynamic_cast<Context*>(e))
      c->rel_ref("ZqQuery::freeObjs");
    else
      Element::free_elem(e);
  }
  objs_.clear();
  next_ = 0;
}

ZqQueryJobs::ZqQueryJobs()
    : ZqQuery(OBJECT_KIND, TRANSACTION, (1 << QUERY_SCHEDD) | (1 << QUERY_CM)) {}

// Letting through only KIND_Job is what the static_cast in firstJob and nextJob relies on.
bool ZqQueryJobs::accepts(Element* e) { return e->sub_type() == KIND_Job; }

Job* ZqQueryJobs::firstJob(int daemon, const char* host, int* count, int* rc) {
  return static_cast<Job*>(getObjs(daemon, host, count, rc));
}

Job* ZqQueryJobs::nextJob() { return static_cast<Job*>(nextObj()); }

ZqQueryMachines::ZqQueryMachines() : ZqQuery(OBJECT_KIND, TRANSACTION, 1 << QUERY_CM) {}

bool ZqQueryMachines::accepts(Element* e) { return e->sub_type() == KIND_ZqMachine; }

ZqMachine* ZqQueryMachines::firstMachine(const char* host, int* count, int* rc) {
  return dynamic_cast<ZqMachine*>(getObjs(QUERY_CM, host, count, rc));
}

ZqMachine* ZqQueryMachines::nextMachine() { return dynamic_cast<ZqMachine*>(nextObj()); }

ZqQueryKdxStat::ZqQueryKdxStat() : ZqQuery(OBJECT_KIND, TRANSACTION, 1 << QUERY_STARTD) {}

void ZqQueryKdxStat::clearRequest() { parms().flags = 0; }

bool ZqQueryKdxStat::accepts(Element* e) { return e->sub_type() == KIND_KdxStat; }

int ZqQueryKdxStat::answerCode(int ending, size_t records) {
  // Without a record the ending is not looked at: NOT_ENFORCED with one record gives NOT_ENFORCED,
  // with none QUERY_NOTHING_FOUND.
  if (records == 0) return QUERY_NOTHING_FOUND;
  // The daemon's own codes for a step it cannot give figures of; the record is empty then.
  if (ending == STEP_NOT_RUNNING || ending == NOT_ENFORCED) return ending;
  return QUERY_OK;
}
