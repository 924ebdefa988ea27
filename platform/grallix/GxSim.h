#pragma once
// The simulator's own calls beside the bridge's 29 operations, for tests: the check
// counters and a reset. A test reaches them with dlsym on the library it loaded.
extern "C" {

struct gxsim_counts {
  int handles;       // top-level handles given out and not freed
  int texts;         // texts given out and not freed; -1 where the allocator can not tell
  int badFrees;      // frees of a handle not given out, freed twice, or a sub-handle
  int handlesGiven;  // handles given out since the reset
  int textsGiven;
};

void gxsim_check(gxsim_counts* out);
// Forgets the partitions made through the bridge, the fault rules and the counters.
void gxsim_reset();
// Writes text to the message stream set by setSayMessageParams when level allows.
void gxsim_say(int level, const char* text);

typedef void (*gxsim_check_fn)(gxsim_counts*);
typedef void (*gxsim_reset_fn)();
typedef void (*gxsim_say_fn)(int, const char*);
}
