#pragma once
// zqq -x: the jobs come from the job queue daemons themselves, one request per daemon. The
// central manager names the daemons (its machines whose job queue daemon is up, or the daemon
// that holds each job asked for); each daemon's answer goes to the report dispatch, and one
// summary line counts them all.
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class Printer;

// One request to one job queue daemon.
struct SCHEDD_RECORD {
  char* host;    // the daemon's machine (a copy)
  char** jobs;   // job ids to ask it for, a null-ended list of copies, or null
  char** steps;  // step ids, the same way
};

// The records for the command line's job and step ids (the central manager answers which
// daemon holds each job; ids it does not know are dropped), or else for hosts (one record per
// entry; the local machine without a list). A null-ended array the caller owns. A central
// manager that fails to answer ends the tool with 2512-301 naming cm_host.
SCHEDD_RECORD** CreateScheddRecords(char** jobs, char** steps, char** hosts, const char* cm_host);
// Appends the machines whose job queue daemon is not down, as the central manager on cm_host
// lists them. The vector's size; 0 for none; -1 when the central manager had nothing to
// report. A failed answer ends the tool with 2512-301.
int getActiveScheddList(Vector<string>& names, const char* cm_host);

// What the per-daemon loop asks each daemon besides a record's ids, and how it reports.
struct ScheddLoop {
  char** users = nullptr;
  char** classes = nullptr;
  char** reservations = nullptr;
  int report_mode = 2;
  int query_options = 2;
  Printer* quiet = nullptr;   // the default printer while a daemon is asked
  Printer* out = nullptr;     // the default printer otherwise
  Printer* severe = nullptr;  // the default printer while a query object is made
};
// Asks each record's daemon in order and lists its answer; a daemon that cannot be asked is
// reported with 2512-301 and the exit status set to 1, and the next one is still asked. Ends
// with the summary line over all daemons.
void RunScheddQueries(SCHEDD_RECORD** records, const ScheddLoop& loop);
