#pragma once
// The graphical interface's rules that need no X server: the resource converters' keyword
// tables, the menu tables' flag rules, the message area's trimming, the text fields' input
// filters, the unit reader, the prompt's placement and the help title. The X side of the
// program calls these, and the unit tests check them without a display.
#include <sys/types.h>

#include <string>
#include <vector>

namespace xzorq {

// ---- converters ----
// The sort code of a keyword (case-sensitive); -1 when it names none.
int sort_code(const char* keyword);
// The job filter code of a keyword; -1 when it names none.
int filter_code(const char* keyword);

// ---- menu flags ----
enum MenuFlags : unsigned {
  MF_HELP = 0x4,
  MF_ADMIN = 0x8,
  MF_USER_JOB = 0x10,
  MF_USER_MACHINE = 0x20,
  MF_RESOURCE_USE = 0x200,
  MF_GANG = 0x400,
  MF_BACKFILL = 0x800,
  MF_JAVA = 0x1000,
  MF_API = 0x2000,
  MF_SCHED_MASK = 0x2C00,
  MF_MULTICLUSTER = 0x4000,
  MF_NOT_XCLUSTER = 0x8000,
  MF_GRALLIX = 0x10000,
};

// What the flags of an entry are judged against.
struct MenuContext {
  std::string scheduler_type;  // "GANG", "BACKFILL", "API", "ZQ_DEFAULT"
  bool multicluster = false;
  bool xcluster = false;  // started with -XCluster
  bool java = false;      // a Java runtime was found
  bool resource_use = false;
  bool grallix = false;
};

// 1 when an entry with these flags exists under ctx (scheduler bits and the multicluster bit).
bool menu_entry_exists(unsigned flags, const MenuContext& ctx);
// The entry's sensitivity: the rules 0x1000, 0x200, 0x8000, 0x10000 in that order, the last
// that applies deciding; sensitive when none applies.
bool menu_entry_sensitive(unsigned flags, const MenuContext& ctx);
// The entry number of a user-defined entry's widget name ("userJob_Option3" gives 3); 0 when
// the name carries none in 1..10.
int user_option_number(const char* widget_name, bool is_job);

// ---- message area ----
// How many characters to drop from the front of text before adding added characters under
// the limit max_chars (0: no limit): everything up to and including the first newline at or
// after offset added. When the text has no newline there, everything up to the end of the
// text is dropped only if the text alone would pass the limit (a text without line ends
// could otherwise grow without bound).
size_t trim_count(const std::string& text, size_t added, size_t max_chars);
// The full name of a log or snapshot file: name itself when absolute, else start_dir/name.
std::string full_file_name(const std::string& start_dir, const std::string& name);
// The message's time stamp ("%m/%d %H:%M:%S" of local time, at most 15 characters).
std::string time_stamp(time_t when);
// printf into a string that grows as needed.
std::string vformat(const char* fmt, va_list ap);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- input filters ----
enum FilterKind { F_DGT, F_DGT_LIST, F_DGT_UNIT, F_DGT_MAX, F_DGTX, F_ASCII, F_123, F_NAME };
// Whether a field filtered by kind (with its client data) takes the insertion of text at
// position start.
bool filter_allows(FilterKind kind, long data, long start, const std::string& text);

// ---- units and texts ----
// The unit of a number followed by a unit ("10 kb" gives "kb"); " " for a number alone or a
// text of blanks; false (out unset) for anything else.
bool get_unit_value(const char* text, std::string& out);
// A new copy of text up to its first blank or letter.
std::string get_int_value(const char* text);
// The help window's title: "xzorq Help: " and the panel text's first line, leading blanks
// and tabs skipped.
std::string help_title(const std::string& program, const std::string& help_word,
                       const std::string& panel_text);

// ---- placement ----
// Where a window of width w placed at pointer position p goes on a screen of width s: p, or
// s - w when p + w would pass the edge.
int clamp_to_screen(int p, int w, int s);

// ---- search path ----
// The first executable file named name in the directories of path (":"-separated; an empty
// entry is the current directory); "" when none.
std::string find_on_path(const std::string& name, const char* path);

// ---- child processes ----
// Runs argv in a child without a shell: descriptors 0, 1, 2 become in, out, err, every other
// descriptor is closed, the program is looked up on the search path. A failed exec writes
// the 2539-006 text on err and ends the child with _exit(127). The child's pid, or -1 with
// errno when the fork failed. With env_set the child's environment is the program's with
// those NAME=VALUE entries set (the program's own stays as it is); with new_group the child
// starts a session of its own.
pid_t spawn_vector(const std::vector<std::string>& argv, int in, int out, int err,
                   const std::vector<std::string>* env_set = nullptr, bool new_group = false);

}  // namespace xzorq
