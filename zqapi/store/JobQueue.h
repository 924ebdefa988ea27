#pragma once
// The job queue daemon's spool stores: JobQueue holds the jobs, ReservationQueue the
// reservations, FairShareQueue the fair-share table. Each is a SpoolStore; JobQueue adds
// the record numbers the daemon hands out (job queue keys, reservation numbers), kept in
// the store so that they survive a restart.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/object/Registry.h"
#include "zqapi/store/SpoolStore.h"

class Context;

class Job;
class Step;
class Reservation;
class FairShareHashtable;

class JobQueue : public SpoolStore {
 public:
  JobQueue(const char* path, int flags, mode_t mode);
  JobQueue(const char* path, int flags, mode_t mode, const Options& options);

  // The next free key (above 0), which no record of the store holds; the counter moves past
  // it. -1 when the counter cannot be recorded.
  int getCluster();
  // Marks n as taken (a record numbered elsewhere): getCluster never hands out n or a key
  // below it again until the counter wraps. 0, or -1 for n <= 0 or a failed write.
  int setCluster(int n);
  // Removes the record kept under key: 1 removed, 0 none (or key <= 0), -1 on failure.
  int clearJobQueueKey(int key);

  // A job is stored marked as arriving until everything it needs has been received and
  // synced; the daemon clears the mark just before it confirms the job, and at start-up drops
  // the jobs still marked (the submitter was never told of them). Each call is one synced
  // change: 0, or -1 with nothing changed.
  int markArriving(int key);
  int clearArriving(int key);
  // The keys marked as arriving, in key order.
  std::vector<int> arrivingKeys();

  // Copies of a job's small spool files kept in the journal, so that an arrival waits for the
  // journal's one sync instead of a sync of each file and of the spool directory: the files
  // themselves are synced later, and a copy still held at start-up is written out again.
  // name is the file's kind within the job ("ickpt.0", "jcf"). keepSpoolCopy and
  // dropSpoolCopies do not wait for the disk (a Batch or the next sync carries them).
  static constexpr size_t MAX_SPOOL_COPY = 256 * 1024;
  int keepSpoolCopy(int key, std::string_view name, std::string_view bytes);
  int dropSpoolCopies(int key);
  // Calls fn(key, name, bytes) for every copy held, in key order.
  void forEachSpoolCopy(
      const std::function<void(int key, std::string_view name, std::string_view bytes)>& fn);

  // The store key of record number n (big-endian, so that key order is number order), and
  // back: the number of a key made by clusterKey, or -1.
  static std::string clusterKey(int n);
  static int clusterOf(std::string_view key);

  using SpoolStore::fetch;
  using SpoolStore::scan;
  using SpoolStore::store;

  // Jobs, each kept whole (every step) under its job queue key, encoded for the store's own
  // route. The store remembers which key holds which job id (from store, fetch and scan), so
  // that a job or step can be rewritten by itself.
  // Writes the job under key: 0, or -1 with nothing changed.
  int store(Job& job, int key);
  // Rewrites a job this store holds (or the job of a step): 0, or -1 when the job is not
  // known to the store or cannot be written (the old record stays).
  int update(Job& job);
  int update(Step& step);
  // The job under key, made through the context factory, with one reference for the caller;
  // null when there is none or it cannot be read (reported).
  Job* fetch(int key);
  // Removes the job's record: 1 removed, 0 none, -1 on failure.
  int terminate(Job& job);
  // The key the job is kept under (as learnt from store, fetch and scan), or -1.
  int keyOf(const Job& job);
  // Removes whatever record key holds, readable or not: 1, 0, -1.
  int eliminate(int key);
  // Calls fn once for each job that decodes, in key order, until fn answers non-zero; each
  // job comes with one reference that fn takes over. A record that does not decode is
  // reported (with its key) and skipped. Answers the number of jobs handed to fn.
  int scan(const std::function<int(Job*)>& fn);
  // Every job that decodes, each with one reference for the caller.
  std::vector<Job*> scan_all();

 protected:
  // The record under key decoded as kind (one reference for the caller); null when none or
  // unreadable (reported).
  Context* fetchRecord(int key, ZQ_Type kind);
  int scanRecords(ZQ_Type kind, const std::function<int(int key, Context*)>& fn);
  int storeRecord(Context& record, int key);

 private:
  void loadCounter();
  // Removes the record under key, and with forget the job ids kept under it.
  int eliminateKey(int key, bool forget);
  void eraseSpoolCopiesLocked(int key);
  int saveCounter(int next);

  int next_ = 1;
  std::map<std::string, int> keys_;  // job id -> key, under the database lock
};

// Reservations, each under its reservation number.
class ReservationQueue : public JobQueue {
 public:
  using JobQueue::JobQueue;
  using JobQueue::fetch;
  using JobQueue::scan;
  using JobQueue::store;

  // 0, or -1 with nothing changed.
  int store(Reservation& reservation, int number);
  // One reference for the caller; null when none or unreadable (reported).
  Reservation* fetchReservation(int number);
  // 1 removed, 0 none, -1 on failure.
  int remove(int number) { return eliminate(number); }
  // As JobQueue::scan, with reservations.
  int scan(const std::function<int(Reservation*)>& fn);
};

// The fair-share table, kept whole (its positional form) as the store's one record.
class FairShareQueue : public JobQueue {
 public:
  using JobQueue::JobQueue;

  // Writes the table, whose lock the caller holds: 0, or -1 with the old record kept.
  int storeTable(FairShareHashtable& table);
  // Adds the stored table's records into table (lock held by the caller): 1 read, 0 nothing
  // stored, -1 the record cannot be read (reported; table unchanged).
  int readTable(FairShareHashtable& table);
};
