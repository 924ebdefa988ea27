#pragma once
// zqclass's listings of the classes one class query answered: the standard table (one row a
// class), the long listing, the notes on slots held down by MAX_STARTERS or MAXJOBS, and the
// text helpers they share with the program's frame.
#include <cstdint>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class ZqClass;

// ---- program-wide state ----
extern char** Selected_Classes;  // -c or a bare list; null: every class
extern int Verbose;              // -l
extern int W_option;             // -W: columns grow to the widest entry, nothing is cut
extern int Cmd_Debug;            // -D
// Classes named in the notes after each pass (filled from the constraint bits).
extern Vector<string>* classes_with_maxvalue_limited_by_max_starters;
extern Vector<string>* classes_with_freevalue_limited_by_max_starters;
extern Vector<string>* classes_with_freevalue_limited_by_max_jobs;
enum { CLASS_DISP_RECS = 12 };
extern DISPLAY_RECORD dispRecs[CLASS_DISP_RECS];

// Makes the three note vectors (once, after the options).
void create_constraint_vectors();
// The column records as every pass starts.
void init_default_disp_recs();

// ---- cells and texts ----
enum { FORMAT_ROW = 4, FORMAT_WIDEN = 8 };
// mode FORMAT_ROW: the table row; FORMAT_WIDEN: only widens records 0, 3, 4 and 5 to the cells
// and returns an empty text.
string FormatClassShortRecord(int mode, const char* name, int64_t job_cpu, int64_t cpu,
                              int free_slots, int max_slots, const char* description);
// The text without a leading double quote and, then, a trailing one; null gives "". The
// result lives in a buffer the next call reuses.
const char* RemoveQuotes(const char* text);
// "User <name>" right-aligned in width characters (cut to width); the caller frees it.
char* pad_class_user_name(const char* name, int width);
// Every element followed by one blank; the text lives until the next call.
const char* strings_to_string(const Vector<string>& list);

// ---- listings ----
// The standard table or (Verbose) the long listing of one pass's classes, in the order given;
// fills the note vectors. scale_across: the local cluster allows scale-across jobs.
void DisplayClasses(const std::vector<ZqClass*>& classes, int scale_across);
// The notes of the pass, for every class or for Selected_Classes; the vectors are emptied.
void DisplayConstrainedGlobalInfo();
void DisplayConstrainedClassListInfo();

// ---- usage ----
[[noreturn]] void usage(int status);
[[noreturn]] void extended_usage();
