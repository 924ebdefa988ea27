// zqqres: lists the central manager's advance reservations (127) as a table, a long listing
// (-l) or one raw line each (-r), by owner, group, host, base partition or id; begin and end
// times narrow the list here, in the tool.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "commands/cmdutil/ResMessages.h"
#include "commands/cmdutil/ResTool.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ZqReservation.h"
#include "lib/trans/Machine.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/DateTime.h"
#include "zqapi/util/Format.h"
#include "zqapi/util/RecurringSchedule.h"
#include "zqapi/util/ReservationId.h"
#include "zqapi/util/TextUtil.h"
#include "zqapi/util/ZqGetOpt.h"

namespace {

const char* const NAME = "zqqres";

// What the command line asked.
int query_mode = 0;
// An option flag records that -b or -e was given at all, and the matching time is meaningful only
// then; otherwise it stays 0.
bool s_option = false, W_option = false, R_option = false, b_option = false, e_option = false;
// Seconds since the epoch, compared directly with reservation start times and expirations. main
// refuses -R with -b unless -e is given too and end_time is later than begin_time.
int64_t begin_time = 0, end_time = 0;
// The completed ids asked for, with their occurrence when one was named; each is taken out
// when the reservation it names has been shown.
std::vector<std::string> reservationlist_with_oid;
// Counts the records showRecord really printed, after its filters. main uses it to tell an empty
// listing from a filled one; the table uses rows for the same purpose.
int display_record_number = 0;

// Prints and returns, so that both usage() and help() can build on it and only usage() ends the
// program.
void usageText() {
  restool_usage_start();
  restool_print(
      {{1, 67, " -W"}, {1, 47, " |"}, {1, 42, " ["},
       {1, 54, " -l"}, {1, 47, " |"}, {1, 92, " -r"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 51, " -s"},
       {1, 43, " ]"}, {1, 42, " ["}, {1, 42, " ["}, {1, 94, " -u"}, {1, 106, " userlist"},
       {1, 43, " ]"}, {1, 42, " ["}, {1, 85, " -g"}, {1, 107, " grouplist"}, {1, 43, " ]"},
       {1, 42, " ["}, {1, 86, " -h"}, {1, 112, " all"}, {1, 47, " |"}, {1, 86, " -h"},
       {1, 105, " hostlist"}, {1, 43, " ]"}, {1, 42, " ["}, {42, 13, " -B"}, {1, 112, " all"},
       {1, 47, " |"}, {42, 13, " -B"}, {42, 14, " base_partition_list"}, {1, 43, " ]"},
       {1, 42, " ["}, {1, 81, " -b"}, {1, 99, " begin_time"}, {1, 43, " ]"}, {1, 42, " ["},
       {1, 83, " -e"}, {1, 101, " end_time"}, {1, 43, " ]"}, {1, 47, " |"}, {1, 97, " -R"},
       {42, 5, " reservationlist"}, {1, 43, " ]"}, {1, 45, " }"}, {0, 0, "\n"}});
}

// Never returns, and the option checks in main depend on that: they have no break or return after
// calling it.
[[noreturn]] void usage(int status) {
  usageText();
  exit(status);
}

void help() {
  usageText();
  restool_help_start(false);
  restool_print(
      {       {1, 68, " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest entry."},
       {0, 0, "\n\n"}, {1, 54, " -l"},
       {52, 1, "  Specifies that a long listing be generated for each\n     reservation to be queried."},
       {0, 0, "\n\n"}, {1, 92, " -r"},
       {52, 2, "  Specifies raw mode for output. Each reservation will occupy\n     one line with the output fields separated by an exclamation point(!)."},
       {0, 0, "\n\n"}, {1, 51, " -s"},
       {52, 3, "  Specifies that short hostnames will be used in the output\n     of machine names."},
       {0, 0, "\n\n"}, {1, 94, " -u"}, {1, 106, " userlist"}, {0, 0, "\n\n"},
       {52, 4, "     Specifies a blank-delimited list of users. Reservations\n     to be queried are owned by one of these users."},
       {0, 0, "\n\n"}, {1, 85, " -g"}, {1, 107, " grouplist"}, {0, 0, "\n\n"},
       {52, 5, "     Specifies a blank-delimited list of Zorqen groups.\n     Reservations to be queried are owned by one of these groups."},
       {0, 0, "\n\n"}, {1, 86, " -h"}, {1, 112, " all"}, {0, 0, "\n"}, {1, 86, " -h"},
       {1, 105, " hostlist"}, {0, 0, "\n\n"},
       {52, 6, "     Specifies a blank-delimited list of machines or all machines. Reservations\n     to be queried use one or more of these machines."},
       {0, 0, "\n\n"}, {42, 13, " -B"}, {1, 112, " all"}, {0, 0, "\n"}, {42, 13, " -B"},
       {42, 12, " base_partition_list"}, {0, 0, "\n\n"},
       {52, 30, "     Specifies all or a blank-delimited list of base partitions\n     in the Grallix system. Reservations to be queried use\n     one or more of these base partitions.\n"},
       {0, 0, "\n\n"}, {1, 81, " -b"}, {1, 99, " begin_time"}, {0, 0, "\n\n"},
       {52, 7, "     Reservations to be queried are active at or after the\n     specified begin time.\n     The -b flag can be used in conjunction with the -e flag to query\n     reservations expected to be active between the begin and end\n     times. The begin_time should be specified using the format\n     [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n     clock. If begin_time is not specified, reservations which begin\n     at any time are considered."},
       {0, 0, "\n\n"}, {1, 83, " -e"}, {1, 101, " end_time"}, {0, 0, "\n\n"},
       {52, 8, "     Reservations to be queried are active at or before the\n     specified end time.\n     The -e flag can be used in conjunction with the -b flag to query\n     reservations expected to be active between the begin and end\n     times. The end_time should be specified using the format\n     [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n     clock. If end_time is not specified, reservations which end\n     at any time are considered."},
       {0, 0, "\n\n"}, {1, 97, " -R"}, {42, 5, " reservationlist"}, {0, 0, "\n\n"},
       {52, 9, "     Specifies a blank-delimited list of reservation IDs to be\n     queried. Input for reservation IDs takes the form [host.]rid[.r]\n     where:"},
       {0, 0, "\n\n"},
       {42, 19, "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The default is the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n            A reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional."},
       {0, 0, "\n\n"}});
}

void noStatus() {
  dprintfx(0x83, 52, 29, "There is currently no reservation status to report.\n");
}

// The text is passed as an argument and not as the format, so a '%' inside a cell or heading is
// printed as it stands.
void line(const std::string& text) { dprintfx(0x83, 15, 6, "%1$s\n", text.c_str()); }

std::string timeText(int64_t t) {
  char buf[NLS_TIME_BUF];
  return NLS_Time_r(buf, t);
}

// ---- what one record shows ----

// The record of the current occurrence, the reservation itself for a one-time one.
const Reservation& occurrenceOf(const Reservation& r) {
  // The result refers into r, so it is valid only as long as r is. A recurring reservation without
  // a first occurrence falls back to r itself.
  return r.isRecurring() && r.getFirstOccurrence() ? *r.getFirstOccurrence() : r;
}
// Compares addresses to learn which record occurrenceOf chose. The result is the occurrence's own
// id when there is one, 0 for a one-time reservation, and -1 for a recurring one with no
// occurrence at hand.
int currentNumber(const Reservation& r) {
  const Reservation& o = occurrenceOf(r);
  return &o != &r ? o.occurrenceId : (r.isRecurring() ? -1 : 0);
}
bool cancelled(const Reservation& r, int number) {
  for (int i = 0; i < r.cancelledOccurrences.size(); ++i)
    if (r.cancelledOccurrences[i] == number) return true;
  return false;
}
// Drops the odd seconds: 3659 seconds give 60 minutes. End times are computed from this value
// times 60, so they agree with the duration printed beside them.
int minutes(int64_t seconds) { return static_cast<int>(seconds / 60); }

// Matching with -R: takes out the first entry that names r; its occurrence in occurrence.
bool takeRequested(const Reservation& r, int& occurrence) {
  // Both ids are compared without their occurrence part, so an entry for one occurrence matches
  // the record of the whole reservation. An entry that names none leaves occurrence at -1. Because
  // the matching entry is erased, calling again for the same record yields the next entry for it,
  // which is how walk shows several occurrences of one reservation.
  string full = r.id;
  string base = cut_occurrence_id(full);
  for (auto it = reservationlist_with_oid.begin(); it != reservationlist_with_oid.end(); ++it) {
    int oid = -1;
    if (cut_occurrence_id(string(it->c_str()), oid) == base) {
      occurrence = oid;
      // Erasing invalidates the iterator, so the function must return here and not go on with the
      // loop.
      reservationlist_with_oid.erase(it);
      return true;
    }
  }
  return false;
}

// The first and last occurrence numbers of the window between B and E (0: not given); -1
// first when there is none; -2 last for no limit.
void calculateOid(const Reservation& r, int64_t B, int64_t E, int& first, int& last) {
  // Starting at -1 lets the early returns and the branches without a match report that there is no
  // occurrence. A one-time reservation counts as occurrence 0 and is not tested against the window
  // here; showRecord and collectRow do that themselves.
  first = last = -1;
  if (!r.isRecurring()) {
    first = last = 0;
    return;
  }
  // A time that was given but is not positive, or a window that ends before it begins, selects
  // nothing. B equal to E is accepted.
  if ((b_option && B <= 0) || (e_option && E <= 0) || (B > 0 && E > 0 && B > E)) return;
  const RecurringSchedule& s = *r.schedule;
  const int64_t S = r.startTime, D = r.duration, X = r.expiration;
  auto indexAt = [&](int64_t t) { return s.indexAtTime(s.nextOccurrence(t)); };
  // Finds the occurrence to begin with at time t. The schedule gives the next index i, but the one
  // before may still be running and then wins. With occurrence 2 starting at 1000 and D of 600, t
  // = 1500 has i = 3 and returns 2, since 1600 >= 1500; t = 1700 returns 3. One that ends exactly
  // at t still counts. Index 0 has no predecessor to look at.
  auto fromTime = [&](int64_t t) {
    const int i = indexAt(t);
    if (i < 0) return -1;
    if (i == 0) return 0;
    return s.timeAtIndex(i - 1) + D >= t ? i - 1 : i;
  };
  const int64_t now = time(nullptr);
  // Without a window the search starts from the present moment, so past occurrences are left out.
  if (B <= 0 && E <= 0) {
    first = fromTime(now);
  } else if (E <= 0) {
    // A begin at or before the series start means occurrence 0, and a begin past the expiration
    // means none. An expiration of -1 stands for no expiration, hence the test before each
    // comparison with X.
    first = B <= S ? 0 : (X != -1 && B > X) ? -1 : fromTime(B);
  } else if (B <= 0) {
    // With only an end given, the window is open to the left, so it starts at occurrence 0 unless
    // it closes before the series begins.
    first = E < S ? -1 : 0;
  } else {
    // With S = 1000, a window of 900 to 950 lies wholly before the series and gives -1, while 900
    // to 1200 gives 0. Later begins are treated as in the case without an end.
    first = (E < S && B < S) ? -1 : B <= S ? 0 : (X != -1 && B > X) ? -1 : fromTime(B);
  }
  if (E > 0) {
    // The earlier of expiration and window end sets the limit: X = 500 with E = 900 gives 500. The
    // result may fall below first, which showRecord turns into a count of zero.
    const int64_t L = X != -1 && X < E ? X : E;
    last = indexAt(L) - 1;
  } else if (X != -1) {
    const int i = indexAt(X);
    // An occurrence that starts exactly at the expiration still belongs to the series; otherwise
    // the one before it is the last.
    last = i >= 0 && s.timeAtIndex(i) == X ? i : i - 1;
  } else {
    last = -2;
  }
}

// ---- the table ----

struct Row {
  std::string id, owner, state, start;
  int duration = 0, nodes = 0;
};
// Rows are stored as plain copies and printed only after the last record has arrived, because with
// -W the column widths depend on all of them.
std::vector<Row> rows;
// The index is the column number. initColumns, the values array in printTable and the calls that
// widen columns 0 and 1 must keep the same order.
DISPLAY_RECORD dispRecs[6];

std::string startText(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  localtime_r(&tt, &tmv);
  char buf[64];
  // Always fills the 11 places of the Start Time column for ordinary dates: March 7, 9:05 becomes
  // " 3/7  09:05". tm_mon counts from 0, hence the + 1.
  snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
  return buf;
}

// Applies the time window to one record and adds at most one row. requested is the occurrence
// named with -R, or -1. A record that fails a test is dropped silently, so rows may stay empty
// even though the query returned something.
void collectRow(const Reservation& r, int requested) {
  const Reservation& o = occurrenceOf(r);
  // A recurring reservation passes as long as it has not expired by begin_time, whatever its
  // current occurrence does. A one-time reservation must end after begin_time; one that ends
  // exactly then is left out. The minutes are widened to 64 bits before the multiplication so that
  // a long duration cannot overflow int.
  if (b_option) {
    if (r.isRecurring()) {
      if (!(r.expiration == -1 || begin_time < r.expiration)) return;
    } else if (!(r.startTime + 60 * int64_t{minutes(r.duration)} > begin_time)) {
      return;
    }
  }
  // The test uses the current occurrence's start, and a start equal to end_time is already
  // outside.
  if (e_option && !(o.startTime < end_time)) return;
  Row row;
  std::string id = r.id.data();
  int state = o.state;
  int64_t start = o.startTime;
  int64_t duration = o.duration;
  if (R_option && r.isRecurring() && requested >= 0) {
    id = std::string(cut_occurrence_id(r.id).data()) + "." + std::to_string(requested);
    // The record carries details only for the current occurrence. For another one the start comes
    // from the schedule, while state and duration come from the reservation as a whole. An
    // occurrence that would start after the expiration gets no row; one starting exactly then
    // does.
    if (requested != currentNumber(r)) {
      state = r.state;
      start = r.schedule->timeAtIndex(requested);
      duration = r.duration;
      if (r.expiration != -1 && start > r.expiration) return;
    }
  }
  string shown(id.c_str());
  trunc_reservation_id(shown, W_option ? 0 : 24);
  row.id = shown.data();
  row.owner = r.owner.data();
  row.state = reservation_state_abbrev(state);
  row.start = startText(start);
  row.duration = minutes(duration);
  row.nodes = r.machines.size();
  // Only the ID and Owner columns grow with their contents; the others keep the widths from
  // initColumns, apart from the adjustment to their headings.
  if (W_option) {
    resize_disp_rec(&dispRecs[0], row.id.c_str());
    resize_disp_rec(&dispRecs[1], row.owner.c_str());
  }
  rows.push_back(row);
}

void initColumns() {
  set_disp_rec(&dispRecs[0], "ID", 52, 36, 24);
  set_disp_rec(&dispRecs[1], "Owner", 52, 37, 10);
  set_disp_rec(&dispRecs[2], "ST", 52, 38, 2);
  set_disp_rec(&dispRecs[3], "Start Time", 52, 39, 11);
  set_disp_rec(&dispRecs[4], "Duration", 52, 40, 8);
  set_disp_rec(&dispRecs[5], "#Nodes", 52, 41, 6);
}

void printTable() {
  std::string heading, sep, out;
  for (int i = 0; i < 6; ++i) {
    // Done for each column before its heading and separator are built, so that heading, dashes and
    // the rows below share one width.
    resize_disp_rec(&dispRecs[i], dispRecs[i].heading);
    string cell;
    DISPLAY_RECORD left = dispRecs[i];
    print_with_width(cell, &left, dispRecs[i].heading, 0);
    if (i) heading += ' ';
    heading += cell.data();
    string s;
    print_separator(s, &dispRecs[i], "-");
    if (i) sep += ' ';
    sep += s.data();
  }
  line(heading);
  line(sep);
  for (const Row& row : rows) {
    const std::string values[6] = {row.id, row.owner, row.state, row.start,
                                   std::to_string(row.duration), std::to_string(row.nodes)};
    out.clear();
    for (int i = 0; i < 6; ++i) {
      string cell;
      // The two numeric columns, Duration and #Nodes, are printed with a different last argument
      // than the text columns before them.
      print_with_width(cell, &dispRecs[i], values[i].c_str(), i >= 4 ? 1 : 0);
      if (i) out += ' ';
      out += cell.data();
    }
    line(out);
  }
}

// ---- the long and raw listings ----

std::string shortHost(const std::string& name) { return name.substr(0, name.find('.')); }
// A job step "host.domain.job.step": the host cut at its first dot, the numbers kept.
std::string shortStep(const std::string& step) {
  // Works from the right, because the host may itself contain dots: "n1.dom.12.0" is split before
  // ".12.0" and becomes "n1.12.0". A name with fewer than two dots is returned unchanged. The test
  // for last == 0 keeps last - 1 from wrapping around.
  const size_t last = step.rfind('.');
  const size_t job = last == std::string::npos || last == 0 ? std::string::npos : step.rfind('.', last - 1);
  if (job == std::string::npos) return step;
  return shortHost(step.substr(0, job)) + step.substr(job);
}

// The values of the one occurrence being listed. showRecord fills it from the current occurrence
// and then replaces parts for a requested or computed one, so shortening or changing them leaves
// the received reservation untouched.
struct Shown {
  std::string id;
  int64_t start = 0;
  int64_t duration = 0;  // seconds
  int shared = 0, removeOnIdle = 0, state = 0;
  std::string group;
  std::vector<std::string> users, groups, machines, steps;
  int number = 0;  // the occurrence shown
};

std::vector<std::string> listOf(const Vector<string>& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.size(); ++i) out.push_back(v[i].data());
  return out;
}

void valueLine(int number, const char* fmt, const std::string& v) {
  dprintfx(0x83, 52, number, fmt, v.c_str());
}
// The formats use %1$ld, so the value must be passed as long; the parameter type converts an int
// such as the result of minutes().
void countLine(int number, const char* fmt, long n) { dprintfx(0x83, 52, number, fmt, n); }
void entries(const std::vector<std::string>& list) {
  for (const std::string& e : list) dprintfx(0x83, 52, 28, "                   %1$s\n", e.c_str());
}

std::string join(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i];
  }
  return out;
}

// Prints one record in long or raw form. It first settles which occurrence to show, then drops the
// record if it fails the window, then collects the steps and prints. Every early return for a
// dropped record comes before the counter is raised, so main can still report that nothing was
// found.
void showRecord(const Reservation& r, int requested) {
  const Reservation& o = occurrenceOf(r);
  Shown v;
  v.id = o.id.data();
  v.start = o.startTime;
  v.duration = o.duration;
  v.shared = o.isShared();
  v.removeOnIdle = o.removeOnIdle();
  v.state = o.state;
  v.group = o.group.data();
  v.users = listOf(o.users);
  v.groups = listOf(o.groups);
  v.machines = listOf(o.machines);
  v.number = currentNumber(r);
  const int current = v.number;
  const std::string base = cut_occurrence_id(r.id).data();
  bool futureSection = r.isRecurring();
  int first = 0, last = 0;
  // The occurrence number of the raw line: the window's first when one is computed.
  int rawNumber = -1;
  // A requested occurrence other than the current one has no record of its own here. Its start
  // comes from the schedule and everything else from the series, so that users or machines of the
  // current occurrence are not shown for it.
  if (R_option && r.isRecurring() && !b_option && !e_option && requested >= 0 && requested != current) {
    v.id = base + "." + std::to_string(requested);
    v.start = r.schedule->timeAtIndex(requested);
    v.duration = r.duration;
    v.shared = r.isShared();
    v.removeOnIdle = r.removeOnIdle();
    v.state = r.state;
    v.users = listOf(r.users);
    v.groups = listOf(r.groups);
    v.machines = listOf(r.machines);
    v.group = r.group.data();
    v.number = requested;
    // Compared after v.start has been replaced, since it is the requested occurrence that must not
    // start past the expiration.
    if (r.expiration != -1 && r.expiration < v.start) return;
  }
  // One-time reservations are tested directly by end and start, as in collectRow. Recurring ones
  // go through calculateOid, unless -R named an occurrence, in which case that choice stands.
  if (!r.isRecurring()) {
    if (b_option && !(r.startTime + 60 * int64_t{minutes(r.duration)} > begin_time)) return;
    if (e_option && !(r.startTime < end_time)) return;
  } else if (!(R_option && !e_option && requested >= 0)) {
    calculateOid(r, b_option ? begin_time : 0, e_option ? end_time : 0, first, last);
    if (first == -1) return;
    rawNumber = first;
    // The record's state describes the current occurrence only, so the state for first is derived:
    // with current 4, first 6 is waiting and first 2 is complete. Cancellation is checked before
    // the order, because a cancelled number may lie on either side. When first equals current, the
    // received state is kept.
    if (cancelled(r, first))
      v.state = RESERVATION_CANCEL;
    else if (first > current)
      v.state = RESERVATION_WAITING;
    else if (first < current)
      v.state = RESERVATION_COMPLETE;
    // With -b the listing moves to the first occurrence of the window. number must change along
    // with id and start, because the selection of job steps below uses it.
    if (b_option) {
      v.id = base + "." + std::to_string(first);
      v.start = r.schedule->timeAtIndex(first);
      v.number = first;
    }
  } else {
    futureSection = false;
  }
  if (R_option && !e_option && requested >= 0) futureSection = false;
  // Job steps of the occurrence shown.
  for (int i = 0; i < r.boundSteps.size(); ++i) {
    // Steps have a parallel list of the occurrence from which they are bound; a step without an
    // entry there counts from 0. A step bound from 3 is listed for occurrences 3 and 5 but not for
    // 2. One-time reservations list every step.
    const int from = i < r.boundStepFirstOccurrence.size() ? r.boundStepFirstOccurrence[i] : 0;
    if (!r.isRecurring() || from <= v.number) v.steps.push_back(r.boundSteps[i].data());
  }
  if (s_option) {
    for (std::string& m : v.machines) m = shortHost(m);
    for (std::string& s : v.steps) s = shortStep(s);
  }
  // The firm bit is tested first and wins if both are set; with neither set the text says that
  // firm is the default.
  const int binding = r.mode & (RESERVATION_FIRM | RESERVATION_SOFT);
  const std::string bindingText = binding & RESERVATION_FIRM   ? "firm"
                                  : binding & RESERVATION_SOFT ? "soft"
                                                               : "firm (by default)";
  // Based on whole minutes, like the Duration line, and widened to 64 bits before multiplying.
  const int64_t expectedEnd = v.start + 60 * int64_t{minutes(v.duration)};
  ++display_record_number;
  // The order of the fields is the output format, and each list is preceded by its number of
  // entries, so adding or moving a field changes what a reader of the raw line must expect. The
  // occurrence number after the id is 0 for a one-time reservation, else the first of the computed
  // window, else the one in v.
  if (query_mode & 4) {
    // The raw line: the fields joined by '!'.
    std::vector<std::string> f = {
        (r.isRecurring() ? base : std::string(r.id.data())) + "." + std::to_string(!r.isRecurring() ? 0 : rawNumber >= 0 ? rawNumber : v.number),
        std::to_string(r.creationTime), r.owner.data(), r.group.data(), std::to_string(v.start),
        std::to_string(minutes(r.duration)), std::to_string(expectedEnd),
        v.removeOnIdle ? "yes" : "no", r.isShared() ? "yes" : "no", reservation_state(v.state),
        o.modifiedBy.data(), std::to_string(o.modificationTime), std::to_string(v.users.size()),
        join(v.users), std::to_string(v.groups.size()), join(v.groups),
        std::to_string(v.machines.size()), join(v.machines), std::to_string(v.steps.size()),
        join(v.steps)};
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
      if (i) out += '!';
      out += f[i];
    }
    dprintfx(0x83, 14, 408, "%1$s", out.c_str());
    dprintfx(3, "\n");
    return;
  }
  valueLine(11, "=============== Reservation %1$s ===============\n", v.id);
  valueLine(12, "               ID: %1$s\n", v.id);
  valueLine(13, "    Creation Time: %1$s\n", timeText(r.creationTime));
  valueLine(14, "            Owner: %1$s\n", r.owner.data());
  valueLine(15, "            Group: %1$s\n", v.group);
  valueLine(16, "       Start Time: %1$s\n", timeText(v.start));
  countLine(17, "         Duration: %1$ld minutes\n", minutes(v.duration));
  valueLine(18, "Expected End Time: %1$s\n", timeText(expectedEnd));
  valueLine(19, "           SHARED: %1$s\n", v.shared ? "yes" : "no");
  valueLine(20, "   REMOVE_ON_IDLE: %1$s\n", v.removeOnIdle ? "yes" : "no");
  valueLine(54, "   Binding Method: %1$s\n", bindingText);
  valueLine(21, "           Status: %1$s\n", reservation_state(v.state));
  valueLine(22, "      Modified By: %1$s\n", o.modifiedBy.data());
  valueLine(23, "Modification Time: %1$s\n", timeText(o.modificationTime));
  countLine(24, "            Users: %1$ld\n", static_cast<long>(v.users.size()));
  entries(v.users);
  countLine(25, "           Groups: %1$ld\n", static_cast<long>(v.groups.size()));
  entries(v.groups);
  countLine(26, "            Nodes: %1$ld\n", static_cast<long>(v.machines.size()));
  entries(v.machines);
  countLine(27, "        Job Steps: %1$ld\n", static_cast<long>(v.steps.size()));
  entries(v.steps);
  if (!futureSection) return;
  const RecurringSchedule& s = *r.schedule;
  dprintfx(0x83, 52, 45, "--------------------------- Future Occurrences ---------------------------\n");
  valueLine(46, "       Expiration: %1$s\n", r.expiration == -1 ? std::string("none") : timeText(r.expiration));
  valueLine(47, "       Recurrence: %1$s\n", s.to_crontab_text().data());
  for (const string& d : s.description())
    if (d.length() > 0) valueLine(48, "                   %1$s\n", d.data());
  // last == -2 means there is no end, so the list is limited to the occurrences of one period.
  // Otherwise both ends are included: first 3 and last 5 give 3, while first 4 and last 3 give 0
  // and print "(none)".
  const int count = last == -2 ? s.calcOccurrenceNumInOnePeriod() : std::max(0, last - first + 1);
  if (count < 1) {
    dprintfx(0x83, 52, 49, "       Start Time: (none)\n");
  } else {
    dprintfx(0x83, 52, 50, "       Start Time:");
    // The heading was printed without a newline, and the first entry finishes that line. Cancelled
    // occurrences are skipped but still use up their place in the count, so fewer than count lines
    // may appear. If all are cancelled, firstLine is still true afterwards and a bare newline
    // closes the heading.
    bool firstLine = true;
    for (int n = first; n < first + count; ++n) {
      if (cancelled(r, n)) continue;
      const std::string t = timeText(s.timeAtIndex(n));
      if (firstLine)
        dprintfx(0x83, 52, 51, " (%1$ld) (%2$s)\n", static_cast<long>(n), t.c_str());
      else
        dprintfx(0x83, 52, 52, "                   (%1$ld) (%2$s)\n", static_cast<long>(n), t.c_str());
      firstLine = false;
    }
    if (firstLine) dprintfx(3, "\n");
  }
  std::string oids;
  for (int i = 0; i < r.cancelledOccurrences.size(); ++i)
    oids += std::to_string(r.cancelledOccurrences[i]) + " ";
  valueLine(53, "    Canceled OIDs: %1$s\n", oids.empty() ? std::string("(none)") : oids);
  // From here on the values are those of the series, taken from r, while the section above showed
  // those of one occurrence.
  countLine(17, "         Duration: %1$ld minutes\n", minutes(r.duration));
  valueLine(19, "           SHARED: %1$s\n", r.isShared() ? "yes" : "no");
  valueLine(20, "   REMOVE_ON_IDLE: %1$s\n", r.removeOnIdle() ? "yes" : "no");
  countLine(24, "            Users: %1$ld\n", static_cast<long>(r.users.size()));
  entries(listOf(r.users));
  countLine(25, "           Groups: %1$ld\n", static_cast<long>(r.groups.size()));
  entries(listOf(r.groups));
  countLine(27, "        Job Steps: %1$ld\n", static_cast<long>(r.boundSteps.size()));
  std::vector<std::string> all;
  for (int i = 0; i < r.boundSteps.size(); ++i) all.push_back(shortStep(r.boundSteps[i].data()));
  entries(all);
}

// Each record, in the order received; with -R once per entry that names it.
template <class Show>
void walk(ZqQueryReservations& q, Reservation* r, Show show) {
  // Without -R each record is shown once with -1, meaning no occurrence was named. With -R an
  // entry is used up by the record it matches, and the walk ends early once none are left, without
  // fetching further reservations.
  for (; r; r = q.nextReservation()) {
    if (!R_option) {
      show(*r, -1);
      continue;
    }
    int requested = -1;
    while (takeRequested(*r, requested)) show(*r, requested);
    if (reservationlist_with_oid.empty()) return;
  }
}

}  // namespace

// Reads the options, checks combinations that depend on more than one of them, sends the query and
// passes each record to showRecord or collectRow. Bad usage and failed queries exit with 1, while
// a query that finds nothing is a normal result and exits with 0.
int main(int argc, char** argv) {
  ResToolForm form;
  // Drops the status and only prints, unlike usage(), so it returns to its caller.
  form.usage = [](int) { usageText(); };
  form.help = help;
  ToolPrinters printers = restool_start(argc, argv, NAME, form);

  bool lSeen = false, rSeen = false, hSeen = false, bSeen = false;
  bool uGiven = false, gGiven = false, hGiven = false, BGiven = false;
  char** users = nullptr;
  char** groups = nullptr;
  char** hosts = nullptr;
  char** bps = nullptr;
  char** ids = nullptr;
  int idCount = 0;
  // The letters followed by '^' are the ones whose arguments are read as a list in the loop below;
  // the rest are plain switches.
  ZqGetOpt opt(argc, argv, "lrsu^g^h^b^e^R^B^W");
  char c = 0;
  auto collect = [&](char**& into, int* count = nullptr) {
    const int n = restool_collect(opt, into);
    if (count) *count = n;
    return n;
  };
  while (opt.next(c) != -1) {
    switch (c) {
      case 'l':
        query_mode |= 2;
        lSeen = true;
        // Both cases check for the other option, so the conflict is found in either order. As
        // usage() does not return, query_mode never keeps both bits, and the later tests may
        // compare it with == 2 and == 4.
        if (rSeen) {
          dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                   NAME, "-l", "-r");
          usage(1);
        }
        break;
      case 'r':
        query_mode |= 4;
        rSeen = true;
        if (lSeen) {
          dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                   NAME, "-r", "-l");
          usage(1);
        }
        break;
      case 'u':
        restool_list_option(
            opt, users,
            [] {
              dprintfx(0x83, 14, 318,
                       "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                       NAME);
            },
            resmsg::e263, false, usage);
        uGiven = true;
        break;
      case 'g':
        restool_list_option(opt, groups, [] { resmsg::e848("grouplist", false, "-g"); }, resmsg::e849, false,
                            usage);
        gGiven = true;
        break;
      case 'h':
      case 'B':
        if ((c == 'h' && bSeen) || (c == 'B' && hSeen)) {
          resmsg::e039("-B", "-h");
          usage(1);
        }
        if (c == 'h')
          restool_list_option(opt, hosts, resmsg::e250, resmsg::e262, false, usage);
        else
          restool_list_option(opt, bps, resmsg::e877, resmsg::e878, false, usage);
        (c == 'h' ? hSeen : bSeen) = true;
        (c == 'h' ? hGiven : BGiven) = true;
        break;
      case 'b':
      case 'e': {
        if (opt.listsize() < 1) {
          resmsg::e891(43, 30);
          usage(1);
        }
        // One word is a time alone, two are a date and a time, as in "mm/dd HH:MM" given without
        // quotes.
        if (opt.listsize() > 2) usage(1);
        std::string text;
        if (!restool_time(opt, text, c == 'b' ? begin_time : end_time)) {
          resmsg::e891(43, 30);
          usage(1);
        }
        (c == 'b' ? b_option : e_option) = true;
        break;
      }
      case 'R':
        if (opt.listsize() < 1) {
          resmsg::e848("reservationlist", true, "-R");
          usage(1);
        }
        if (collect(ids, &idCount) < 1) {
          dprintfx(0x83, 14, 631,
                   "%1$s: 2512-252 Encountered one or more errors while processing the list of "
                   "reservation IDs.\n",
                   NAME);
          exit(1);
        }
        R_option = true;
        break;
      case 's':
        s_option = true;
        break;
      case 'W':
        W_option = true;
        break;
      default:
        usage(1);
    }
  }
  // Checked only after the loop, because the options may come in any order.
  if (R_option) {
    if (b_option && (!e_option || end_time <= begin_time)) {
      resmsg::e891(49, 4);
      usage(1);
    }
    // A window already chooses the occurrences by itself, so an id that names one is refused
    // together with -b or -e; plain reservation ids are accepted.
    if (b_option || e_option)
      for (int i = 0; i < idCount; ++i)
        if (parseReservationIdType(ids[i]) == RID_OCCURRENCE) {
          dprintfx(0x83, 14, 631,
                   "%1$s: 2512-252 Encountered one or more errors while processing the list of "
                   "reservation IDs.\n",
                   NAME);
          exit(1);
        }
    if (uGiven || gGiven || hGiven || BGiven) {
      resmsg::e039("-R", "-u, -g, -h, -B, -b, -e");
      usage(1);
    }
  }

  ZqQueryReservations* q = nullptr;
  tool_make_or_exit(printers.discard, printers.out, [&] { q = new ZqQueryReservations; });
  if (q == nullptr) {
    dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", NAME);
    exit(1);
  }
  if (BGiven) {
    q->setRequest(QueryParms::QUERY_GX_BASE_PARTITION, bps, 0, 0);
  } else if (R_option) {
    // Each id is used in two forms. The full one, with its occurrence, goes into the set for
    // takeRequested; the one without it replaces the entry in ids and is sent as the request. The
    // set drops repeated ids and sorts them as text, so occurrence 10 of a reservation comes
    // before occurrence 2.
    std::set<std::string> asked;
    for (int i = 0; i < idCount; ++i) {
      string full(ids[i]);
      int oid = -1;
      if (formFullRid(full, parseReservationIdType(ids[i]) == RID_OCCURRENCE ? &oid : nullptr) < 0) {
        dprintfx(0x83, 43, 25,
                 "%1$s: 2512-870 Encountered one or more errors while processing the list of "
                 "reservation IDs.\n",
                 NAME);
        exit(1);
      }
      asked.insert(full.data());
      const string base = cut_occurrence_id(full);
      // The replacement is allocated with strdup, matching the free above, so the array still owns
      // each of its strings when it is released at the end.
      free(ids[i]);
      ids[i] = strdup(base.data());
    }
    reservationlist_with_oid.assign(asked.begin(), asked.end());
    q->setRequest(QueryParms::QUERY_RESERVATION_ID, ids, 0, 0);
  } else if (uGiven || gGiven || hGiven) {
    // These three may be combined, each adding its own list to the same query.
    if (uGiven) q->setRequest(QueryParms::QUERY_USER, users, 0, 0);
    if (gGiven) q->setRequest(QueryParms::QUERY_GROUP, groups, 0, 0);
    if (hGiven) q->setRequest(QueryParms::QUERY_HOST, hosts, 0, 0);
  } else {
    q->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
  }
  int count = 0, rc = 0;
  Reservation* first = q->firstReservation(&count, &rc);
  // Finding nothing also comes back as a negative code, but it is not an error and is left for the
  // next test to report.
  if (rc < 0 && rc != QUERY_NOTHING_FOUND) {
    Machine* cm = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->centralManager() : nullptr;
    dprintfx(0x83, 15, 112,
             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             NAME, "Zorq_negotiator", cm ? cm->name().data() : "");
    exit(1);
  }
  if (first == nullptr || count < 1) {
    noStatus();
    delete q;
    exit(0);
  }
  // -R with an end time produces the long listing, even if -r was given or no listing option at
  // all.
  if (R_option && e_option) query_mode = 2;
  if (query_mode == 2 || query_mode == 4) {
    walk(*q, first, showRecord);
    if (display_record_number == 0) noStatus();
  } else {
    initColumns();
    walk(*q, first, collectRow);
    // With -R an empty result is reported in words. Without it the headings are printed even if
    // the time window removed every row.
    if (R_option && rows.empty()) {
      noStatus();
    } else {
      printTable();
    }
  }
  delete q;
  for (char** l : {users, groups, hosts, bps, ids}) restool_free(l);
  tool_release_printers(printers);
  return 0;
}
