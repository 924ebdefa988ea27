#pragma once
// The job queue daemon's spool stores: JobQueue holds the jobs, ReservationQueue the
// reservations, FairShareQueue the fair-share table. Each is a SpoolStore; JobQueue adds
// the record numbers the daemon hands out (job queue keys, reservation numbers), kept in
// the store so that they survive a restart.
#include <string>

#include "zqapi/store/SpoolStore.h"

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

  // The store key of record number n (big-endian, so that key order is number order), and
  // back: the number of a key made by clusterKey, or -1.
  static std::string clusterKey(int n);
  static int clusterOf(std::string_view key);

 private:
  void loadCounter();
  int saveCounter(int next);

  int next_ = 1;
};

class ReservationQueue : public JobQueue {
 public:
  using JobQueue::JobQueue;
};

class FairShareQueue : public JobQueue {
 public:
  using JobQueue::JobQueue;
};
