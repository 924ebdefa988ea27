#pragma once
// The command-utility module every command tool links: argument collectors (hosts, users,
// classes, job and step ids), column display records and exit helpers, the central-manager
// file and the -X cluster list.
#include <cstdio>

#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"
#include "zqapi/util/ProcId.h"
#include "zqapi/util/TextUtil.h"

class ZqCluster;

// ---- shared state ----
// The exit status the tool will end with.
extern int _rc;
// The tool's name: the first argument of every message.
extern char* MyName;

// ---- argument collectors ----
// Each takes the values under the cursor up to the terminating null or the first value that
// begins with '-', and leaves the cursor on the first value not taken. The lists are
// null-terminated malloc'ed arrays of malloc'ed copies: the caller frees each entry and the
// array with free(). A value longer than ZQ_MAX_WORD is refused with a message. GetStrings2
// is the library's (TextUtil.h).
char** GetHosts(char*** cursor, int canonical);
char** GetHosts2(char*** cursor, int* count);
char** GetStrings(char*** cursor);
// Job and step ids (host.job.step, host.job, job.step, job). GetProcs takes every remaining
// value, GetProcs2 stops at the next option. 1 with *ids a list ended by job number 0 (the
// caller frees it with free()), 0 with *ids null after a value that is no id.
int GetProcs(char*** cursor, PROC_ID** ids);
int GetProcs2(char*** cursor, PROC_ID** ids, int* count);
// GetProcs with the ids' host names as typed (ids for another cluster).
int GetProcsAsTyped(char*** cursor, PROC_ID** ids);
// The step-id (host.job.step) and job-id (host.job) lists the library's requests take. 1 with
// both lists (possibly empty), 0 when there is nothing to convert or memory ran out.
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* step_count,
                           int* job_count);
// 0 when every argument (argv[0] included) is ASCII, else the library's nonzero result.
int NLS_CommandLineCheck(int argc, char** argv, char* program);
// Small lists of unique texts, exactly count + 1 pointers long.
void add_string_to_list(char*** list, char* text);
char** create_new_list(char* text);
int size_of_list(void** list);

// ---- column display records ----
// One report column. width > 0: padded and cut to width; < 0: padded to |width|, never cut;
// 0: printed as it is.
struct DISPLAY_RECORD {
  const char* heading;
  int msg_set;
  int msg_number;
  int width;
};
void set_disp_rec(DISPLAY_RECORD* record, const char* heading, int set, int number, int width);
void resize_disp_rec(DISPLAY_RECORD* record, int n);
void resize_disp_rec(DISPLAY_RECORD* record, const char* text);
void print_with_width(string& out, DISPLAY_RECORD* record, const char* value, int right_justify);
void print_separator(string& out, DISPLAY_RECORD* record, const char* sep);
// text itself when shorter than n, else its first n characters in a buffer the next call
// overwrites.
char* trunc_string(char* text, int n);
int z_imax(int v, int cap);
int p_imax(int v, int cap);
double p_dmax(double v, double cap);

// ---- exit helpers ----
void set_rc(int status);
int get_rc();
void NewLine();
[[noreturn]] void InternalErrors();
[[noreturn]] void OutOfMemory();

// ---- central manager file and cluster list ----
// dir/Zorq_CM opened under the file-creation mask 022; null for a null dir, a path too long
// or a file that cannot be opened.
FILE* OpenCmFile(const char* dir, const char* mode);
// The central manager's name from the file (up to the first NUL, at most 256 bytes), a
// malloc'ed copy; null when the file cannot be read or names no host.
char* ReadCmRec(const char* dir);
// Appends the -X values under the cursor to names (without duplicates); "all" stands for the
// local cluster and the clusters of its multicluster that exchange jobs with it both ways;
// "any" ends the tool with status 1.
void GetClusters(char*** cursor, ZqCluster* cluster, SimpleVector<string>& names);
