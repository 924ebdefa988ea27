#pragma once
// A record's reference count with its traces, "+REF(<kind>): <name>: count incremented to %d,
// label %s." and the "-REF" form. The name is taken before the count changes (at 0 the caller
// deletes the record); a count below 0 ends the process at once.
#include <atomic>
#include <cstdlib>

#include "lib/util/String.h"
#include "zqapi/log/Debug.h"

template <class Name>
int traced_ref(std::atomic<int>& count, int delta, const char* kind, Name name,
               const char* label) {
  const bool trace = dprintf_flag_is_set(D_REFCOUNT);
  string text = trace ? string(name()) : string();
  const int now = count += delta;
  if (now < 0) abort();
  if (trace)
    dprintfx(D_REFCOUNT, "%cREF(%s): %s: count %s to %d, label %s.\n", delta > 0 ? '+' : '-',
             kind, text.data(), delta > 0 ? "incremented" : "decremented", now,
             label ? label : "NULL");
  return now;
}
