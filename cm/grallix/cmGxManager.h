#pragma once
// The negotiator's Grallix manager: loads a machine model from the control system's bridge
// (the first load builds the model, later loads update it in place and rebuild it when the
// machine changed), and keeps the control system's job table and the Grallix job counts.
#include "cm/grallix/cmGxMachine.h"
#include "lib/model/GxManager.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/Hashtable.h"

#include <vector>

class cmGxManager : public GxManager {
 public:
  explicit cmGxManager(ZqCluster* cluster = nullptr) : GxManager(cluster) {}

  // Mode 1: the scheduling model, with its topology; mode 2: the query model.
  int loadResources(cmGxMachine* machine, int mode);
  int initResources(rm_GX_t* handle, cmGxMachine* machine, int mode);
  int updateResources(rm_GX_t* handle, cmGxMachine* machine, int mode);
  int free_GX(rm_GX_t* handle);
  int wipeResources(cmGxMachine* machine);

  // The BPs that ZQ_BP_DRAIN_FILE's patterns match are marked drained, every other BP of the
  // machine undrained: 0, or -1 when the variable is unset or the file can not be opened.
  int readBPDrainFile(cmGxMachine* machine) const;
  // The control system's jobs: the table by partition, and for each job named in names its
  // database id and state at that index. Callers hold managerLock for writing.
  int loadJobs(std::vector<string>& names, std::vector<int>& dbIds, std::vector<int>& states);
  const string* partitionToJob(const string& partitionId);
  // The Grallix steps in the negotiator's queues and how many of them run. The increment
  // answers what it counted (kCountedJob, kCountedRunning); the step keeps that and its
  // decrement lowers by exactly that, whatever state the step left in, so the counts
  // never drift.
  enum { kCountedJob = 1, kCountedRunning = 2 };
  int incrementGxJobCounts(int state);
  void decrementGxJobCounts(int counted);
  void getGxJobCounts(int& total, int& running);
  int setupPartitionData(class cmGxPartitionManager* partitions);

  Semaphore managerLock{1, 0, 0};  // "gx_manager.lock"
  Hashtable<string, string> partitionJobs{19, 0.75f};
  int32_t gxJobs = 0;
  int32_t gxRunningJobs = 0;
  Semaphore jobCountLock{1, 0, 0};  // "gx_job_count_lock"
};

// Copies the bridge library's messages from the pipe's read end into the log, one line at
// a time (a line longer than the buffer in pieces of 4,095 bytes), until a read fails or
// finds the end of the pipe; answers the errno of that read (0 at the end).
int gxBridgeLogLoop(int fd);
