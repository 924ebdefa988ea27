#pragma once
// The public query interface the tools call: a query object asks one daemon over a stream
// connection (the transaction header with the user's proof, then the query's parameters)
// and keeps the records the daemon answers until freeObjs.
//
// Order of use: construction (throws ZqError* when the process has no configuration);
// setRequest, calls adding up; getObjs, which asks and gives the first record or null;
// nextObj until null; freeObjs; destruction.
#include <string>
#include <vector>

#include "lib/model/QueryParms.h"

class Element;
class ReturnData;
class ZqStream;
class Job;
class KdxStat;
class ZqMachine;

// The daemon a query asks (getObjs).
enum QueryDaemon { QUERY_STARTD = 0, QUERY_SCHEDD = 1, QUERY_CM = 2 };

// Return codes of getObjs (a query kind may add positive codes of its own).
enum QueryRc {
  QUERY_OK = 0,
  QUERY_BAD_REQUEST = -1,   // no daemon to ask, a daemon kind the query cannot ask
  QUERY_NO_CONNECTION = -2, // the daemon could not be reached in time
  QUERY_NO_DATA = -5,       // the daemon refused the query or its answer did not arrive whole
  QUERY_NOTHING_FOUND = -6, // the daemon answered and nothing matched: no error
  QUERY_NOT_AUTHORIZED = -17, // the daemon answered -17 alone: the user may not ask this
};

class ZqQuery {
 public:
  virtual ~ZqQuery();
  ZqQuery(const ZqQuery&) = delete;
  ZqQuery& operator=(const ZqQuery&) = delete;

  // Adds a selection (QueryParms' flags: 1 all, 2 job ids, 4 step ids, 8 users, 32 classes,
  // 64 hosts, 2048 reservation ids, 4096 analysis in another cluster) with its null-ended
  // name list; 0, or -1 when a flag that names objects came without names.
  int setRequest(int flag, char** list, int unused1, int unused2);
  // Asks the daemon of the kind on host (null: the central manager the process knows, or
  // for a job queue daemon this machine). *count = the records received, *rc = a QueryRc.
  // The first record, or null.
  Element* getObjs(int daemon, const char* host, int* count, int* rc);
  Element* nextObj();
  // Lets the records go.
  void freeObjs();

  // Seconds a connection may take to open and the daemon may take to answer; the whole
  // exchange is bounded by their sum. Defaults 30 and 120.
  void setTimeouts(int connect_s, int answer_s);
  QueryParms& parms() { return *parms_; }
  // The transaction the query sends (a job query to the central manager may ask 147, which
  // answers which job queue daemon holds each job).
  void setTransaction(int number) { transaction_ = number; }

 protected:
  // transaction: the query's number; daemons: the bit set (1 << QueryDaemon) it may ask.
  ZqQuery(int objectKind, int transaction, int daemons);
  // Whether a decoded record belongs in the answer; the base takes every record.
  virtual bool accepts(Element*) { return true; }
  // The return code of an answer from its ending integer and the records taken; the base:
  // QUERY_OK with records, else QUERY_NOTHING_FOUND.
  virtual int answerCode(int ending, size_t records);
  // Reads the answer on the delivery thread (the query waits meanwhile): the records taken go
  // to got, the return code to code; false when the answer did not arrive whole. The base
  // reads records up to the ending integer (accepts, answerCode).
  virtual bool readAnswer(ZqStream& stream, std::vector<Element*>& got, int& code);
  // Takes what a relayed query's reply holds (the records, or the class lists) as the answer.
  virtual void takeRelayed(ReturnData& reply);

 private:
  // Asks cluster through this machine's job queue daemon (host: the daemon there that is to
  // answer, null for the one the query kind asks); a QueryRc.
  int relayed(const std::string& cluster, const char* host);
  // Keeps e in the answer when accepts takes it (a record with a reference of the query's).
  void keep(Element* e);

  QueryParms* parms_ = nullptr;
  int transaction_;
  int daemons_;
  int connect_s_ = 30;
  int answer_s_ = 120;
  std::vector<Element*> objs_;
  size_t next_ = 0;
};

// Jobs with their steps: the central manager's or one job queue daemon's (31).
class ZqQueryJobs : public ZqQuery {
 public:
  enum { OBJECT_KIND = 0, TRANSACTION = 31 };
  ZqQueryJobs();
  Job* firstJob(int daemon, const char* host, int* count, int* rc);
  Job* nextJob();

 protected:
  bool accepts(Element* e) override;
};

// The central manager's machines (32).
class ZqQueryMachines : public ZqQuery {
 public:
  enum { OBJECT_KIND = 1, TRANSACTION = 32 };
  ZqQueryMachines();
  ZqMachine* firstMachine(const char* host, int* count, int* rc);
  ZqMachine* nextMachine();

 protected:
  bool accepts(Element* e) override;
};

// The workload statistics of one step on one execute-node daemon (31): asked with the step
// id (flag 4), it answers the step's KdxStat record with QUERY_OK, or an empty record with
// STEP_NOT_RUNNING or NOT_ENFORCED.
class ZqQueryKdxStat : public ZqQuery {
 public:
  enum { OBJECT_KIND = 4, TRANSACTION = 31 };
  enum { STEP_NOT_RUNNING = 2, NOT_ENFORCED = 3 };
  ZqQueryKdxStat();
  // Clears the flag word: the next setRequest replaces what was asked.
  void clearRequest();

 protected:
  bool accepts(Element* e) override;
  int answerCode(int ending, size_t records) override;
};
