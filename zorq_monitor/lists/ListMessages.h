#pragma once
// What the list code would show in the window's message area (or log at the GUI debug
// level): the catalogue set and number with the default text already formatted. The lists
// have no window; whoever owns one shows these.
#include <string>
#include <vector>

namespace zqlists {

struct ListMessage {
  int set = 33;          // catalogue set (33: the interface's messages)
  int number = 0;        // catalogue number; 0 for a plain line without one
  std::string text;      // the default text, formatted
  bool debug = false;    // a trace line of the GUI debug category, not a message
};

using Messages = std::vector<ListMessage>;

inline void say(Messages& out, int number, std::string text) {
  out.push_back(ListMessage{33, number, std::move(text), false});
}
inline void trace(Messages& out, std::string text) {
  out.push_back(ListMessage{33, 0, std::move(text), true});
}

// printf into a growing text.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The shown (not debug) messages joined, for tests and logs.
std::string shownText(const Messages& m);
// 1 when a shown message carries the id ("2539-014").
bool hasId(const Messages& m, const char* id);

}  // namespace zqlists
