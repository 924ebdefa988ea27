#include "commands/zqclass/ClassListing.h"

#include <nl_types.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/model/ZqClass.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/util/Format.h"

char** Selected_Classes = nullptr;
int Verbose = 0;
int W_option = 0;
int Cmd_Debug = 0;
Vector<string>* classes_with_maxvalue_limited_by_max_starters = nullptr;
Vector<string>* classes_with_freevalue_limited_by_max_starters = nullptr;
Vector<string>* classes_with_freevalue_limited_by_max_jobs = nullptr;
DISPLAY_RECORD dispRecs[CLASS_DISP_RECS];

namespace {

// The largest time limit shown as a time; from here on a limit is "unlimited".
constexpr int64_t kUnlimitedTime = 2147483647;

// Descriptions are cut at this length without -W.
constexpr size_t kDescriptionWidth = 256;

const char* catalogued(int set, int number, const char* text) {
  nl_catd catd = Printer::textCatalogue();
  if (catd == reinterpret_cast<nl_catd>(-1)) return text;
  return catgets(catd, set, number, text);
}

void emitLine(const string& text) { dprintfx(0x83, 7, 11, "%1$s\n", text.data()); }

string cpuText(int64_t seconds) {
  if (seconds < 0) return "undefined";
  if (seconds >= kUnlimitedTime) return "unlimited";
  string out;
  return AbbreviatedTimeFormat(out, seconds);
}

string slotText(int slots) {
  if (slots < 0) slots = 0;
  if (!W_option && slots > 9999) return "9999+";
  char buf[16];
  snprintf(buf, sizeof buf, "%d", slots);
  return buf;
}

string decimal(int64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  return buf;
}

bool isMemoryName(const char* name) {
  return strcasecmp(name, "ConsumableMemory") == 0 ||
         strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
         strcasecmp(name, "ConsumableLargePageMemory") == 0;
}

string resourceList(const ZqClass& c, int list) {
  string out;
  const Vector<string>& names = c.resource_names[list];
  const Vector<int64_t>& values = c.resource_values[list];
  for (int i = 0; i < names.size() && i < values.size(); ++i) {
    string value;
    if (isMemoryName(names[i].data()))
      AbbreviatedByteFormat3(value, values[i]);
    else
      value = decimal(values[i]);
    out += names[i] + "(" + value + ") ";
  }
  return out;
}

// One header row from six records: the heading, the record widened to it, the cell.
string headerRow(int first) {
  string row, cell;
  for (int i = first; i < first + 6; ++i) {
    DISPLAY_RECORD* r = &dispRecs[i];
    const char* heading = catalogued(r->msg_set, r->msg_number, r->heading);
    resize_disp_rec(r, heading);
    const int k = i % 6;
    print_with_width(cell, r, heading, k == 0 || k == 5 ? 0 : 1);
    if (i > first) row += " ";
    row += cell;
  }
  return row;
}

void standardTable(const std::vector<ZqClass*>& classes) {
  if (W_option)
    for (const ZqClass* c : classes)
      FormatClassShortRecord(FORMAT_WIDEN, c->name.data(), c->hard(ZqClass::LIM_JOB_CPU),
                             c->hard(ZqClass::LIM_CPU), c->free_slots, c->maximum_slots,
                             RemoveQuotes(c->comment.data()));
  bool first = true;
  for (const ZqClass* c : classes) {
    if (first) {
      for (int i = 0; i < 6; ++i) dispRecs[i + 6].width = dispRecs[i].width;
      const string one = headerRow(0);
      const string two = headerRow(6);
      string rule, cell;
      const char* sep = catalogued(7, 75, "-");
      for (int i = 0; i < 6; ++i) {
        print_separator(cell, &dispRecs[i], sep);
        if (i) rule += " ";
        rule += cell;
      }
      emitLine(one);
      emitLine(two);
      emitLine(rule);
      first = false;
    }
    emitLine(FormatClassShortRecord(FORMAT_ROW, c->name.data(), c->hard(ZqClass::LIM_JOB_CPU),
                                    c->hard(ZqClass::LIM_CPU), c->free_slots, c->maximum_slots,
                                    RemoveQuotes(c->comment.data())));
  }
}

void longListing(const ZqClass& c, int scale_across) {
  string t;
  const char* name = c.name.data();
  dprintfx(0x83, 7, 12, "=============== Class %1$s ===============\n", name);
  dprintfx(0x83, 7, 5, "                Name: %1$s\n", name);
  dprintfx(0x83, 7, 6, "            Priority: %1$d\n", c.priority);
  dprintfx(0x83, 7, 7, "       Exclude_Users: %1$s\n", strings_to_string(c.exclude_users));
  dprintfx(0x83, 7, 8, "       Include_Users: %1$s\n", strings_to_string(c.include_users));
  dprintfx(0x83, 7, 13, "      Exclude_Groups: %1$s\n", strings_to_string(c.exclude_groups));
  dprintfx(0x83, 7, 14, "      Include_Groups: %1$s\n", strings_to_string(c.include_groups));
  dprintfx(0x83, 7, 82, "          Exclude_Gx: %1$s\n", strings_to_string(c.exclude_gx));
  dprintfx(0x83, 7, 83, "          Include_Gx: %1$s\n", strings_to_string(c.include_gx));
  dprintfx(0x83, 7, 10, "               Admin: %1$s\n", strings_to_string(c.admin));
  if (scale_across)
    dprintfx(0x83, 7, 84, "  Allow_Scale_Across: %1$s\n", c.allow_scale_across ? "True" : "False");
  dprintfx(0x83, 7, 88, "            Max_node: %1$s\n", decimal(c.max_node).data());
  dprintfx(0x83, 7, 19, "             Maxjobs: %1$s\n", decimal(c.maxjobs).data());
  dprintfx(0x83, 7, 35, "Resource_requirement: %1$s\n", resourceList(c, ZqClass::RESOURCES).data());
  dprintfx(0x83, 7, 76, "   Node Resource Req: %1$s\n",
           resourceList(c, ZqClass::NODE_RESOURCES).data());
  dprintfx(0x83, 7, 85, "       Max Resources: %1$s\n",
           resourceList(c, ZqClass::MAX_RESOURCES).data());
  dprintfx(0x83, 7, 86, "  Max Node Resources: %1$s\n",
           resourceList(c, ZqClass::MAX_NODE_RESOURCES).data());
  dprintfx(0x83, 7, 20, "       Class_comment: %1$s\n", RemoveQuotes(c.comment.data()));
  dprintfx(0x83, 7, 36, "      Class_ckpt_dir: %1$s\n", c.ckpt_dir.data());
  struct LimitLine {
    int number;
    const char* text;
    ZqClass::Limit limit;
    string& (*format)(string&, int64_t, int64_t);
  };
  static const LimitLine lines[] = {
      {53, "          Ckpt_limit: %1$s\n", ZqClass::LIM_CKPT_TIME, FormatTimeLimits},
      {45, "    Wall_clock_limit: %1$s\n", ZqClass::LIM_WALL_CLOCK, FormatTimeLimits},
      {63, "Def_wall_clock_limit: %1$s\n", ZqClass::LIM_DEF_WALL_CLOCK, FormatTimeLimits},
      {46, "       Job_cpu_limit: %1$s\n", ZqClass::LIM_JOB_CPU, FormatTimeLimits},
      {47, "           Cpu_limit: %1$s\n", ZqClass::LIM_CPU, FormatTimeLimits},
      {48, "          Data_limit: %1$s\n", ZqClass::LIM_DATA, FormatByteLimits},
      {77, "            As_limit: %1$s\n", ZqClass::LIM_AS, FormatByteLimits},
      {78, "         Nproc_limit: %1$s\n", ZqClass::LIM_NPROC, FormatUnitLimits},
      {79, "       Memlock_limit: %1$s\n", ZqClass::LIM_MEMLOCK, FormatByteLimits},
      {80, "         Locks_limit: %1$s\n", ZqClass::LIM_LOCKS, FormatUnitLimits},
      {81, "        Nofile_limit: %1$s\n", ZqClass::LIM_NOFILE, FormatUnitLimits},
      {49, "          Core_limit: %1$s\n", ZqClass::LIM_CORE, FormatByteLimits},
      {50, "          File_limit: %1$s\n", ZqClass::LIM_FILE, FormatByteLimits},
      {51, "         Stack_limit: %1$s\n", ZqClass::LIM_STACK, FormatByteLimits},
      {52, "           Rss_limit: %1$s\n", ZqClass::LIM_RSS, FormatByteLimits},
  };
  for (const LimitLine& l : lines) {
    l.format(t, c.hard(l.limit), c.soft(l.limit));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    dprintfx(0x83, 7, l.number, l.text, t.data());
#pragma GCC diagnostic pop
  }
  dprintfx(0x83, 7, 29, "                Nice: %1$s\n", decimal(c.nice).data());
  dprintfx(0x83, 7, 30, "          Free_slots: %1$s\n", decimal(c.free_slots).data());
  dprintfx(0x83, 7, 31, "       Maximum_slots: %1$s\n", decimal(c.maximum_slots).data());
  dprintfx(0x83, 7, 39, "     Max_total_tasks: %1$s\n", decimal(c.max_total_tasks).data());
  dprintfx(0x83, 7, 61, " Max_proto_instances: %1$s\n", decimal(c.max_protocol_instances).data());
  dprintfx(0x83, 7, 87, " Stripe_min_networks: %1$s\n", c.stripe_min_networks ? "True" : "False");
  dprintfx(0x83, 7, 40, "       Preempt_class: %1$s\n", c.preempt_class.data());
  dprintfx(0x83, 7, 41, "         Start_class: %1$s\n", c.start_class.data());
  for (int u = 0; u < c.user_names.size(); ++u) {
    if (c.user_names[u].length() == 0) continue;
    char* user = pad_class_user_name(c.user_names[u].data(), 20);
    dprintfx(0x83, 7, 62,
             "%1$s: maxidle(%2$d) maxqueued(%3$d) maxjobs(%4$d) max_total_tasks(%5$d)\n", user,
             c.user_limit(u, ZqClass::MAXIDLE), c.user_limit(u, ZqClass::MAXQUEUED),
             c.user_limit(u, ZqClass::MAXJOBS), c.user_limit(u, ZqClass::MAX_TOTAL_TASKS));
    free(user);
  }
}

struct Note {
  Vector<string>** names;
  int plural_number;
  const char* plural;
  int singular_number;
  const char* singular;
};
const Note kNotes[] = {
    {&classes_with_maxvalue_limited_by_max_starters, 55,
     "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS "
     "limit(s).\n",
     56, "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n"},
    {&classes_with_freevalue_limited_by_max_starters, 57,
     "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n",
     58, "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n"},
    {&classes_with_freevalue_limited_by_max_jobs, 59,
     "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n", 60,
     "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n"},
};

void printNote(const Note& n, const std::vector<string>& listed, bool& ruled) {
  if (listed.empty()) return;
  if (!ruled) {
    dprintfx(0x83, 14, 366,
             "--------------------------------------------------------------------------------\n");
    ruled = true;
  }
  string text;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i) text += ", ";
    text += "\"" + listed[i] + "\"";
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  if (listed.size() == 1)
    dprintfx(0x83, 7, n.singular_number, n.singular, text.data());
  else
    dprintfx(0x83, 7, n.plural_number, n.plural, text.data());
#pragma GCC diagnostic pop
}

void clearNotes() {
  for (const Note& n : kNotes)
    if (*n.names) (*n.names)->clear();
}

}  // namespace

void create_constraint_vectors() {
  for (const Note& n : kNotes)
    if (*n.names == nullptr) *n.names = new Vector<string>(0, 5);
}

void init_default_disp_recs() {
  set_disp_rec(&dispRecs[0], "Name", 7, 64, 15);
  set_disp_rec(&dispRecs[1], "MaxJobCPU", 7, 65, 14);
  set_disp_rec(&dispRecs[2], "MaxProcCPU", 7, 67, 14);
  set_disp_rec(&dispRecs[3], "Free", 7, 69, 5);
  set_disp_rec(&dispRecs[4], "Max", 7, 71, 5);
  set_disp_rec(&dispRecs[5], "Description", 7, 73, -21);
  set_disp_rec(&dispRecs[6], " ", 7, 74, 15);
  set_disp_rec(&dispRecs[7], "d+hh:mm:ss", 7, 66, 14);
  set_disp_rec(&dispRecs[8], "d+hh:mm:ss", 7, 68, 14);
  set_disp_rec(&dispRecs[9], "Slots", 7, 70, 5);
  set_disp_rec(&dispRecs[10], "Slots", 7, 72, 5);
  set_disp_rec(&dispRecs[11], " ", 7, 74, -21);
}

string FormatClassShortRecord(int mode, const char* name, int64_t job_cpu, int64_t cpu,
                              int free_slots, int max_slots, const char* description) {
  string shown = name ? name : "";
  if (!W_option && shown.length() > 15) shown = shown.substr(0, 14) + "-";
  if (name && strcmp(name, "data_stage") == 0) shown = "*" + shown;
  string text = description ? description : "";
  if (!W_option && static_cast<size_t>(text.length()) > kDescriptionWidth)
    text = text.substr(0, static_cast<int>(kDescriptionWidth) - 1) + "-";
  const string free_text = slotText(free_slots);
  const string max_text = slotText(max_slots);
  if (mode == FORMAT_WIDEN) {
    resize_disp_rec(&dispRecs[0], shown.data());
    resize_disp_rec(&dispRecs[3], free_text.data());
    resize_disp_rec(&dispRecs[4], max_text.data());
    resize_disp_rec(&dispRecs[5], text.data());
    return "";
  }
  struct Cell {
    int record;
    string value;
    int right;
  } cells[] = {{0, shown, 0},     {1, cpuText(job_cpu), 1}, {2, cpuText(cpu), 1},
               {3, free_text, 1}, {4, max_text, 1},         {5, text, 0}};
  string row, cell;
  for (const Cell& c : cells) {
    print_with_width(cell, &dispRecs[c.record], c.value.data(), c.right);
    if (c.record) row += " ";
    row += cell;
  }
  return row;
}

const char* RemoveQuotes(const char* text) {
  static char* buffer = nullptr;
  static size_t room = 0;
  if (text == nullptr) return "";
  if (text[0] != '"') return text;
  const size_t n = strlen(text);
  if (room < n + 2) {
    char* grown = static_cast<char*>(realloc(buffer, n + 2));
    if (grown == nullptr) OutOfMemory();
    buffer = grown;
    room = n + 2;
  }
  memcpy(buffer, text + 1, n);  // with the ending NUL
  if (n >= 2 && text[n - 1] == '"') buffer[n - 2] = '\0';
  return buffer;
}

char* pad_class_user_name(const char* name, int width) {
  const std::string n = name ? name : "";
  std::string out;
  const int room = width - 5;
  if (static_cast<int>(n.size()) < room) out.assign(static_cast<size_t>(room) - n.size(), ' ');
  out += "User " + n;
  if (width >= 0 && out.size() > static_cast<size_t>(width)) out.resize(static_cast<size_t>(width));
  char* copy = strdup(out.c_str());
  if (copy == nullptr) OutOfMemory();
  return copy;
}

const char* strings_to_string(const Vector<string>& list) {
  static string joined;
  joined = "";
  for (int i = 0; i < list.size(); ++i) joined += list[i] + " ";
  return joined.data();
}

void DisplayClasses(const std::vector<ZqClass*>& classes, int scale_across) {
  for (const ZqClass* c : classes) {
    if (c->constraints & ZqClass::FREE_BY_STARTERS)
      classes_with_freevalue_limited_by_max_starters->insert(c->name);
    if (c->constraints & ZqClass::MAX_BY_STARTERS)
      classes_with_maxvalue_limited_by_max_starters->insert(c->name);
    if (c->constraints & ZqClass::FREE_BY_MAXJOBS)
      classes_with_freevalue_limited_by_max_jobs->insert(c->name);
  }
  if (Verbose) {
    for (const ZqClass* c : classes) longListing(*c, scale_across);
  } else {
    standardTable(classes);
  }
}

void DisplayConstrainedGlobalInfo() {
  bool ruled = false;
  for (const Note& n : kNotes) {
    std::vector<string> listed;
    for (int i = 0; i < (*n.names)->size(); ++i) listed.push_back((**n.names)[i]);
    printNote(n, listed, ruled);
  }
  clearNotes();
}

void DisplayConstrainedClassListInfo() {
  bool ruled = false;
  for (const Note& n : kNotes) {
    std::vector<string> listed;
    for (char** s = Selected_Classes; s && *s; ++s)
      for (int i = 0; i < (*n.names)->size(); ++i)
        if (strcmp((**n.names)[i].data(), *s) == 0) {
          listed.push_back(*s);
          break;
        }
    printNote(n, listed, ruled);
  }
  clearNotes();
}
