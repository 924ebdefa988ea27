/*
 * Hands out job keys from a bit pool and tracks keys that several steps hold. A key's bit stays
 * set while it has a holder; holders recorded after the first get a list entry, and the entries of
 * one key carry the same count. Creating, recording and returning search and update under one
 * write lock, so pool and list change together.
 */
#include "cm/daemon/JobKeys.h"

#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"

namespace {
const char* const kLockName = "job key lock";
}

cmJobKeys::cmJobKeys() : pool_(MAX_KEY, 0), lock_(1, 0, 0) {}

cmJobKeys::~cmJobKeys() {
  while (DuplicateKey* d = duplicates_.delete_first()) delete d;
}

int cmJobKeys::createJobKey() {
  static const char* const fn = "int cm::createJobKey()";
  lock_write(lock_, fn, kLockName);
  int candidate = last_job_key_ + 1;
  // The mask keeps the first candidate within 0 to 65519; 0 is no key, and the loop turns it into
  // 1.
  if (last_job_key_ == -1) candidate = static_cast<int>(Clock::current()->wall_s() & 0xffef);
  // Every key in use: give up after one full turn rather than spin.
  int key = 0;
  for (int tries = 0; tries < MAX_KEY; ++tries, ++candidate) {
    // The unsigned test catches both ends: 0 wraps to a huge value and 65520 gives 65519, above
    // 65518.
    if (static_cast<unsigned>(candidate - 1) > MAX_KEY - 1u) candidate = 1;
    if (!pool_.test(candidate - 1)) {
      key = candidate;
      break;
    }
  }
  if (key != 0) {
    pool_.set(key - 1);
    last_job_key_ = key;
  } else {
    dprintfx(D_ALWAYS, "%s: all %d job keys are in use.\n", fn, static_cast<int>(MAX_KEY));
  }
  lock_release(lock_, fn, kLockName);
  return key;
}

void cmJobKeys::recordJobKey(const Step* step, int key) {
  static const char* const fn = "void cm::recordJobKey(cmStep*, int)";
  if (key < 1 || key > MAX_KEY) {
    dprintfx(D_ALWAYS, "%s: job key %d is out of range and is not recorded.\n", fn, key);
    return;
  }
  lock_write(lock_, fn, kLockName);
  if (!pool_.test(key - 1)) {
    pool_.set(key - 1);
    last_job_key_ = key;
  } else {
    int count = 2;  // the first holder has no entry of its own
    UiList<DuplicateKey>::cursor_t cur = nullptr;
    // A third holder turns the second's 2 into 3 and gets 3 itself.
    while (DuplicateKey* d = duplicates_.next(cur))
      if (d->key == key) count = ++d->count;
    duplicates_.insert_last(new DuplicateKey{key, step, count});
    dprintfx(D_ALWAYS, "Job key %x is assigned to more than one step.\n", key);
    dprintfx(D_FULLDEBUG, "Duplicate count for job key %x is %d.\n", key, count);
  }
  lock_release(lock_, fn, kLockName);
}

void cmJobKeys::returnJobKey(const Step* step, int key) {
  static const char* const fn = "void cm::returnJobKey(cmStep*, int)";
  if (key < 1 || key > MAX_KEY) return;
  lock_write(lock_, fn, kLockName);
  // Stays 0 when the key has no entries, so a sole holder frees it. With holders A and B, B's
  // entry says 2: A returning first leaves 1 and the bit set, then B's return reaches 0 and clears
  // it.
  int remaining = 0;
  UiList<DuplicateKey>::cursor_t cur = nullptr;
  while (DuplicateKey* d = duplicates_.next(cur)) {
    if (d->key != key) continue;
    remaining = --d->count;
    if (d->step == step) {
      duplicates_.delete_next(cur);
      delete d;
    }
  }
  if (remaining != 0) {
    dprintfx(D_FULLDEBUG, "Duplicate count for job key %x is reduced to %d.\n", key, remaining);
  } else {
    pool_.clear(key - 1);
    dprintfx(D_FULLDEBUG, "Job key %x is now available to be reassigned .\n", key);
  }
  lock_release(lock_, fn, kLockName);
}

int cmJobKeys::duplicateCount(const Step* step, int key) {
  int count = 0;
  lock_read(lock_, "int cm::duplicateCount(cmStep*, int)", kLockName);
  UiList<DuplicateKey>::cursor_t cur = nullptr;
  while (DuplicateKey* d = duplicates_.next(cur))
    if (d->key == key && d->step == step) count = d->count;
  lock_release(lock_, "int cm::duplicateCount(cmStep*, int)", kLockName);
  return count;
}

// Counts entries, not keys: three holders of one key add 2.
int cmJobKeys::duplicates() {
  lock_read(lock_, "int cm::duplicates()", kLockName);
  int n = 0;
  UiList<DuplicateKey>::cursor_t cur = nullptr;
  while (duplicates_.next(cur)) ++n;
  lock_release(lock_, "int cm::duplicates()", kLockName);
  return n;
}
