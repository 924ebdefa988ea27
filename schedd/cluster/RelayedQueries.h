#pragma once
// Queries relayed from another cluster, carried out at this cluster's inbound job queue
// daemon once 142 has been taken (see CommandRelay.h and RelayedCommands.h).
//
// By the query as issued: clusters (18), machines (32), classes (119) and the Grallix machine
// (150) are asked of this cluster's central manager; jobs (31) of the job queue daemon on the
// target host, or of the central manager when none is named; the multicluster (141) of the job
// queue daemon on the target host, or of this daemon itself. A job query with the analysis flag
// (zqq -s) runs the job query tool here instead (ZqqsProcess.h). What the asked daemon answers
// goes back in one reply record of the query's kind (lib/model/ReturnData.h) to the job queue
// daemon the request came through, which hands it to the waiting tool.
//
// Each relay is an outbound transaction on the asked daemon's queue: every failed attempt
// records its message (2539-853 parameters not sent, 2539-854 end of record not sent, 2539-855
// no count, 2539-859 an answer that did not read), and the reply of a later successful attempt
// carries them. The query command relays try six times in all, the job query four; then the
// reply says 2539-858 after the recorded messages, with rc -5 when the last reading failed,
// else -9. An answer over the bounds below is not retried: it is answered at once with rc -5.
// A job or multicluster query naming a host this cluster does not know, and a query kind this
// daemon does not relay, are answered at once (-3, -9).
#include <atomic>

#include "lib/trans/TransAction.h"
#include "lib/util/String.h"
#include "schedd/cluster/OwedAnswers.h"

class QueryParms;
class RemoteCmdParms;
class ReturnData;
class ZqStream;

namespace relayedqueries {

// What this daemon reads from a daemon of its cluster before it sends it to another cluster.
enum {
  MAX_ELEMENTS = 200000,  // records of a list, and the entries of each class vector
  MAX_VERSION = 256,      // characters of a version text
};

// Carries out the query (env.issuedCommand, to which query.issuedCommand is set: 18, 31, 32,
// 119, 141, 150) for the user of another cluster. When it is called the request has been
// acknowledged 0; the record's user name and uid are the user of this cluster it acts for
// (mapped when a user mapper is configured); its host list is in this cluster's canonical
// form and, for a job query (31), its user list mapped; env.inboundSchedd names this machine.
// The caller holds a reference on query for the call: whatever keeps the record past the call
// takes its own. Every path ends in exactly one final answer to the waiting process
// (relay::sendCmdReturnData or relay::sendReturnData towards env.origSchedd of
// env.origCluster).
void carryOut(QueryParms& query, RemoteCmdParms& env);

}  // namespace relayedqueries

// One relay of a query inside this cluster (the query's own transaction number); the kinds
// below read their answers.
class RelayedQueryOutboundTransaction : public OutboundTransAction, public owedanswers::Debt {
 public:
  // Takes a reference on query.
  RelayedQueryOutboundTransaction(int number, QueryParms* query, int limit, const char* target);
  ~RelayedQueryOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;
  int enqueued(MachineQueue* queue) override;
  void dequeued() override;
  // The daemon ends before the answer came: 2539-858 with rc -9.
  void answerAtEnd() override;

  int attempts() const { return attempts_; }
  const string& errorText() const { return error_text_; }

 protected:
  enum Read { READ_OK, READ_FAILED, READ_TOO_LARGE };
  // Reads the answer (the stream decoding) into a new reply record (one reference, returned
  // in reply); on failure records its message and leaves reply null.
  virtual Read readAnswer(ZqStream& s, ReturnData*& reply) = 0;
  // A reply of this kind with nothing in it (one reference).
  virtual ReturnData* emptyReply() = 0;
  // Sends what the asker hears when every attempt failed: rc and text.
  virtual void giveUp(int rc, const string& text);
  // True for the one caller that sends the final answer.
  bool claim() { return !answered_.exchange(true); }
  void start() override;
  // Formats message number of set 56 (its first argument the query header and ": ", then
  // args), logs it for fn and appends it to the error text.
  template <class... A>
  void record(const char* fn, int number, const char* fmt, A... args);
  // Completes reply (rc, the waiting process, text added to its messages) and sends it;
  // releases it.
  void sendReply(ReturnData* reply, int rc, const string& text);
  string header() const;
  static ReturnData* held(ReturnData* r);
  // The outcome of a list read (1 read, 0 failed, -1 over the bound) for r.
  Read finish(const char* fn, int got, ReturnData* r, ReturnData*& reply, const char* item);
  // A read of item that failed (r released) / that went over the bound (r released, reply an
  // empty one).
  Read failed(const char* fn, ReturnData* r, const char* item);
  Read tooLarge(const char* fn, ReturnData* r, ReturnData*& reply, const char* item);

  QueryParms* query_;
  const char* target_;  // the asked daemon, in the messages
  int limit_;
  std::atomic<int> attempts_{0};
  int rc_ = 0;
  std::atomic<bool> answered_{false};
  bool recorded_ = false;  // the running attempt recorded its failure
  string error_text_;
};
