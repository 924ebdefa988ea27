/*
 * Builds the lines of the tabular listing in three layouts that share one table of column records,
 * dispRecs. A caller that wants fitted columns runs mode 8 over all steps first, then modes 1 and
 * 2 once, then mode 4 for each step, since the widths kept in dispRecs carry over between the
 * calls. Modes 4 and 8 derive the same cell values; mode 8 only measures some of them, while mode
 * 4 joins them into a line and gives it to SaveQueryStatusLine.
 */
#include "commands/zqq/StandardListing.h"

#include <nl_types.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/DefaultColumns.h"
#include "commands/zqq/IdText.h"
#include "commands/zqq/QueryGlobals.h"
#include "commands/zqq/QueryRecords.h"
#include "commands/zqq/StepStatus.h"
#include "lib/model/Grallix.h"
#include "lib/model/Step.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/util/Format.h"
#include "zqapi/util/HostName.h"

namespace {

enum Layout { STANDARD, EXTENDED, GRALLIX };

// The option value is compared whole, not bit by bit, so 2 combined with another bit falls back to
// the standard layout.
Layout layoutOf(int query_options) {
  if (query_options == 2) return EXTENDED;
  if (query_options == 128) return GRALLIX;
  return STANDARD;
}

// The columns of a layout, in order: their rows of dispRecs.
std::vector<int> columnsOf(Layout l) {
  // The row ranges do not overlap, so resizing a column in one layout leaves the others alone. The
  // values list in DisplayStepStandard must keep the same order and length.
  switch (l) {
    case EXTENDED: return {12, 13, 14, 15, 16, 17, 18, 19};
    case GRALLIX: return {20, 21, 22, 23, 24, 25, 26, 27};
    default: return {0, 1, 2, 3, 4, 5, 6};
  }
}

// A catalogue that could not be opened has the value -1, and then the built-in heading is used.
// The built-in text is also what catgets returns when the message is missing.
const char* heading(const DISPLAY_RECORD& r) {
  nl_catd catd = Printer::textCatalogue();
  if (catd == reinterpret_cast<nl_catd>(-1)) return r.heading;
  return catgets(catd, r.msg_set, r.msg_number, r.heading);
}

void printLine(const std::string& line) { dprintfx(0x83, 15, 6, "%1$s\n", line.c_str()); }

// A null value is printed as an empty cell, so the columns after it stay in place. The last cell
// gets no space after it.
void append(std::string& line, DISPLAY_RECORD* r, const char* value, bool last) {
  string cell;
  print_with_width(cell, r, value ? value : "", 0);
  line += cell.data();
  if (!last) line += " ";
}

}  // namespace

void DisplayStepStandard(int mode, ZQQ_STEP* step, int query_options) {
  const Layout layout = layoutOf(query_options);
  const std::vector<int> cols = columnsOf(layout);
  if (mode == 1) {
    std::string line;
    for (size_t i = 0; i < cols.size(); ++i) {
      DISPLAY_RECORD* r = &dispRecs[cols[i]];
      const char* h = heading(*r);
      // The heading may come from a message catalogue with another length than the built-in text,
      // so the column is adjusted before the heading is printed and before the underline is drawn
      // from the same record.
      resize_disp_rec(r, h);
      append(line, r, h, i + 1 == cols.size());
    }
    printLine(line);
    return;
  }
  if (mode == 2) {
    nl_catd catd = Printer::textCatalogue();
    const int number = layout == GRALLIX ? 773 : 772;
    const char* dflt = layout == GRALLIX ? "_" : "-";
    const char* sep =
        catd == reinterpret_cast<nl_catd>(-1) ? dflt : catgets(catd, 14, number, dflt);
    std::string line;
    for (size_t i = 0; i < cols.size(); ++i) {
      string cell;
      print_separator(cell, &dispRecs[cols[i]], sep);
      line += cell.data();
      if (i + 1 != cols.size()) line += " ";
    }
    printLine(line);
    return;
  }
  if (mode != 4 && mode != 8) return;
  // The job record supplies the owner and the queue date below, so a step without one gives no
  // line.
  if (step == nullptr || step->job_record == nullptr) return;
  // The Grallix layout takes only steps of job type 4. The test comes before the measuring too, so
  // other steps do not affect its column widths.
  if (layout == GRALLIX && step->job_type != 4) return;

  int active = 0, idle = 0;
  // The text is copied into a string because GetStepStatus returns a static buffer that its next
  // call overwrites. The call also sets active (states 1 to 3) and idle (0 and 15), which decide
  // the machine cell.
  const std::string state =
      GetStepStatus(step->state, static_cast<int>(step->flags), 2, &active, &idle,
                    step->preempt_text);

  char submitted[32];
  {
    const time_t t = static_cast<time_t>(step->job_record->queue_date);
    struct tm tm {};
    localtime_r(&t, &tm);
    // tm_mon counts from 0, hence the 1 added. The cell is 11 characters wide for any date: 5
    // March, 09:07 gives " 3/5  09:07".
    snprintf(submitted, sizeof submitted, "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min);
  }

  std::string machine;
  // A scale_across step never shows a machine name, and shows the option's name only while active.
  // For other steps the first machine stands for all: its short name while active, "(alloc)" while
  // idle, and nothing in other states such as preempted.
  if (step->cluster_option && strcasecmp(step->cluster_option, "scale_across") == 0) {
    if (active) machine = "scale_across";
  } else if (step->machines && step->machines[0] && step->machines[0]->name &&
             step->machines[0]->name[0] != '\0') {
    if (active) {
      // trim_domain is given a writable buffer, so it works on a copy and the record keeps the
      // full name.
      std::string work = step->machines[0]->name;
      machine = trim_domain(work.data(), 0);
    } else if (idle) {
      machine = "(alloc)";
    }
  }

  const std::string id = layout == EXTENDED ? CreateIdString(step, 17, 12, 4)
                                            : CreateIdString(step, 24, 18, 5);
  const char* owner = step->job_record->owner ? step->job_record->owner : "";
  const char* cls = step->class_name ? step->class_name : "";
  const std::string prio = std::to_string(step->user_priority);

  // This text has 13 characters, the same width to which a real time is padded or cut below.
  char cpu[32] = "none recorded";
  if (layout == EXTENDED && step->usage) {
    const rusage64& u = step->usage->step_rusage;
    // User and system time are added, with microseconds scaled to seconds: 2 s and 500000 us plus
    // 1 s and 250000 us give 3.75.
    const double seconds = static_cast<double>(u.ru_utime_sec + u.ru_stime_sec) +
                           static_cast<double>(u.ru_stime_usec) * 0.000001 +
                           static_cast<double>(u.ru_utime_usec) * 0.000001;
    snprintf(cpu, sizeof cpu, "%-13.13s", format_time(seconds));
  }

  std::string gxJob, gxPartState, gxPartition, gxSize;
  // For an idle step, or one without a partition id, these four cells stay empty. The two state
  // names are cut to their first two letters.
  if (layout == GRALLIX && !idle && step->step && step->step->gxPartitionId.length() > 0) {
    gxJob = std::string(gx_job_state_name(step->step->gxJobState)).substr(0, 2);
    gxPartState = std::string(gx_partition_state_name(step->step->gxPartitionState)).substr(0, 2);
    gxPartition = step->step->gxPartitionId.data();
    gxSize = std::to_string(step->step->gxSize);
  }

  // Only columns whose text varies freely in length are measured. The row numbers repeat those in
  // columnsOf, for example 0, 1 and 5 for id, owner and class, so a change there has to be made
  // here as well.
  if (mode == 8) {
    switch (layout) {
      case STANDARD:
        resize_disp_rec(&dispRecs[0], id.c_str());
        resize_disp_rec(&dispRecs[1], owner);
        resize_disp_rec(&dispRecs[5], cls);
        break;
      case EXTENDED:
        resize_disp_rec(&dispRecs[12], id.c_str());
        resize_disp_rec(&dispRecs[13], owner);
        resize_disp_rec(&dispRecs[17], cls);
        resize_disp_rec(&dispRecs[18], machine.c_str());
        break;
      case GRALLIX:
        resize_disp_rec(&dispRecs[20], id.c_str());
        resize_disp_rec(&dispRecs[21], owner);
        resize_disp_rec(&dispRecs[26], gxPartition.c_str());
        break;
    }
    return;
  }

  // The pointers refer to local strings and buffers, which stay unchanged until the line is built.
  std::vector<const char*> values;
  switch (layout) {
    case STANDARD:
      values = {id.c_str(), owner, submitted, state.c_str(), prio.c_str(), cls, machine.c_str()};
      break;
    case EXTENDED:
      values = {id.c_str(), owner, submitted, state.c_str(), prio.c_str(), cls, machine.c_str(),
                cpu};
      break;
    case GRALLIX:
      values = {id.c_str(),    owner,          submitted,           state.c_str(),
                gxJob.c_str(), gxPartState.c_str(), gxPartition.c_str(), gxSize.c_str()};
      break;
  }
  std::string line;
  for (size_t i = 0; i < cols.size(); ++i)
    append(line, &dispRecs[cols[i]], values[i], i + 1 == cols.size());
  SaveQueryStatusLine(step, line.c_str(), query_options);
}
