#pragma once
// The negotiator's pool of job keys: numbers 1 to 65519, each held by at most one dispatched
// step, except that steps re-sent by the job queue daemons after a restart may already hold
// a key another step holds. Such later holders are counted in the duplicate list so that the
// key is freed only when its last holder gives it back.
#include "lib/thread/Semaphore.h"
#include "lib/util/BitArray.h"
#include "lib/util/UiList.h"

class Step;

class cmJobKeys {
 public:
  enum { MAX_KEY = 65519 };

  // One later holder of a key that some other step already held when it was recorded.
  struct DuplicateKey {
    int key;
    const Step* step;  // not owned
    int count;         // holders of this key at present, the first included
  };

  cmJobKeys();
  ~cmJobKeys();
  cmJobKeys(const cmJobKeys&) = delete;
  cmJobKeys& operator=(const cmJobKeys&) = delete;

  // The next free key after the last one issued or recorded (the first from the clock),
  // marked in use; 0 when every key is in use.
  int createJobKey();
  // Marks a key a step already holds as in use; a key in use becomes a duplicate. Keys
  // outside 1..65519 are logged and ignored.
  void recordJobKey(const Step* step, int key);
  // Gives a step's key back; the key is freed when no other step holds it.
  void returnJobKey(const Step* step, int key);

  // For traces and tests.
  int inUse(int key) const { return pool_.test(key - 1); }
  int lastJobKey() const { return last_job_key_; }
  // Count of the duplicate entry of step for key; 0 when it has none.
  int duplicateCount(const Step* step, int key);
  int duplicates();

 private:
  BitVector pool_;  // bit k-1 set: key k in use
  int last_job_key_ = -1;
  Semaphore lock_;  // "job key lock": the pool, last_job_key_ and the duplicate list
  UiList<DuplicateKey> duplicates_;
};
