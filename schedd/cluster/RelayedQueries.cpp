/*
 * Carries out a query that another cluster relayed here: carryOut picks who can answer, and a
 * transaction sends the query to that daemon, reads the answer and returns it to the Schedd the
 * request came from. The shared base does the sending, the retries and the final reply, while the
 * kinds supply an empty reply of their type and a readAnswer that tells success, a failed attempt
 * and an oversized answer apart. A read answer, the last failed attempt and the daemon's end can
 * each produce the final reply, so all three must pass claim() first. Analyses, unknown hosts and
 * unknown queries are answered without a transaction.
 */
#include "schedd/cluster/RelayedQueries.h"

#include <atomic>
#include <cstdarg>
#include <functional>

#include "lib/frame/NetProcess.h"
#include "lib/model/CmdParms.h"
#include "lib/model/Grallix.h"
#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ReturnData.h"
#include "lib/model/ZqClass.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"
#include "lib/thread/Semaphore.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/cluster/CommandRelay.h"
#include "schedd/cluster/MClusterQuery.h"
#include "schedd/cluster/ZqqsProcess.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"

namespace {

const char* const kLabel = "RelayedQueryOutboundTransaction";
const char* const CM = "central manager";
const char* const SCHEDD = "Schedd";
const char* const SCHEDD_OR_CM = "Schedd or CM";

string formatV(int set, int number, const char* fmt, va_list ap) {
  return Printer::format(Printer::textCatalogue(), true, set, number, fmt, ap);
}

// The arguments pass through C varargs, so they must be plain values that match the format, such
// as const char* or int. A string has to go in as its data().
string catalogued(int set, int number, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  string text = formatV(set, number, fmt, ap);
  va_end(ap);
  return text;
}

int scheddPort() {
  return ZmDaemon::theZmDaemon ? ZmDaemon::theZmDaemon->netprocessStreamPort() : 9605;
}

// The central manager this daemon uses now, by name.
string currentCM() {
  // The cast of a null pointer gives null, so the name is simply empty while there is no network
  // process, one of another type, or no central manager.
  NetProcess* p = NetProcess::theNetProcess;
  auto* z = dynamic_cast<ZqNetProcess*>(p);
  Machine* m = z ? z->centralManager() : nullptr;
  return m ? m->name() : string();
}

// Reads the typed elements of a query answer up to the ending integer into records; false
// (with what failed in why) when one does not read or is no T, READ_TOO_LARGE past the bound.
template <class T, class R>
int readList(ZqStream& s, R* reply, const std::function<void(T*)>& each) {
  // The result is 1 for a complete list, 0 for a failed read or a wrong type and -1 for too many
  // elements; finish() goes by the sign. Records appended before a failure stay in reply, which
  // the caller then releases as a whole.
  int n = 0;
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return 0;
    if (e->type() == KIND_Integer) {
      Element::free_elem(e);
      break;
    }
    T* t = dynamic_cast<T*>(e);
    if (t == nullptr) {
      Element::free_elem(e);
      return 0;
    }
    // n already counts the element in hand, so exactly MAX_ELEMENTS records are accepted. With a
    // bound of 3, the fourth element would be freed and give -1.
    if (++n > relayedqueries::MAX_ELEMENTS) {
      Element::free_elem(e);
      return -1;
    }
    // The machine query passes nullptr here, and calling an empty std::function would throw.
    if (each) each(t);
    reply->records.append(t, kLabel);
  }
  s.skiprecord();
  return 1;
}

// ---- the kinds ----------------------------------------------------------------------------

class QueryClustersCmdOutboundTransaction : public RelayedQueryOutboundTransaction {
 public:
  // 18 is the transaction's number, which sendReply also puts into the reply's cmd. 5 is the
  // number of failed attempts that are followed by another, so the query is tried six times at
  // most.
  explicit QueryClustersCmdOutboundTransaction(QueryParms* q) : RelayedQueryOutboundTransaction(18, q, 5, CM) {}

 protected:
  ReturnData* emptyReply() override { return held(new QclusterReturnData); }
  Read readAnswer(ZqStream& s, ReturnData*& reply) override {
    static const char* const fn = "virtual void QueryClustersCmdOutboundTransaction::do_command()";
    // The cast holds because emptyReply() of this same class made the object. The two must change
    // together; the other kinds rely on the same pairing.
    auto* r = static_cast<QclusterReturnData*>(emptyReply());
    // The records name the central manager this daemon uses, whatever the answer said.
    const string cm = currentCM();
    // The name is looked up once before the loop, so all records of one answer name the same
    // central manager even if it changes meanwhile.
    const int got = readList<ZqCluster>(s, r, [&](ZqCluster* c) { c->active_cm = cm; });
    return finish(fn, got, r, reply, "Cluster");
  }
};

class QueryMachinesCmdOutboundTransaction : public RelayedQueryOutboundTransaction {
 public:
  explicit QueryMachinesCmdOutboundTransaction(QueryParms* q) : RelayedQueryOutboundTransaction(32, q, 5, CM) {}

 protected:
  ReturnData* emptyReply() override { return held(new QmachineReturnData); }
  Read readAnswer(ZqStream& s, ReturnData*& reply) override {
    static const char* const fn = "virtual void QueryMachinesCmdOutboundTransaction::do_command()";
    dprintfx(D_MUSTER, "(VERIDO)QueryMachinesCmdOutboundTransaction::do_command: Sending query machines request to CM.\n");
    auto* r = static_cast<QmachineReturnData*>(emptyReply());
    return finish(fn, readList<ZqMachine>(s, r, nullptr), r, reply, "Machine");
  }
};

class QueryRemoteJobOutboundTransaction : public RelayedQueryOutboundTransaction {
 public:
  // target only names the asked daemon in the error texts. Where the query really goes is decided
  // by the queue that carryOut puts the transaction on.
  QueryRemoteJobOutboundTransaction(QueryParms* q, const char* target)
      : RelayedQueryOutboundTransaction(31, q, 3, target) {}

 protected:
  ReturnData* emptyReply() override { return held(new QJobReturnData); }
  Read readAnswer(ZqStream& s, ReturnData*& reply) override {
    static const char* const fn = "virtual void QueryRemoteJobOutboundTransaction::do_command()";
    auto* r = static_cast<QJobReturnData*>(emptyReply());
    const int got = readList<Job>(s, r, [&](Job* j) {
      dprintfx(D_MUSTER, "(VERIDO) %s: Received Job %s.\n", fn, j->name.data());
    });
    if (got == 0) dprintfx(D_ALWAYS, "(VERIDO) %s: Cannot receive data from CM or Schedd.\n", fn);
    return finish(fn, got, r, reply, "Job");
  }
};

class QueryClassesCmdOutboundTransaction : public RelayedQueryOutboundTransaction {
 public:
  explicit QueryClassesCmdOutboundTransaction(QueryParms* q) : RelayedQueryOutboundTransaction(119, q, 5, CM) {}

 protected:
  ReturnData* emptyReply() override { return held(new QclassReturnData); }
  Read readAnswer(ZqStream& s, ReturnData*& reply) override {
    static const char* const fn = "virtual void QueryClassesCmdOutboundTransaction::do_command()";
    dprintfx(D_MUSTER, "(VERIDO)QueryClassesCmdOutboundTransaction::do_command: Sending query classes request to CM.\n");
    static const char* const items[] = {"classNames", "maximumSlots", "freeSlots", "classConstraints"};
    auto* r = static_cast<QclassReturnData*>(emptyReply());
    // The four lists, then the class records (not relayed), then the ending integer.
    int index = 0;
    // The position alone tells what an element is: 0 fills classNames, 1 maxSlots, 2 freeSlots, 3
    // constraints, and from 4 on it is a class record. An integer at 0 to 3 therefore means a
    // missing list and fails the attempt, while from 4 on it is the regular end.
    for (;;) {
      Element* e = nullptr;
      const char* item = items[index < 4 ? index : 3];
      if (!Element::route_decode(s, e) || e == nullptr) return failed(fn, r, item);
      if (e->type() == KIND_Integer) {
        Element::free_elem(e);
        if (index < 4) return failed(fn, r, item);
        break;
      }
      if (index < 4) {
        bool ok = e->type() == KIND_Array &&
                  (index == 0 ? e->to_vector(r->classNames) != 0
                              : e->to_vector(index == 1 ? r->maxSlots : index == 2 ? r->freeSlots : r->constraints) != 0);
        const int size = index == 0 ? r->classNames.size()
                                    : (index == 1 ? r->maxSlots : index == 2 ? r->freeSlots : r->constraints).size();
        // Freed before the tests, so that neither return below leaks the element; ok was taken
        // while it still existed.
        Element::free_elem(e);
        if (!ok) return failed(fn, r, item);
        if (size > relayedqueries::MAX_ELEMENTS) return tooLarge(fn, r, reply, item);
      } else {
        Element::free_elem(e);
        // index counts the four lists too, and the first class record has index 4. With a bound of
        // 100, 97 records would pass (4 to 100) and the next would be too many.
        if (index > relayedqueries::MAX_ELEMENTS) return tooLarge(fn, r, reply, "classRecords");
      }
      ++index;
    }
    s.skiprecord();
    // This cluster's classes, as its configuration names them.
    config_read(ZqConfig::configLock(), fn);
    // The configuration lock is held from the lookup to the end of the loop, since the stanzas
    // belong to the configuration. After the release, tree is only compared with null and no
    // longer followed.
    ZqStanzaTree* tree = ZqConfig::select_tree(ZQ_STANZA_CLASS);
    if (tree) {
      dprintfx(D_LOCKING, " LOCK: Requested lock for class bt_ptr in %s\n", fn);
      dprintfx(D_LOCKING, " LOCK: Acquired lock for class bt_ptr in %s\n", fn);
      for (ZqStanza* st : tree->file_order())
        if (!st->isDefault()) r->localClassNames.insert(st->name());
      dprintfx(D_LOCKING, " LOCK: Released lock for class bt_ptr in %s\n", fn);
    }
    config_release(ZqConfig::configLock(), fn);
    if (tree == nullptr) {
      record(fn, 32, "%s2539-857 The remote Schedd failed to find the configuration in cluster %s.\n",
             query_->remote()->targetCluster.data());
      relay::sendCmdReturnData(*query_->remote(), 0, 0, 135, -9, error_text_);
    }
    reply = r;
    return READ_OK;
  }
  // The class query's give-up is a text result.
  void giveUp(int rc, const string& text) override { relay::sendCmdReturnData(*query_->remote(), 0, 1, 135, rc, text); }
};

class QueryMClusterCmdOutboundTransaction : public RelayedQueryOutboundTransaction {
 public:
  explicit QueryMClusterCmdOutboundTransaction(QueryParms* q) : RelayedQueryOutboundTransaction(141, q, 5, SCHEDD) {}

 protected:
  ReturnData* emptyReply() override { return held(new QMclusterReturnData); }
  Read readAnswer(ZqStream& s, ReturnData*& reply) override {
    static const char* const fn = "virtual void QueryMClusterCmdOutboundTransaction::do_command()";
    dprintfx(D_MUSTER, "(VERIDO)QueryMClusterCmdOutboundTransaction::do_command: Sending query mcluster request to Schedd.\n");
    int count = 0;
    // No reply object exists yet, so there is nothing to release. rc_ stays 0 here, which reInit
    // turns into -9 if this was the last attempt.
    if (!s.route(count) || !s.skiprecord()) {
      record(fn, 30, "%s2539-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will Retry.\n");
      return READ_FAILED;
    }
    auto* r = static_cast<QMclusterReturnData*>(emptyReply());
    // A negative count is taken as the Schedd's answer, not as a broken read: the code falls
    // through to READ_OK, and the requester gets an empty list with rc -5 and this text, without
    // another attempt.
    if (count < 0) {
      rc_ = -5;
      record(fn, 31, "%s2539-856 A bad ack (<0) was received while reading the MCluster objects from the Schedd.\n");
    } else if (count > relayedqueries::MAX_ELEMENTS) {
      return tooLarge(fn, r, reply, "ZqMCluster");
    } else {
      for (int i = 0; i < count; ++i) {
        Element* e = nullptr;
        ZqMCluster* c = nullptr;
        // e and c are kept apart because an element of another type decodes well and then fails
        // the cast: c is null while e still holds the element that has to be freed.
        if (Element::route_decode(s, e) && e != nullptr) c = dynamic_cast<ZqMCluster*>(e);
        if (c == nullptr) {
          Element::free_elem(e);
          record(fn, 34, "%s2539-859 The %s route from the %s failed. Will retry.\n", "ZqMCluster", target_);
          r->rel_ref(kLabel);
          return READ_FAILED;
        }
        r->records.append(c, kLabel);
      }
      Machine* m = peerMachine();
      const int version = m ? m->getLastKnownVersion() : Machine::VERSION_UNKNOWN;
      // A peer whose version is not known yet may send it: reading past the record's end
      // fails without waiting.
      if (count > 0 && (version == Machine::VERSION_UNKNOWN || version > mclusterquery::VERSION_WITHOUT_TEXT)) {
        string text;
        // A missing version text does not spoil the records already read: the reply goes out
        // without it. It is logged only when the peer's version is known and says that the text
        // should have come. An overlong text is cut to MAX_VERSION characters.
        if (s.route(text) && text.length() > 0) {
          r->version = text.length() > relayedqueries::MAX_VERSION ? text.substr(0, relayedqueries::MAX_VERSION) : text;
        } else if (version != Machine::VERSION_UNKNOWN) {
          dprintfx(D_ALWAYS, "(VERIDO)%s:  Error receiving version\n", fn);
        }
      }
    }
    s.skiprecord();
    reply = r;
    return READ_OK;
  }
};

class QueryGxCmdOutboundTransaction : public RelayedQueryOutboundTransaction {
 public:
  explicit QueryGxCmdOutboundTransaction(QueryParms* q) : RelayedQueryOutboundTransaction(150, q, 5, CM) {}

 protected:
  ReturnData* emptyReply() override { return held(new QgxReturnData); }
  Read readAnswer(ZqStream& s, ReturnData*& reply) override {
    static const char* const fn = "virtual void QueryGxCmdOutboundTransaction::do_command()";
    dprintfx(D_MUSTER, "(VERIDO)%s: Sending query Grallix request to CM.\n", fn);
    int count = 0;
    if (!s.route(count) || !s.skiprecord()) {
      // Unlike the same failure in the multicluster query, this one sets rc_, so giving up after
      // it reports -5 and not -9.
      rc_ = -5;
      record(fn, 34, "%s2539-859 The %s route from the %s failed. Will retry.\n", "GXL machine count", target_);
      return READ_FAILED;
    }
    auto* r = static_cast<QgxReturnData*>(emptyReply());
    if (count <= 0) {
      // The central manager has no Grallix machine to show: asking again changes nothing.
      rc_ = -5;
      record(fn, 34, "%s2539-859 The %s route from the %s failed. Will retry.\n", "GXL", target_);
      reply = r;
      return READ_OK;
    }
    auto* m = new GxMachine;
    r->setMachine(m);
    const RouteFlag_t keep = s.routeFlag();
    s.setRouteFlag(0x38000096);
    const int ok = m->routeFastPath(s);
    // Restored before ok is tested, so the stream gets its own flags back after a failed read too,
    // and skiprecord below already runs with them.
    s.setRouteFlag(keep);
    if (!ok) return failed(fn, r, "GXL");
    s.skiprecord();
    reply = r;
    return READ_OK;
  }
};

}  // namespace

// ---- the common shape ---------------------------------------------------------------------

RelayedQueryOutboundTransaction::RelayedQueryOutboundTransaction(int number, QueryParms* query, int limit,
                                                                 const char* target)
    : OutboundTransAction(number, SOCKET_STREAM), query_(query), target_(target), limit_(limit) {
  // The transaction waits on a queue after carryOut has returned. This reference keeps the query
  // alive until the destructor, because header() and sendReply() still read the requester's data
  // through it.
  query_->get_ref(kLabel);
}

RelayedQueryOutboundTransaction::~RelayedQueryOutboundTransaction() { query_->rel_ref(kLabel); }

string RelayedQueryOutboundTransaction::header() const { return query_->remote()->queryDebugHeader(); }

// The reference taken here must be given back exactly once: by failed() or tooLarge() when the
// object is dropped, by sendReply() once it is sent, or by do_command when the claim is lost.
ReturnData* RelayedQueryOutboundTransaction::held(ReturnData* r) {
  r->get_ref(kLabel);
  return r;
}

template <class... A>
void RelayedQueryOutboundTransaction::record(const char* fn, int number, const char* fmt, A... args) {
  // The prefix fills the first %s, so every format given to record must begin with one, and args
  // fill the places after it.
  const string prefix = header() + ": ";
  const string text = catalogued(56, number, fmt, prefix.data(), args...);
  dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, text.data());
  // Texts are added and not replaced, so the requester sees the whole course: a query that
  // succeeds at its third attempt returns rc 0 with the texts of the two failed attempts in its
  // messages.
  error_text_ += text;
  recorded_ = true;
}

RelayedQueryOutboundTransaction::Read RelayedQueryOutboundTransaction::finish(const char* fn, int got,
                                                                              ReturnData* r, ReturnData*& reply,
                                                                              const char* item) {
  if (got > 0) {
    reply = r;
    return READ_OK;
  }
  if (got < 0) return tooLarge(fn, r, reply, item);
  return failed(fn, r, item);
}

RelayedQueryOutboundTransaction::Read RelayedQueryOutboundTransaction::failed(const char* fn, ReturnData* r,
                                                                              const char* item) {
  // This code lasts until the next do_command resets it. If no attempt follows, it is the rc that
  // giveUp reports.
  rc_ = -5;
  record(fn, 34, "%s2539-859 The %s route from the %s failed. Will retry.\n", item, target_);
  r->rel_ref(kLabel);
  return READ_FAILED;
}

RelayedQueryOutboundTransaction::Read RelayedQueryOutboundTransaction::tooLarge(const char* fn, ReturnData* r,
                                                                                ReturnData*& reply,
                                                                                const char* item) {
  // More than another cluster is sent: the answer goes without it, and asking again would
  // read as much again.
  rc_ = -5;
  record(fn, 34, "%s2539-859 The %s route from the %s failed. Will retry.\n", item, target_);
  dprintfx(D_ALWAYS, "(VERIDO) %s: the answer holds more than %d %s entries; it is not sent on.\n", fn,
           static_cast<int>(relayedqueries::MAX_ELEMENTS), item);
  r->rel_ref(kLabel);
  // The partly filled object is dropped and a new one takes its place, so the requester never gets
  // a cut list that looks complete; the recorded text and rc -5 say why it is empty.
  reply = emptyReply();
  return READ_TOO_LARGE;
}

// Clearing the mark lets reInit tell an attempt that recorded its own failure from one that ended
// before it could.
void RelayedQueryOutboundTransaction::start() { recorded_ = false; }

void RelayedQueryOutboundTransaction::do_command() {
  const char* fn = "virtual void RelayedQueryOutboundTransaction::do_command()";
  // Without this reset, the -5 of an earlier failed attempt would go out with a good answer.
  rc_ = 0;
  ZqStream& s = *transactionStream();
  s.encode();
  Element* e = query_;
  if (!Element::route_element(s, e)) {
    // Only the job query reports -5 for a failed send. The other kinds leave 0 here, which becomes
    // -9 when reInit gives up.
    if (number() == 31) rc_ = -5;
    record(fn, 28, "%s2539-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n", target_);
    status = 0;
    return;
  }
  if (!s.endofrecord(1)) {
    if (number() == 31) rc_ = -5;
    record(fn, 29, "%s2539-854 An error occurred sending endofrecord. Will Retry.\n");
    status = 0;
    return;
  }
  s.decode();
  // What readAnswer must keep to: with READ_FAILED it has released its object and reply stays
  // null; with the other two results reply is set and carries one reference, which passes to the
  // code below.
  ReturnData* reply = nullptr;
  const Read r = readAnswer(s, reply);
  if (r == READ_FAILED) {
    status = 0;
    return;
  }
  // READ_TOO_LARGE comes here as well: it counts as an answered attempt, so the query is not sent
  // again.
  status = 1;
  // Answered already when the daemon is ending.
  if (!claim()) {
    reply->rel_ref(kLabel);
    return;
  }
  sendReply(reply, rc_, error_text_);
}

// Takes over the caller's reference on reply and gives it back after sending, so the caller must
// not use reply afterwards. origHost and socketPort identify the waiting process, origCluster and
// origSchedd the way back to it.
void RelayedQueryOutboundTransaction::sendReply(ReturnData* reply, int rc, const string& text) {
  const RemoteCmdParms& env = *query_->remote();
  reply->flags = 1;
  reply->rc = rc;
  reply->desthostname = env.origHost;
  reply->socketport = env.socketPort;
  reply->cmd = number();
  reply->messages += text;
  relay::sendReturnData(reply, env.origCluster, env.origSchedd);
  reply->rel_ref(kLabel);
}

void RelayedQueryOutboundTransaction::giveUp(int rc, const string& text) { sendReply(emptyReply(), rc, text); }

int RelayedQueryOutboundTransaction::enqueued(MachineQueue* queue) {
  // The transaction is listed as owing an answer from here until dequeued(). In both methods the
  // list is updated before the base class is called, and nothing of this object is used after that
  // call.
  owedanswers::owe(this, this);
  return OutboundTransAction::enqueued(queue);
}

void RelayedQueryOutboundTransaction::dequeued() {
  owedanswers::paid(this);
  OutboundTransAction::dequeued();
}

void RelayedQueryOutboundTransaction::answerAtEnd() {
  static const char* const fn = "virtual void RelayedQueryOutboundTransaction::answerAtEnd()";
  if (!claim()) return;
  // The queue's thread may still be in an attempt: only texts of this call's own. The
  // attempt under way counts as tried.
  const string prefix = header() + ": ";
  // With two failed attempts and a third under way, attempts_ is 2 and the text says 3 times.
  const string text =
      catalogued(56, 33, "%s2539-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
                 prefix.data(), target_, attempts_.load() + 1);
  dprintfx(D_ALWAYS, "(VERIDO) %s: %s", fn, text.data());
  // giveUp builds a reply of its own, so the one that the queue's thread may be filling at this
  // moment is left alone. rc_ is not read either, for the same reason; -9 is given directly.
  giveUp(-9, text);
}

int RelayedQueryOutboundTransaction::reInit(int) {
  const char* fn = "virtual OutboundTransAction::_reinit_rc RelayedQueryOutboundTransaction::reInit(int)";
  // Once the answer is out, for instance from answerAtEnd, a failed attempt must not lead to
  // another one.
  if (answered_) return 0;
  // An attempt that never reached the asked daemon recorded nothing yet: its parameters were
  // not sent.
  if (!recorded_)
    record(fn, 28, "%s2539-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n", target_);
  recorded_ = false;
  // The count is the transaction's own; the argument is ignored. With limit_ 3, the first three
  // failures give 1, 2 and 3 and are retried; the fourth gives 4, and the text below says 4 times.
  if (++attempts_ <= limit_) return 1;
  // rc_ is still 0 when the failure set no code, and giving up with it would look like success to
  // the requester.
  if (rc_ == 0) rc_ = -9;
  record(fn, 33, "%s2539-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
         target_, attempts_.load());
  if (claim()) giveUp(rc_, error_text_);
  return 0;
}

// ---- the dispatch -------------------------------------------------------------------------

namespace relayedqueries {

namespace {

// An answer of kind R that no daemon of this cluster gave: rc and text.
template <class R>
void answerAtOnce(const RemoteCmdParms& env, int issued, int rc, const string& text) {
  // Does the work of sendReply where no transaction exists. The reference is taken before sending
  // and released after it, so the object lasts through the call.
  auto* r = new R;
  r->get_ref(kLabel);
  r->flags = 1;
  r->rc = rc;
  r->cmd = issued;
  r->messages = text;
  r->desthostname = env.origHost;
  r->socketport = env.socketPort;
  relay::sendReturnData(r, env.origCluster, env.origSchedd);
  r->rel_ref(kLabel);
}

// Relays go on queues of their own, a few per asked daemon taken in turn, each retrying
// within seconds: behind this daemon's own traffic, or behind another relay's back-off, a
// relay's attempts would outlast the asker's wait.
enum { RELAY_LANES = 16, FIRST_LANE = 100 };
// One counter serves all machines. Its values 0 to 15 give lanes 100 to 115, and 16 gives 100
// again. The turn stays even when the unsigned counter wraps, because its range is a multiple of
// 16.
std::atomic<unsigned> nextLane{0};

int queueOnLane(Machine* m, int port, OutboundTransAction* tx) {
  const int lane = FIRST_LANE + static_cast<int>(nextLane.fetch_add(1) % RELAY_LANES);
  MachineQueue* q = m->queueFor(SOCKET_STREAM, port, nullptr, lane);
  // Set before enQueue, so that the policy already holds for the first transaction on a new lane.
  // Later calls on the same lane set the same values again.
  q->setRetryPolicy({0, 1, 8});
  return q->enQueue(tx, m);
}

int queueCM(OutboundTransAction* tx) {
  auto* z = dynamic_cast<ZqNetProcess*>(NetProcess::theNetProcess);
  Machine* cm = z ? z->centralManager() : nullptr;
  if (cm == nullptr) {
    // No central manager known yet: the daemon's own queue waits for one.
    NetProcess* p = NetProcess::theNetProcess;
    return p ? p->queueNegotiator(tx) : 0;
  }
  const int port =
      ZqConfig::this_cluster ? ZqConfig::this_cluster->get_int("NEGOTIATOR_STREAM_PORT", 9614, 1, 65535) : 9614;
  return queueOnLane(cm, port, tx);
}

// The machine of this cluster named host (its machine list); null for any other name.
Machine* clusterMachine(const string& host) {
  SimpleVector<string> machines(0, 5);
  ZqConfig::machine_list(machines);
  // The host name comes from the other cluster's request, so it must match an entry of the machine
  // list before get_machine is called with it.
  for (int i = 0; i < machines.size(); ++i)
    if (Machine::nameCompare(machines[i].data(), host.data()) == 0) return Machine::get_machine(host.data());
  return nullptr;
}

int queueSchedd(Machine* m, OutboundTransAction* tx) { return queueOnLane(m, scheddPort(), tx); }

// The query tool run here for the analysis (zqq -s): its text is the answer.
void analyse(QueryParms& query, RemoteCmdParms& env, const string& header) {
  // The joined text is only for the log. The tool gets steps and jobs as separate lists below.
  string args;
  for (int i = 0; i < query.steps.size(); ++i) args += query.steps[i] + " ";
  for (int i = 0; i < query.jobs.size(); ++i) args += query.jobs[i] + " ";
  dprintfx(D_MUSTER, "(VERIDO) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: zqq -s %s\n", header.data(),
           args.data());
  SimpleVector<string> steps(0, 5), jobs(0, 5);
  for (int i = 0; i < query.steps.size(); ++i) steps.insert(query.steps[i]);
  for (int i = 0; i < query.jobs.size(); ++i) jobs.insert(query.jobs[i]);
  string output;
  // The output is needed for the answer, so this call waits for the tool, and carryOut returns
  // only after it has finished.
  const int rc = zqqs::zqqsProcess(steps, jobs, query.userName, env.targetCluster, output);
  dprintfx(D_MUSTER,
           "(VERIDO)ScheddRemoteCmdInboundTransaction::QueryJobsCmd: send zqq -s output to the local "
           "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
           env.origHost.data(), env.socketPort, env.origCluster.data());
  // A tool that did not run is a failure for the asker, whatever the helper's own number.
  relay::sendCmdReturnData(env, 0, 1, 135, rc == 0 ? 0 : -1, output);
}

}  // namespace

void carryOut(QueryParms& query, RemoteCmdParms& env) {
  static const char* const sig = "virtual void ScheddRemoteCmdInboundTransaction::do_command()";
  env.inboundSchedd = relay::thisHost();
  const string header = env.queryDebugHeader();
  // The number in the remote parameters comes first; the query's own number is used only when that
  // one is 0 or negative.
  const int issued = env.issuedCommand > 0 ? env.issuedCommand : query.issuedCommand;
  switch (issued) {
    case 18:
      dprintfx(D_MUSTER,
               "%s:ScheddRemoteCmdInbound::do_command: QueryClustersCmd: Sending QueryClustersCmdOutboundTransaction "
               "to CM for status request.\n",
               header.data());
      // The transaction takes its own reference on the query, so the caller may release its own as
      // soon as carryOut returns. From then on the requester is read from query.remote(), not from
      // env, so remote() must not be null.
      queueCM(new QueryClustersCmdOutboundTransaction(&query));
      return;
    case 32:
      dprintfx(D_MUSTER,
               "%s:ScheddRemoteCmdInbound::do_command: QueryMachinesCmd: Sending QueryMachinesCmdOutboundTransaction "
               "to CM for status request.\n",
               header.data());
      queueCM(new QueryMachinesCmdOutboundTransaction(&query));
      return;
    case 119:
      dprintfx(D_MUSTER,
               "%s:ScheddRemoteCmdInbound::do_command: QueryClassesCmd: Sending QueryClassesCmdOutboundTransaction to "
               "CM.\n",
               header.data());
      queueCM(new QueryClassesCmdOutboundTransaction(&query));
      return;
    case 150:
      dprintfx(D_MUSTER,
               "%s:ScheddRemoteCmdInbound::do_command: QueryGxCmd: Sending QueryGxCmdOutboundTransaction to CM for "
               "status request.\n",
               header.data());
      queueCM(new QueryGxCmdOutboundTransaction(&query));
      return;
    case 31: {
      // Tested before the target host, so an analysis runs here even when the request names a
      // host.
      if (query.flags & QueryParms::QUERY_ANALYSIS) {
        analyse(query, env, header);
        return;
      }
      if (env.targetHost.length() == 0) {
        dprintfx(D_MUSTER,
                 "(VERIDO) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                 "QueryRemoteJobOutboundTransaction to CM.\n",
                 header.data());
        queueCM(new QueryRemoteJobOutboundTransaction(&query, SCHEDD_OR_CM));
        return;
      }
      Machine* m = clusterMachine(env.targetHost);
      if (m == nullptr) {
        // Answered, not left waiting.
        const string text = header + ":ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Host " + env.targetHost +
                            " could not be found in cluster " + env.targetCluster + ".\n";
        dprintfx(D_ALWAYS, "(VERIDO) %s: %s", sig, text.data());
        answerAtOnce<QJobReturnData>(env, issued, -3, text);
        return;
      }
      dprintfx(D_MUSTER,
               "(VERIDO) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
               "QueryRemoteJobOutboundTransaction to Schedd on %s.\n",
               header.data(), m->name().data());
      queueSchedd(m, new QueryRemoteJobOutboundTransaction(&query, SCHEDD_OR_CM));
      return;
    }
    case 141: {
      // Without a target host this daemon's own machine is asked, and not the central manager as
      // for the job query.
      Machine* m = env.targetHost.length() == 0 ? Machine::get_machine(relay::thisHost().data())
                                                : clusterMachine(env.targetHost);
      if (m == nullptr) {
        const string text = header + ":ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host " +
                            env.targetHost + " could not be found in cluster " + env.targetCluster + ".\n";
        dprintfx(D_ALWAYS, "(VERIDO) %s: %s", sig, text.data());
        answerAtOnce<QMclusterReturnData>(env, issued, -3, text);
        return;
      }
      dprintfx(D_MUSTER,
               "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Sending QueryMClusterCmdOutboundTransaction "
               "to Schedd for status request.\n",
               header.data());
      queueSchedd(m, new QueryMClusterCmdOutboundTransaction(&query));
      return;
    }
    default: {
      dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd.\n",
               header.data());
      // An unknown number gets an answer too, since the process in the other cluster would
      // otherwise wait for nothing. It goes out as a text result, because no reply type belongs to
      // the number.
      const string text = header + ": The query " + string(issued) + " is not relayed in cluster " +
                          env.targetCluster + ".\n";
      relay::sendCmdReturnData(env, 0, 1, 135, -9, text);
      return;
    }
  }
}

}  // namespace relayedqueries
