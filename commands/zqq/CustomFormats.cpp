/*
 * Turns a list of "%" category words into bit codes and prints steps as the columns those codes
 * name. GetUserFormatList fills the code list through CheckUserFormat, and both display functions
 * look each code up again in kCategories. value produces the text of one category, either
 * shortened for a column or raw for the "!" lines. The aligned form shares the column widths in
 * dispRecs, which headings and values may change, so a measuring pass has to run before the
 * heading for all lines to agree.
 */
#include "commands/zqq/CustomFormats.h"

#include <nl_types.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/DefaultColumns.h"
#include "commands/zqq/IdText.h"
#include "commands/zqq/QueryGlobals.h"
#include "commands/zqq/StepStatus.h"
#include "commands/zqq/ValueFormatters.h"
#include "lib/model/Grallix.h"
#include "lib/model/Step.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/ReservationId.h"

namespace {

// The single bit in code has two uses: it is what callers keep in their lists, and its position
// selects the display row. Changing a bit therefore moves the category to another column
// definition.
struct Category {
  const char* name;
  unsigned code;
  bool widens;  // -W widens the column to its longest value
};

// In code order; the column of a code is row 28 plus its bit's position in dispRecs.
const Category kCategories[] = {
    {"jn", 0x1, true},         {"sn", 0x2, true},          {"id", 0x4, true},
    {"o", 0x8, true},          {"st", 0x10, false},        {"dq", 0x20, false},
    {"dd", 0x40, false},       {"dc", 0x100, false},       {"dh", 0x200, false},
    {"cc", 0x400, false},      {"p", 0x800, false},        {"is", 0x1000, false},
    {"jt", 0x2000, false},     {"nh", 0x4000, false},      {"nw", 0x8000, false},
    {"c", 0x10000, true},      {"gl", 0x20000, true},      {"gu", 0x40000, true},
    {"a", 0x80000, true},      {"h", 0x100000, true},      {"R", 0x200000, true},
    {"X", 0x400000, true},     {"Xs", 0x800000, true},     {"Xk", 0x1000000, true},
    {"Xu", 0x2000000, true},   {"Xf", 0x4000000, true},    {"fj", 0x8000000, false},
    {"GX", 0x10000000, false}, {"PT", 0x20000000, false},  {"GP", 0x40000000, true},
    {"GN", 0x80000000u, false},
};

const Category* categoryOf(int code) {
  // The cast matters for 0x80000000, which is negative once stored as an int. The code -1 of an
  // unknown name equals no entry, so it yields null.
  for (const Category& c : kCategories)
    if (static_cast<int>(c.code) == code) return &c;
  return nullptr;
}

DISPLAY_RECORD* columnOf(const Category& c) {
  // Counts up to the bit that is set: "st" has code 0x10, bit 4, and gets row 32, while "dc" with
  // 0x100, bit 8, gets row 36. Bit 31 gives row 59, the last of the 60.
  int bit = 0;
  while (bit < 32 && !(c.code & (1u << bit))) ++bit;
  return &dispRecs[28 + bit];
}

const char* text(const char* t) { return t ? t : ""; }

// States that have a completion date to show. The list in coded is narrower: 9 and 13 show a date
// but no completion code.
bool ended(int state) {
  return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}
bool coded(int state) { return state == 8 || state == 10 || state == 12 || state == 14; }

std::string date(int64_t d, bool shown, int form) {
  // Zero and negative times mean not set and give an empty field instead of a date in 1970. The
  // result is a copy, so the static buffer of CreateTimeString may be reused at once.
  if (!shown || d <= 0) return "";
  return CreateTimeString(&d, form);
}

// The Grallix values of a step of job type 4 (empty for any other).
std::string gxValue(ZQQ_STEP* s, unsigned code) {
  Step* st = s->step;
  if (s->job_type != 4 || st == nullptr) return "";
  // Without a partition ID the two states and the ID stay empty; the size does not depend on it
  // and is empty only when 0.
  const bool partition = st->gxPartitionId.length() > 0;
  switch (code) {
    case 0x10000000: return partition ? std::string(gx_job_state_name(st->gxJobState)).substr(0, 2) : "";
    case 0x20000000:
      return partition ? std::string(gx_partition_state_name(st->gxPartitionState)).substr(0, 2) : "";
    case 0x40000000: return partition ? st->gxPartitionId.data() : "";
    default: return st->gxSize != 0 ? std::to_string(st->gxSize) : "";
  }
}

// The "h" value: the first allocated machine of an active step (raw: whole), "(alloc)" for an
// idle step that holds one.
std::string runningOn(ZQQ_STEP* s, bool raw) {
  int active = 0, idle = 0;
  // Called for its two out-arguments; the returned status text is ignored.
  GetStepStatus(s->state, static_cast<int>(s->flags), 4, &active, &idle, s->preempt_text);
  // Without a named first machine the field is empty, even for a step that counts as active.
  if (!(s->machines && s->machine_count > 0 && s->machines[0] && s->machines[0]->name &&
        s->machines[0]->name[0]))
    return "";
  if (active) {
    std::string name = s->machines[0]->name;
    if (!raw) name = trim_domain(name.data(), 0);
    return name;
  }
  return idle ? "(alloc)" : "";
}

// Builds the text of one category; raw selects full values for -r, otherwise they are shaped for
// the column. The result is a std::string, so texts from shared static buffers are copied before
// the next call overwrites them. A missing job record gives empty text, not a crash.
std::string value(ZQQ_STEP* s, const Category& c, bool raw) {
  ZQQ_JOB* j = s->job_record;
  char b[64];
  switch (c.code) {
    case 0x1: return text(j ? j->job_name : nullptr);
    case 0x2: return text(s->step_name);
    case 0x4:
      if (raw) {
        snprintf(b, sizeof b, ".%d.%d", s->job_number, s->step_number);
        return std::string(text(s->id_host)) + b;
      }
      // The limits fit the 24-wide "Step Id" column: 18 for the host, a dot and 5 for the number.
      return CreateIdString(s, 24, 18, 5);
    case 0x8: return text(j ? j->owner : nullptr);
    case 0x10: {
      int active = 0, idle = 0;
      return GetStepStatus(s->state, static_cast<int>(s->flags), raw ? 8 : 4, &active, &idle,
                           s->preempt_text);
    }
    case 0x20: return date(j ? j->queue_date : 0, true, raw ? 1 : 0);
    case 0x40: return date(s->dispatch_time, true, raw ? 1 : 0);
    case 0x100: return date(s->completion_date, ended(s->state), raw ? 1 : 0);
    case 0x200: return date(s->hold_until, true, raw ? 1 : 0);
    case 0x400:
      if (!coded(s->state)) return "";
      return std::to_string(raw ? s->completion_code : z_imax(s->completion_code, 999));
    case 0x800: return std::to_string(raw ? s->user_priority : z_imax(s->user_priority, 999));
    case 0x1000:
      // The limit is the largest number of 11 digits, the default width of this column.
      // 123456789012 has 12 digits and becomes 1.235e+11, while the raw form keeps every digit.
      if (raw || s->image_size <= 99999999999LL)
        snprintf(b, sizeof b, "%lld", static_cast<long long>(s->image_size));
      else
        snprintf(b, sizeof b, "%.3e", static_cast<double>(s->image_size));
      return b;
    case 0x2000:
      switch (s->job_type) {
        case 0: return raw ? "Serial" : "SER";
        case 1: return raw ? (s->mpich ? "MPICH Parallel" : "General Parallel") : "PAR";
        case 2: return "PVM3";
        default: return "";
      }
    case 0x4000:
      // A negative machine count is shown as 0 in the raw form.
      if (raw) return std::to_string(s->machine_count > 0 ? s->machine_count : 0);
      return std::to_string(z_imax(s->machine_count, 9999));
    case 0x8000:
      return std::to_string(raw ? s->user_space_windows : z_imax(s->user_space_windows, 9999));
    case 0x10000: return text(s->class_name);
    case 0x20000: return text(s->group_name);
    case 0x40000: return text(j ? j->unix_group : nullptr);
    case 0x80000: return text(s->account);
    case 0x100000: return runningOn(s, raw);
    case 0x200000: {
      if (s->reservation_id == nullptr || s->reservation_id[0] == '\0') return "";
      if (raw) return s->reservation_id;
      string id(s->reservation_id);
      // With -W the limit passed is 0 instead of the default column width of 24, and the column is
      // widened to the value afterwards.
      return trunc_reservation_id(id, W_option ? 0 : 24).data();
    }
    case 0x400000: return text(j ? j->scheduling_cluster : nullptr);
    case 0x800000: return text(j ? j->submitting_cluster : nullptr);
    case 0x1000000: return text(j ? j->requested_cluster : nullptr);
    case 0x2000000: return text(j ? j->submitting_user : nullptr);
    case 0x4000000: return text(j ? j->sending_cluster : nullptr);
    case 0x8000000: return (s->flags & ZQQ_FAVORED) ? "Yes" : "No";
    default: return gxValue(s, c.code);
  }
}

const char* heading(const DISPLAY_RECORD& r) {
  nl_catd catd = Printer::textCatalogue();
  // A catalogue that could not be opened has the value -1 and must not reach catgets. With an open
  // one, catgets itself falls back to the built-in heading when the message is missing.
  if (catd == reinterpret_cast<nl_catd>(-1)) return r.heading;
  return catgets(catd, r.msg_set, r.msg_number, r.heading);
}

void printLine(const std::string& line) { dprintfx(0x83, 15, 6, "%1$s\n", line.c_str()); }

}  // namespace

int CheckUserFormat(const char* name, const int* codes, int count, int* code) {
  for (const Category& c : kCategories) {
    if (strcmpx(name, c.name) != 0) continue;
    *code = static_cast<int>(c.code);
    // The code is already stored in *code when a duplicate is found, so the caller receives it
    // along with -2.
    for (int i = 0; i < count; ++i)
      if (codes[i] == *code) return -2;
    return 0;
  }
  *code = -1;
  return -1;
}

int GetUserFormatList(char*** words, int* codes, int* count) {
  char** w = *words;
  if (w == nullptr || *w == nullptr) {
    *count = 0;
    return -1;
  }
  int n = 0, result = 0;
  // Stops at the first word that does not start with "%" or at the closing null pointer. If the
  // first word is already of another kind, the result is 0 with a count of 0, so the caller has to
  // look at the count too.
  for (; *w && (*w)[0] == '%'; ++w) {
    if (n >= MAX_USER_FORMATS) {
      // No room: the list is refused like an invalid one, nothing is written past the array.
      result = -1;
      // Goes on walking without storing, so the cursor still ends behind the last "%" word.
      continue;
    }
    int code = -1;
    const int rc = CheckUserFormat(*w + 1, codes, n, &code);
    if (rc == -1) {
      dprintfx(0x83, 15, 88,
               "%1$s: 2512-296 An invalid category associated with -f or -r option has been "
               "specified.\n",
               MyName);
      result = -1;
    } else if (rc == -2) {
      dprintfx(0x83, 15, 85,
               "%1$s: 2512-293 A duplicate category associated with -f or -r option has been "
               "specified.\n",
               MyName);
      result = -1;
    }
    // Bad words are stored too, unknown ones as -1 and duplicates with their code, so count
    // includes them and the list is usable only when the result is 0.
    codes[n++] = code;
  }
  *words = w;
  *count = n;
  return result;
}

// Modes 1 and 2 need no step and return early. The row and measuring modes share the loop at the
// end, where mode 8 differs only in that the finished line is not printed.
void Display_F_Format(int mode, ZQQ_STEP* step, const int* codes, int count) {
  std::string line;
  // Appends one padded field and a blank between fields, but none after the last. A null record
  // adds no text, only the blank.
  auto cell = [&](DISPLAY_RECORD* r, const char* v, int i) {
    string c;
    if (r) print_with_width(c, r, v, 0);
    line += c.data();
    if (i + 1 < count) line += " ";
  };
  if (mode == 1) {
    for (int i = 0; i < count; ++i) {
      const Category* c = categoryOf(codes[i]);
      DISPLAY_RECORD* r = c ? columnOf(*c) : nullptr;
      const char* h = r ? heading(*r) : "";
      // A translated heading can be longer than the default width, so the column is fitted to it
      // first. The separator line should follow this call, since it is drawn from the same record.
      if (r) resize_disp_rec(r, h);
      cell(r, h, i);
    }
    printLine(line);
    return;
  }
  if (mode == 2) {
    nl_catd catd = Printer::textCatalogue();
    const char* sep = catd == reinterpret_cast<nl_catd>(-1) ? "-" : catgets(catd, 14, 772, "-");
    for (int i = 0; i < count; ++i) {
      const Category* c = categoryOf(codes[i]);
      string s;
      if (c) print_separator(s, columnOf(*c), sep);
      line += s.data();
      if (i + 1 < count) line += " ";
    }
    printLine(line);
    return;
  }
  if (step == nullptr) return;
  for (int i = 0; i < count; ++i) {
    const Category* c = categoryOf(codes[i]);
    if (c == nullptr) {
      cell(nullptr, "", i);
      continue;
    }
    DISPLAY_RECORD* r = columnOf(*c);
    const std::string v = value(step, *c, false);
    // Only categories marked as widening grow with -W. This also happens while rows are printed,
    // so a value not measured beforehand can still change the width for later rows.
    if (W_option && c->widens) resize_disp_rec(r, v.c_str());
    cell(r, v.c_str(), i);
  }
  if (mode == 4) printLine(line);
}

void Display_R_Format(ZQQ_STEP* step, const int* codes, int count) {
  if (step == nullptr) return;
  std::string line;
  for (int i = 0; i < count; ++i) {
    const Category* c = categoryOf(codes[i]);
    // One step, one line, one field per category: separators, line ends and other control
    // characters inside a value are written as "\xHH".
    if (c) line += EscapeControls(value(step, *c, true).c_str(), false, "!");
    // Added even for an unknown code, which keeps the field count equal to count.
    line += "!";
  }
  // Removes just the one separator after the last field. For the values "a" and "" the line "a!!"
  // becomes "a!", which still reads as two fields, the second empty.
  if (!line.empty() && line.back() == '!') line.pop_back();
  printLine(line);
}
