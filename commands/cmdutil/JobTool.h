#pragma once
// The frame the job control tools share (zqcancel, zqhold): their two printers, the first
// pass for -?, -H and -v, the -X cluster option and the selection by job list or by user and
// host lists.
#include <functional>
#include <string>
#include <vector>

#include "commands/cmdutil/ToolStart.h"
#include "zqapi/util/ProcId.h"

class Printer;
class ZqGetOpt;

// The discard printer takes what the library prints while the process is made; out is the
// tool's own messages.
using JobToolPrinters = ToolPrinters;

// Installs no default printer and drops the tool's references (the end of a run).
inline void jobtool_close_printers(JobToolPrinters& p) { tool_release_printers(p); }

// The tool's own texts: the short usage (which ends the run with the status given), the
// extended help.
struct JobToolTexts {
  std::function<void(int status)> usage;
  std::function<void()> help;
};

// The start of a run up to the command object: MyName, the printers, the check of the
// arguments (2512-297), the program name alone (the short usage), the first pass; then make
// builds the command object with the library's own messages discarded (a ZqError is printed
// and ends the run with status 1). The process's host name goes to OfficialHostname.
template <class Command>
Command* jobtool_start(int argc, char** argv, const char* program, JobToolPrinters& printers,
                       const JobToolTexts& texts);
void jobtool_check_arguments(int argc, char** argv, const char* program, JobToolPrinters& printers,
                             const JobToolTexts& texts);
// Runs make with the discard printer installed; what it throws is printed and ends the run.
void jobtool_make_command(JobToolPrinters& printers, const std::function<void()>& make);

template <class Command>
Command* jobtool_start(int argc, char** argv, const char* program, JobToolPrinters& printers,
                       const JobToolTexts& texts) {
  jobtool_check_arguments(argc, argv, program, printers, texts);
  Command* command = nullptr;
  jobtool_make_command(printers, [&] { command = new Command(program); });
  return command;
}

// The selection a job tool reads from its command line.
struct JobSelection {
  JobSelection() = default;
  ~JobSelection();
  JobSelection(const JobSelection&) = delete;
  JobSelection& operator=(const JobSelection&) = delete;

  // The lists are the selection's own: each setter frees what it replaces.
  void setUsers(char** list);
  void setHosts(char** list);
  // For another cluster the names go as typed: the -h list's and the job list's hosts.
  void useTypedHosts();

  bool quiet = false;
  bool remote = false;
  std::string cluster;
  bool selection = false;  // a -u, -h (or -f) came, with or without values
  PROC_ID* ids = nullptr;  // ends with job number 0
  PROC_ID* typed_ids = nullptr;  // the same, their host names as typed
  char** users = nullptr;
  char** hosts = nullptr;        // canonical names
  char** typed_hosts = nullptr;  // as typed, for another cluster
  bool has_ids() const { return ids != nullptr && ids[0].job_number != 0; }
};

// Reads the options with a ZqGetOpt over optstring: -q, -u, -h, -o (always refused), -X and
// the job list; own(letter, reader) takes the tool's other letters and answers false for a
// letter it does not know (the short usage, status 1). Refusals print and end the run.
void jobtool_read_options(int argc, char** argv, const char* optstring, JobSelection& sel,
                          const JobToolTexts& texts,
                          const std::function<bool(char, ZqGetOpt&)>& own);

// Frees a null-ended list of malloc'ed texts (null: nothing).
void jobtool_free_list(char** list);

// The ids of ids (a PROC_ID list ending with job number 0) that the central manager does not
// know, as host.job or host.job.step: asked after a refusal that may also mean that nothing
// named was found. Empty when every id is known or the central manager cannot be asked.
std::vector<std::string> jobtool_unknown_ids(const PROC_ID* ids);

// The invoking user's login name from the password entry of the real user id; 2512-230 and
// status 1 when there is none.
std::string jobtool_login_name();
