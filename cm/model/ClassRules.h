#pragma once
// The START_CLASS and PREEMPT_CLASS rules of a class as the administrator writes them, in the
// class's own stanza (a "default" stanza's rule is not inherited: a rule names classes, and
// one class's list of others means nothing for every class):
//
//   start_class   = (A < 2) && (B < 1) && (avodadures < 8)
//   preempt_class = ALL { B C } ENOUGH:VC { D avodadures }
//
// A START_CLASS entry limits the tasks of a class on a machine; "avodadures" (any case)
// counts the tasks of every class except those the rule names in its other entries. A
// PREEMPT_CLASS group gives its selection mode (ALL 0, ENOUGH 1) and, after a colon, the
// preemption method of its classes (SU 0 suspend, VC 1 vacate, RM 2 remove, SH 3 vacate with
// system hold, UH 4 vacate with user hold); without one, DEFAULT_PREEMPT_METHOD (SU).
#include <vector>

#include "lib/util/String.h"

class ZqSettings;

struct StartClassRule {
  struct Entry {
    string name;
    int limit;
  };
  std::vector<Entry> entries;
  std::vector<string> excluded;  // what the "avodadures" entry leaves out
};

struct PreemptClassRule {
  struct Entry {
    string name;
    int mode;    // 0 ALL, 1 ENOUGH
    int method;  // 0-4
  };
  std::vector<Entry> entries;
};

// The rule of class name in the installed configuration; 1 when it has one, 0 when none. A
// rule that cannot be read is logged (with the class and why) and counts as none.
int getCMStartclass(const char* name, StartClassRule& out);
int getPreemptclass(const char* name, PreemptClassRule& out);

// The readers of the texts themselves; 0 and why on a text that is no rule.
int parseStartClass(const char* text, StartClassRule& out, string& why);
int parsePreemptClass(const char* text, int defaultMethod, PreemptClassRule& out, string& why);
// The method of a code word (SU, VC, RM, SH, UH; any case); -1 for another word.
int preemptMethodCode(const char* word);
