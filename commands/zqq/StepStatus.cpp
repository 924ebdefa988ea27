/*
 * Translates a step's numeric state and hold flags into text, a summary class and a sort rank, and
 * keeps finished listing lines until they can be printed in order. Lines enter query_status_lines
 * through SaveQueryStatusLine, are sorted and printed by DisplayQueryStatusLines and stay in the
 * list until FreeQueryStatusLines releases them. Callers must copy the text from GetStepStatus if
 * they need it beyond the next call.
 */
#include "commands/zqq/StepStatus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/QueryGlobals.h"
#include "commands/zqq/QueryRecords.h"
#include "zqapi/log/Debug.h"

namespace {

struct StateText {
  const char* long_name;
  const char* abbreviation;
};

// The state number is the index, so the order is fixed and a new state can only go at the end. The
// limit 22 in the range checks is the last index here, and kOrders needs an entry for each row.
const StateText kStates[] = {
    {"Idle", "I"},
    {"Pending", "P"},
    {"Starting", "ST"},
    {"Running", "R"},
    {"Complete Pending", "CP"},
    {"Reject Pending", "XP"},
    {"Remove Pending", "RP"},
    {"Vacate Pending", "VP"},
    {"Completed", "C"},
    {"Rejected", "X"},
    {"Removed", "RM"},
    {"Vacated", "V"},
    {"Canceled", "CA"},
    {"Not Run", "NR"},
    {"Terminated", "TX"},
    {"Idle", "I"},
    {"Submission Error", "SX"},
    {"User Hold", "H"},
    {"Deferred", "D"},
    {"Not Queued", "NQ"},
    {"Preempted", "E"},
    {"Preempt Pending", "EP"},
    {"Resume Pending", "MP"},
};

// Sort rank per state, where the highest is listed first: running (15), starting (14), pending
// (13), idle (12), and so on down to completed (1). States without a place of their own share 6.
const int kOrders[] = {12, 13, 14, 15, 6, 6, 3, 6, 1, 6, 2, 6, 6, 6, 6, 11, 6, 10, 6, 9, 6, 6, 6};

}  // namespace

char* GetStepStatus(int state, int flags, int report_mode, int* active, int* idle,
                    const char* preempt_text) {
  static char activity[64];
  *active = 0;
  *idle = 0;
  activity[0] = '\0';
  const bool full = report_mode == 1;
  // Both outputs are already 0 here, so an unknown state counts as neither active nor idle.
  if (static_cast<unsigned>(state) > 22) {
    snprintf(activity, sizeof activity, "%s", full ? "Unknown" : "?");
    return activity;
  }
  const char* name = full ? kStates[state].long_name : kStates[state].abbreviation;
  const bool system_initiated = preempt_text != nullptr && preempt_text[0] != '\0';
  // For these states the hold flags override the table's name. A move hold counts as a system hold
  // and is told apart only in the long form: user and move flags give "User & System Hold (Move
  // Job)" or "HS". Without flags, state 17 keeps "User Hold" from the table.
  if (state == 0 || state == 15 || state == 17) {
    const bool u = (flags & ZQQ_USER_HOLD) != 0;
    const bool s = (flags & (ZQQ_SYSTEM_HOLD | ZQQ_MOVE_HOLD)) != 0;
    const bool m = (flags & ZQQ_MOVE_HOLD) != 0;
    if (u && s)
      name = full ? (m ? "User & System Hold (Move Job)" : "User & System Hold") : "HS";
    else if (s)
      name = full ? (m ? "System Hold (MoveJob)" : "System Hold") : "S";
    else if (u)
      name = full ? "User Hold" : "H";
  } else if (state == 3 && (flags & ZQQ_CHECKPOINTING)) {
    name = full ? "Checkpointing" : "CK";
  }
  // Only the long form says who preempted the step: a non-empty preempt_text means the system,
  // null or empty means the user. The short form takes "E" or "EP" from the table.
  if (full && state == 20) {
    // A long preemption text is cut to the buffer.
    if (system_initiated)
      snprintf(activity, sizeof activity, "Preempted (system-initiated-%s)", preempt_text);
    else
      snprintf(activity, sizeof activity, "Preempted (user-initiated)");
  } else if (full && state == 21) {
    snprintf(activity, sizeof activity, "%s",
             system_initiated ? "Preempt Pending (system-initiated)"
                              : "Preempt Pending (user-initiated)");
  } else {
    snprintf(activity, sizeof activity, "%s", name);
  }
  // These depend on the state alone, not on the name chosen above, so an idle step under a hold
  // still reports idle.
  if (state >= 1 && state <= 3) *active = 1;
  if (state == 0 || state == 15) *idle = 1;
  return activity;
}

ZqqSummaryClass SummaryClass(int state, int flags) {
  switch (state) {
    case 0:
    // An idle step moves from waiting to held through its flags, while state 17 below is held
    // whatever its flags are.
    case 15: return (flags & (ZQQ_USER_HOLD | ZQQ_SYSTEM_HOLD)) ? SUMMARY_HELD : SUMMARY_WAITING;
    case 1:
    case 2:
    case 21:
    case 22: return SUMMARY_PENDING;
    case 3: return SUMMARY_RUNNING;
    case 17:
    case 18:
    case 19: return SUMMARY_HELD;
    case 20: return SUMMARY_PREEMPTED;
    // The states left over, 4 to 14 and 16, are those of steps that are ending, have ended or were
    // not accepted; DisplayJobInfo leaves them out of its counts.
    default: return SUMMARY_NONE;
  }
}

int StateOrder(int state) {
  return static_cast<unsigned>(state) <= 22 ? kOrders[state] : 6;
}

void SaveQueryStatusLine(const ZQQ_STEP* step, const char* text, int query_options) {
  if (query_options & 0x2) {
    dprintfx(0x83, 15, 6, "%1$s\n", text);
    return;
  }
  auto* line = static_cast<ZQQ_STATUS_LINE*>(calloc(1, sizeof(ZQQ_STATUS_LINE)));
  if (line == nullptr) OutOfMemory();
  line->state_order = StateOrder(step->state);
  // The caller's text lives only as long as its local string, so the saved line needs its own
  // copy.
  line->text = strdup(text);
  if (line->text == nullptr) OutOfMemory();
  line->sysprio = step->q_sysprio;
  // A step without a job record gets date 0 and so comes before later dates of equal rank and
  // priority.
  line->queue_date = step->job_record ? step->job_record->queue_date : 0;
  query_status_lines.insert(line);
}

// Higher rank first, then higher system priority, then the earlier queue date: a running step (15)
// precedes an idle one (12) whatever their priorities, and of two idle steps with priorities 50
// and 80 the one with 80 comes first. Comparing instead of subtracting avoids overflow.
int Comp_QS_Lines(const void* a, const void* b) {
  const ZQQ_STATUS_LINE* x = *static_cast<ZQQ_STATUS_LINE* const*>(a);
  const ZQQ_STATUS_LINE* y = *static_cast<ZQQ_STATUS_LINE* const*>(b);
  if (x->state_order != y->state_order) return x->state_order > y->state_order ? -1 : 1;
  if (x->sysprio != y->sysprio) return x->sysprio > y->sysprio ? -1 : 1;
  if (x->queue_date != y->queue_date) return x->queue_date < y->queue_date ? -1 : 1;
  return 0;
}

void DisplayQueryStatusLines() {
  const int n = query_status_lines.size();
  // The extra slot keeps the size above zero for an empty list. Only this array of pointers is
  // sorted and freed; the list keeps its own order and still owns the lines.
  auto** rows = static_cast<ZQQ_STATUS_LINE**>(calloc(static_cast<size_t>(n) + 1,
                                                      sizeof(ZQQ_STATUS_LINE*)));
  if (rows == nullptr) OutOfMemory();
  for (int i = 0; i < n; ++i) rows[i] = query_status_lines[i];
  qsort(rows, static_cast<size_t>(n), sizeof(ZQQ_STATUS_LINE*), Comp_QS_Lines);
  for (int i = 0; i < n; ++i) dprintfx(0x83, 15, 6, "%1$s\n", rows[i]->text);
  free(rows);
}

void FreeQueryStatusLines() {
  for (int i = 0; i < query_status_lines.size(); ++i) {
    // The reference makes the assignment of null below reach the list's own slot, not a copy of
    // the pointer.
    ZQQ_STATUS_LINE*& line = query_status_lines[i];
    if (line == nullptr) continue;
    free(line->text);
    line->text = nullptr;
    free(line);
    line = nullptr;
  }
  query_status_lines.clear();
}
