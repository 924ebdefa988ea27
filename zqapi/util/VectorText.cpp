/*
 * Joins a list of strings into one newly allocated text, up to an optional length limit.
 */
#include "zqapi/util/VectorText.h"

char* VectorStringToChar4(const SimpleVector<string>* list, const char* sep, int limit) {
  if (!list) return nullptr;
  string out;
  const int sep_len = static_cast<int>(strlenx(sep));
  for (int i = 0; i < list->size(); i++) {
    const string& text = (*list)[i];
    const int add = (i ? sep_len : 0) + text.length();
    // With sep "," and limit 5, "ab", "cd" and "ef" give "ab,cd"; shorter texts further on are not
    // tried.
    if (limit > 0 && out.length() + add > limit) break;
    if (i) out += sep;
    out += text;
  }
  return strdupx(out);
}
