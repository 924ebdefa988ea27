#pragma once
// The processors a task instance uses on a machine: a set of CPU numbers and the
// multi-chip modules they lie on. Shared by reference count (not a record); the last
// rel_ref deletes it. No class derives from it, so its destructor needs not be virtual.
#include <cstdlib>

#include "lib/thread/Semaphore.h"
#include "lib/util/BitArray.h"
#include "lib/util/SimpleVector.h"

class ZqStream;

class CpuUsage final {
 public:
  CpuUsage() : mcms(0, 5), refCount(0), refLock(1, 0, 0) {}
  CpuUsage(const CpuUsage&) = delete;
  CpuUsage& operator=(const CpuUsage&) = delete;

  virtual int get_ref(const char*) {
    refLock.p();
    int count = ++refCount;
    refLock.v();
    return count;
  }
  // Below 0 the process aborts at once; 0 deletes the usage.
  virtual int rel_ref(const char*) {
    refLock.p();
    int count = --refCount;
    refLock.v();
    if (count < 0) abort();
    if (count == 0) delete this;
    return count;
  }
  virtual int display_ref() { return refCount; }

  // "CPUs(<list>) MCMs(<ids>)".
  string text() const;
  // The processor set, then the module ids; 1 on success.
  int route(ZqStream& stream);

  BitArray cpus;
  Vector<int> mcms;

 private:
  // Only rel_ref ends a usage.
  ~CpuUsage() = default;
  int refCount;
  Semaphore refLock;
};
