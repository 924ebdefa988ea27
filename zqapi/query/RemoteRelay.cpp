/*
 * Sends a command to this machine's job queue daemon for another cluster and gathers the answers
 * arriving on a port of its own. zq_relay_command starts the listener, writes its address into the
 * command, sends it and then waits. The listener's thread turns incoming records into
 * ZqRelayAnswer objects and queues them under a mutex. The waiting caller empties that queue until
 * an answer with flags 1 ends the exchange or time runs out.
 */
#include "lib/query/RemoteRelay.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "lib/model/CmdParms.h"
#include "lib/model/ReturnData.h"
#include "lib/model/ZqMCluster.h"
#include "lib/object/Element.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ToolExchange.h"
#include "lib/query/ToolListener.h"
#include "lib/query/ZqQuery.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/Machine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"
#include "zqapi/net/Socket.h"
#include "zqapi/query/Exchange.h"
#include "zqapi/trans/TransHeader.h"
#include "zqapi/util/HostName.h"

namespace {
constexpr int RETURN_NUMBER = 136;
constexpr int CONNECT_S = 20, ANSWER_S = 60;
}  // namespace

struct ZqReturnListener::State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<ZqRelayAnswer> answers;
  // Last, so that it stops before what its thread fills goes.
  ToolListener listener;

  void take(ZqStream& s) {
    s.decode();
    Element* e = nullptr;
    ReturnData* r = nullptr;
    // r stays null when decoding fails and also when the element is of another type, so one branch
    // below frees both cases and sends no answer.
    if (Element::route_decode(s, e) && e != nullptr) r = dynamic_cast<ReturnData*>(e);
    if (r == nullptr) {
      Element::free_elem(e);
      return;
    }
    // This reference is given back under the same label by the deleter of a.record, so the record
    // lives as long as any copy of the answer.
    r->get_ref("ZqReturnListener");
    s.skiprecord();
    s.encode();
    int one = 1;
    if (s.route(one)) s.endofrecord(1);
    ZqRelayAnswer a;
    a.rc = r->rc;
    a.cmd = r->cmd;
    a.flags = r->flags;
    a.messages = r->messages.data();
    // For other records codes, entries and texts stay empty.
    if (auto* m = dynamic_cast<ModifyReturnData*>(r)) {
      for (int i = 0; i < m->codes.size(); ++i) a.codes.push_back(m->codes[i]);
      for (int i = 0; i < m->texts.size(); ++i) a.entries.push_back(m->texts[i].data());
      for (int i = 0; i < m->moreTexts.size(); ++i) a.texts.push_back(m->moreTexts[i].data());
    }
    // The record goes with the answer; its last copy lets it go.
    a.record = std::shared_ptr<ReturnData>(r, [](ReturnData* d) { d->rel_ref("ZqReturnListener"); });
    // The lock is taken only after the stream work, so a slow sender does not hold up waitFinal.
    std::lock_guard<std::mutex> l(m);
    answers.push_back(a);
    cv.notify_all();
  }
};

ZqReturnListener::ZqReturnListener() : state_(std::make_unique<State>()) {}

ZqReturnListener::~ZqReturnListener() { state_->listener.stop(); }

bool ZqReturnListener::start(std::string& why) {
  State& st = *state_;
  // Takes the answers of this machine's job queue daemon, and nobody else's.
  Machine* self = Machine::get_machine(localOfficialHostname());
  return st.listener.start(RETURN_NUMBER, self, self,
                           [&st](ZqStream& s, const ProvenIdentity&) { st.take(s); }, why);
}

int ZqReturnListener::port() const { return state_->listener.port(); }

// Call it after start, because port() is stored in the command as the place to answer to. The
// local reference holds env until setRemote is done with it.
void ZqReturnListener::address(CmdParms& parms, const char* target, int issuedCommand, const char* targetHost) {
  auto* env = new RemoteCmdParms;
  env->get_ref("ZqReturnListener::address");
  env->origHost = localOfficialHostname();
  env->socketPort = port();
  env->origCluster =
      ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("CLUSTER_NAME") : string();
  env->targetCluster = target ? target : "";
  env->issuedCommand = issuedCommand;
  if (targetHost) env->targetHost = targetHost;
  parms.setRemote(env);
  env->rel_ref("ZqReturnListener::address");
}

// Returns true after handing over an answer with flags 1, and false when the deadline passes with
// an empty queue. The deadline is set once, so intermediate answers do not extend it.
bool ZqReturnListener::waitFinal(int wait_s, const std::function<void(const ZqRelayAnswer&)>& each) {
  State& st = *state_;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  std::unique_lock<std::mutex> l(st.m);
  for (;;) {
    while (!st.answers.empty()) {
      ZqRelayAnswer a = st.answers.front();
      st.answers.pop_front();
      // The callback runs unlocked so that the listener can go on queueing. The answer is copied
      // and popped first, since the queue may change meanwhile.
      l.unlock();
      if (each) each(a);
      l.lock();
      if (a.flags == 1) return true;
    }
    // At the deadline wait_until still returns the state of the predicate, so an answer already
    // queued is handled before giving up.
    if (st.cv.wait_until(l, until, [&] { return !st.answers.empty(); })) continue;
    return false;
  }
}

// Looks at the first name in the list alone and ignores case: with "east,west" and the local
// cluster EAST the result is empty, though west follows.
std::string zq_named_other_cluster() {
  const char* list = getenv("ZQ_CLUSTER_LIST");
  if (list == nullptr) return "";
  string names(list);
  string first = names.token(" ,\t");
  if (first.length() == 0) return "";
  const string local =
      ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("CLUSTER_NAME") : string();
  if (stricmp(first.data(), local.data()) == 0) return "";
  return first.data();
}

// Returns 0 after a final answer, -1 when the request was not accepted, and -2 when it was
// accepted but no final answer came in time, in which case the command may still be carried out.
// final_rc is written only with 0.
int zq_relay_command(CmdParms& parms, const char* cluster, int issuedCommand, int wait_s,
                     int* final_rc, std::string& why,
                     const std::function<void(const ZqRelayAnswer&)>& each, const char* targetHost) {
  ApiProcess* p = ApiProcess::create(0);
  if (p == nullptr || !p->configured()) {
    why = "the configuration could not be read";
    return -1;
  }
  ZqReturnListener listener;
  if (!listener.start(why)) {
    why = "cannot listen for the answers: " + why;
    return -1;
  }
  listener.address(parms, cluster, issuedCommand, targetHost);
  // The local job queue daemon writes in who proved to ask; the record's claim is only that.
  parms.uid = static_cast<int>(getuid());
  parms.userName = user_name_of(getuid());
  parms.cmdNumber = 135;
  Machine* local = Machine::get_machine(localOfficialHostname());
  // Here 0 means accepted, so the start value must differ from it.
  int answer = -1;
  const bool sent = zq_tool_exchange(
      135, local, daemon_port(QUERY_SCHEDD),
      [&](ZqStream& s) {
        s.encode();
        Element* e = &parms;
        if (!Element::route_element(s, e) || !s.endofrecord(1)) return false;
        s.decode();
        return s.route(answer) != 0;
      },
      CONNECT_S, ANSWER_S);
  if (!sent || answer != 0) {
    why = sent ? "the job queue daemon of this machine refused the request (" +
                     std::to_string(answer) + ")"
               : "the job queue daemon of this machine could not be reached";
    return -1;
  }
  int rc = 0;
  const bool ended = listener.waitFinal(wait_s, [&](const ZqRelayAnswer& a) {
    // Each answer overwrites rc: values 4 and then 0 with flags 1 leave 0, the one from the final
    // answer.
    rc = a.rc;
    if (each) each(a);
  });
  if (!ended) {
    why = "no final answer came from cluster " + std::string(cluster ? cluster : "") + " within " +
          std::to_string(wait_s) + " seconds";
    return -2;
  }
  if (final_rc) *final_rc = rc;
  return 0;
}
