#pragma once
// Step states as zqq shows them: long names and abbreviations, the active and idle marks of
// the Running On column, the summary class each state is counted in, and the standard
// listing's saved rows, printed sorted (running steps first) after the last step.
#include <cstdint>

struct ZQQ_STEP;

// One saved row of the standard listing.
struct ZQQ_STATUS_LINE {
  int state_order;
  int sysprio;
  int64_t queue_date;
  char* text;
};

// The name of a state: the long name for report_mode 1, else the abbreviation. *active is set
// for Pending, Starting and Running, *idle for the idle states 0 and 15. The text lives in a
// buffer the next call overwrites.
char* GetStepStatus(int state, int flags, int report_mode, int* active, int* idle,
                    const char* preempt_text);

// How the summary line counts a step.
enum ZqqSummaryClass {
  SUMMARY_NONE, SUMMARY_WAITING, SUMMARY_PENDING, SUMMARY_RUNNING, SUMMARY_HELD,
  SUMMARY_PREEMPTED
};
ZqqSummaryClass SummaryClass(int state, int flags);
// The sort order of a state's rows (higher first).
int StateOrder(int state);

// Saves the finished row of a step (prints it at once with -x).
void SaveQueryStatusLine(const ZQQ_STEP* step, const char* text, int query_options);
// qsort comparator over ZQQ_STATUS_LINE pointers.
int Comp_QS_Lines(const void* a, const void* b);
// Prints every saved row, sorted.
void DisplayQueryStatusLines();
// Frees the saved rows and empties the collection (the end of a cycle).
void FreeQueryStatusLines();
