/*
 * Prints a step's preemption history as a five-column table, one part per call: headings,
 * separators, then the records of a step. The parts share the widths kept in the global dispRecs,
 * so headings should come first, because that call resizes the columns.
 */
#include "commands/zqq/Preemption.h"

#include <nl_types.h>

#include <string>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/DefaultColumns.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"

namespace {

// The five columns: rows 7 to 11 of the column table.
constexpr int kFirstColumn = 7;
constexpr int kColumns = 5;

void printLine(const std::string& line) { dprintfx(0x83, 15, 6, "%1$s\n", line.c_str()); }

// A catalogue that is not open has the value -1 and must not reach catgets; the fallback is used
// instead.
const char* catalogued(int number, const char* fallback) {
  nl_catd catd = Printer::textCatalogue();
  return catd == reinterpret_cast<nl_catd>(-1) ? fallback : catgets(catd, 14, number, fallback);
}

// The text before the first delimiter, the rest after it in rest.
std::string token(const std::string& text, char delimiter, std::string& rest) {
  // "a#b#c" gives "a" and leaves "b#c". Clearing rest when no delimiter is found ends the callers'
  // loops.
  const size_t at = text.find(delimiter);
  if (at == std::string::npos) {
    rest.clear();
    return text;
  }
  rest = text.substr(at + 1);
  return text.substr(0, at);
}

}  // namespace

void DisplayStepPmpt(int part, ZQQ_STEP* step, int) {
  std::string line;
  if (part == 1) {
    for (int i = 0; i < kColumns; ++i) {
      DISPLAY_RECORD* r = &dispRecs[kFirstColumn + i];
      const char* h = catalogued(r->msg_number, r->heading);
      resize_disp_rec(r, h);
      string cell;
      print_with_width(cell, r, h, 0);
      if (i > 0) line += " ";
      line += cell.data();
    }
    printLine(line);
    return;
  }
  if (part == 2) {
    const char* sep = catalogued(772, "-");
    for (int i = 0; i < kColumns; ++i) {
      string cell;
      print_separator(cell, &dispRecs[kFirstColumn + i], sep);
      if (i > 0) line += " ";
      line += cell.data();
    }
    printLine(line);
    return;
  }
  if (part != 4 || step == nullptr || step->job_record == nullptr) return;
  std::string rest = step->pmpt_history ? step->pmpt_history : "";
  while (!rest.empty()) {
    std::string left;
    const std::string record = token(rest, '\n', left);
    // The remainder goes through left because token still reads its input after writing rest.
    rest = left;
    if (record.empty()) continue;
    // A record of fewer than five fields shows the columns it does not fill empty.
    std::string fields[kColumns];
    std::string more = record;
    // Fields after the fifth are dropped.
    for (int i = 0; i < kColumns && !more.empty(); ++i) {
      std::string after;
      fields[i] = token(more, '#', after);
      more = after;
    }
    line.clear();
    for (int i = 0; i < kColumns; ++i) {
      string cell;
      print_with_width(cell, &dispRecs[kFirstColumn + i], fields[i].c_str(), 0);
      if (i > 0) line += " ";
      line += cell.data();
    }
    printLine(line);
  }
  // Printed even when the history is empty.
  NewLine();
}
