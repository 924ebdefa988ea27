#include "lib/query/ZqQuery.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/model/Job.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Context.h"
#include "lib/object/Element.h"
#include "lib/query/ApiProcess.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/TransAction.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/trans/TransHeader.h"
#include "zqapi/util/HostName.h"

namespace {

// What the waiting tool and the queue's delivery thread share.
struct Outcome {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int rc = QUERY_NO_CONNECTION;
  std::vector<Element*> objs;
};

// One query on one connection: the parameters record, then the answer's records up to the
// ending integer. Never tried again: a tool that did not get its answer reports it.
class QueryOutboundTransaction : public OutboundTransAction {
 public:
  QueryOutboundTransaction(int number, QueryParms& parms, std::shared_ptr<Outcome> out,
                           std::function<bool(Element*)> accepts)
      : OutboundTransAction(number, SOCKET_STREAM),
        parms_(parms),
        out_(std::move(out)),
        accepts_(std::move(accepts)) {}

  int reInit(int) override { return 0; }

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
    for (;;) {
      Element* e = nullptr;
      if (!Element::route_decode(*s, e) || e == nullptr) {
        // A refusal (a plain integer) or a broken answer: nothing of it counts.
        dprintfx(D_ALWAYS, "Cannot receive the answer to transaction %d.\n", number());
        for (Element* g : got) Element::free_elem(g);
        std::lock_guard<std::mutex> l(out_->m);
        out_->rc = QUERY_NO_DATA;
        return;
      }
      if (e->type() == KIND_Integer) {
        Element::free_elem(e);
        break;
      }
      if (accepts_(e))
        got.push_back(e);
      else
        Element::free_elem(e);
    }
    s->skiprecord();
    status = 1;
    std::lock_guard<std::mutex> l(out_->m);
    out_->objs = std::move(got);
    out_->rc = out_->objs.empty() ? QUERY_NOTHING_FOUND : QUERY_OK;
  }

  void dequeued() override {
    OutboundTransAction::dequeued();
    std::lock_guard<std::mutex> l(out_->m);
    out_->done = true;
    out_->cv.notify_all();
  }

 private:
  QueryParms& parms_;
  std::shared_ptr<Outcome> out_;
  std::function<bool(Element*)> accepts_;
};

int portOf(int daemon) {
  ZqSettings* c = ZqConfig::this_cluster;
  switch (daemon) {
    case QUERY_CM:
      return c ? c->get_int("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535) : 9614;
    case QUERY_SCHEDD:
      return c ? c->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535) : 9605;
    case QUERY_STARTD:
      return c ? c->get_int("STARTD_STREAM_PORT", 9611, 1, 65535) : 9611;
  }
  return 0;
}

// The cluster ZQ_CLUSTER_LIST names when it is not this one.
bool otherCluster(std::string& name) {
  const char* list = getenv("ZQ_CLUSTER_LIST");
  if (list == nullptr || *list == '\0') return false;
  const string local =
      ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("CLUSTER_NAME") : string();
  if (strcmpx(list, local.data()) == 0) return false;
  name = list;
  return true;
}

}  // namespace

ZqQuery::ZqQuery(int objectKind, int transaction, int daemons)
    : transaction_(transaction), daemons_(daemons) {
  ApiProcess* p = ApiProcess::create(0);
  if (!p->configured())
    throw new ZqError(D_CATALOG | 3, 1, nullptr, 1, 16,
                      "%1$s: 2512-023 Could not obtain configuration data.\n", dprintf_command());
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
  if (connect_s > 0) connect_s_ = connect_s;
  if (answer_s > 0) answer_s_ = answer_s;
}

Element* ZqQuery::getObjs(int daemon, const char* host, int* count, int* rc) {
  freeObjs();
  if (count) *count = 0;
  int result = QUERY_BAD_REQUEST;
  Machine* target = nullptr;
  if (daemon >= 0 && daemon <= QUERY_CM && (daemons_ & (1 << daemon))) {
    std::string other;
    if (daemon == QUERY_CM && otherCluster(other)) {
      // A tool's -X cycle asks that cluster's central manager; a cluster this one does not
      // know has none to ask.
      ZqMCluster* c = ZqMCluster::find(other.c_str());
      if (c && c->central_managers.size() > 0) {
        string name(c->central_managers[0]);
        adjustHostName(name);
        target = Machine::get_machine(name.data());
      }
      if (c) c->rel_ref("ZqQuery::getObjs");
    } else if (host && *host) {
      string name(host);
      adjustHostName(name);
      target = Machine::get_machine(name.data());
    } else if (daemon == QUERY_CM) {
      target = ApiProcess::theApiProcess->centralManager();
    } else {
      target = Machine::get_machine(localOfficialHostname());
    }
  }
  if (target != nullptr) {
    parms_->daemon = daemon;
    auto out = std::make_shared<Outcome>();
    auto* tx = new QueryOutboundTransaction(transaction_, *parms_, out,
                                            [this](Element* e) { return accepts(e); });
    tx->get_ref("ZqQuery::getObjs");
    auto* queue = new MachineStreamQueue(nullptr, portOf(daemon));
    queue->setRetryPolicy({1, 1, 1});
    queue->setTimeouts(connect_s_, answer_s_);
    if (queue->enQueue(tx, target)) {
      std::unique_lock<std::mutex> l(out->m);
      // The queue bounds each step; this bounds the whole exchange as well.
      out->cv.wait_for(l, std::chrono::seconds(connect_s_ + answer_s_ + 5),
                       [&] { return out->done; });
      const bool done = out->done;
      l.unlock();
      if (!done) tx->purge();
    }
    queue->shutdown();
    queue->waitStopped(10000);
    queue->rel_ref("ZqQuery::getObjs");
    {
      std::lock_guard<std::mutex> l(out->m);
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
  if (rc) *rc = result;
  if (count) *count = static_cast<int>(objs_.size());
  next_ = 0;
  return nextObj();
}

Element* ZqQuery::nextObj() { return next_ < objs_.size() ? objs_[next_++] : nullptr; }

void ZqQuery::freeObjs() {
  for (Element* e : objs_) {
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
