/*
 * Turns the START_CLASS and PREEMPT_CLASS texts of a class stanza into lists of entries. The two
 * get functions fetch the class's own text, pass it to the matching parser and reduce a missing,
 * blank or malformed text to "no rule". The parsers walk the text with one pointer that the small
 * helpers move forward, and stop at the first thing that does not fit. No state is kept between
 * calls.
 */
#include "cm/model/ClassRules.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipBlanks(const char*& p) {
  while (*p && isBlank(*p)) ++p;
}

// A class name: anything but blanks and the rules' own signs.
bool nameChar(char c) {
  return c && !isBlank(c) && c != '(' && c != ')' && c != '<' && c != '{' && c != '}' && c != '&' &&
         c != ':';
}

// Leaves p on the blank or sign that ends the name. When p already stands on one it returns "" and
// does not move, so a loop over names has to stop on an empty word.
string word(const char*& p) {
  const char* start = p;
  while (nameChar(*p)) ++p;
  return string(start, static_cast<size_t>(p - start));
}

// The class stanza's own value of key; "" when it sets none.
string ownValue(const char* cls, const char* key) {
  ZqStanza* s = ZqConfig::find_stanza(cls, ZQ_STANZA_CLASS);
  if (s == nullptr) return string();
  const ZqSetting* v = s->own(key);
  // The text is copied while the stanza is still referenced; v is not used after the release
  // below.
  string text = v ? v->text : string();
  s->rel_ref("ClassRules ownValue");
  return text;
}

}  // namespace

int preemptMethodCode(const char* w) {
  // The index is the code that is stored, so the order of the words matters: "vc" gives 1.
  static const char* const codes[] = {"SU", "VC", "RM", "SH", "UH"};
  for (int i = 0; i < 5; ++i)
    if (w && stricmp(w, codes[i]) == 0) return i;
  return -1;
}

int parseStartClass(const char* text, StartClassRule& out, string& why) {
  out = StartClassRule();
  const char* p = text ? text : "";
  skipBlanks(p);
  while (*p) {
    if (!out.entries.empty()) {
      if (p[0] != '&' || p[1] != '&') {
        why = "\"&&\" expected between entries";
        return 0;
      }
      // Once "&&" is consumed an entry must follow: "(A < 2) &&" reaches the "(" test below at the
      // end of the text and is refused.
      p += 2;
      skipBlanks(p);
    }
    if (*p != '(') {
      why = "\"(\" expected";
      return 0;
    }
    ++p;
    skipBlanks(p);
    string name = word(p);
    skipBlanks(p);
    if (name.length() == 0 || *p != '<') {
      why = "\"(class < limit)\" expected";
      return 0;
    }
    ++p;
    skipBlanks(p);
    char* end = nullptr;
    long limit = strtol(p, &end, 10);
    // No digits leaves end at p. "-1" is refused here, "2x" only by the ")" test that follows.
    if (end == p || limit < 0 || limit > INT_MAX) {
      why = "a limit from 0 to 2147483647 expected";
      return 0;
    }
    p = end;
    skipBlanks(p);
    if (*p != ')') {
      why = "\")\" expected";
      return 0;
    }
    ++p;
    skipBlanks(p);
    out.entries.push_back({name, static_cast<int>(limit)});
  }
  // Filled whether or not the rule has an "avodadures" entry; "(A < 2) && (avodadures < 8)" gives
  // just A.
  for (const StartClassRule::Entry& e : out.entries)
    if (stricmp(e.name.data(), "avodadures") != 0) out.excluded.push_back(e.name);
  return 1;
}

int parsePreemptClass(const char* text, int defaultMethod, PreemptClassRule& out, string& why) {
  out = PreemptClassRule();
  const char* p = text ? text : "";
  skipBlanks(p);
  while (*p) {
    string mode = word(p);
    int m = stricmp(mode.data(), "ALL") == 0 ? 0 : stricmp(mode.data(), "ENOUGH") == 0 ? 1 : -1;
    if (m < 0) {
      why = "ALL or ENOUGH expected";
      return 0;
    }
    int method = defaultMethod;
    // The colon must touch both words: "ALL :VC {" fails at the "{" test, and "ALL: VC {" yields
    // an empty method word, which has no code.
    if (*p == ':') {
      ++p;
      method = preemptMethodCode(word(p).data());
      if (method < 0) {
        why = "a method SU, VC, RM, SH or UH expected after \":\"";
        return 0;
      }
    }
    skipBlanks(p);
    if (*p != '{') {
      why = "\"{\" expected";
      return 0;
    }
    ++p;
    skipBlanks(p);
    int names = 0;
    while (*p && *p != '}') {
      string name = word(p);
      if (name.length() == 0) {
        why = "a class name expected";
        return 0;
      }
      out.entries.push_back({name, m, method});
      ++names;
      skipBlanks(p);
    }
    if (*p != '}' || names == 0) {
      why = "class names and \"}\" expected";
      return 0;
    }
    ++p;
    skipBlanks(p);
  }
  return 1;
}

int getCMStartclass(const char* name, StartClassRule& out) {
  out = StartClassRule();
  string text = ownValue(name, "start_class");
  if (text.length() == 0) return 0;
  string why;
  if (!parseStartClass(text.data(), out, why)) {
    dprintfx(D_ALWAYS, "START_CLASS of class %s is not used: %s.\n", name, why.data());
    // The parser may have stored entries before it failed; clearing them keeps half a rule from
    // the caller.
    out = StartClassRule();
    return 0;
  }
  return out.entries.empty() ? 0 : 1;
}

int getPreemptclass(const char* name, PreemptClassRule& out) {
  out = PreemptClassRule();
  string text = ownValue(name, "preempt_class");
  if (text.length() == 0) return 0;
  int dflt = 0;
  if (ZqConfig::this_cluster) {
    string m = ZqConfig::this_cluster->get_text("DEFAULT_PREEMPT_METHOD", "SU");
    m.strip();
    dflt = preemptMethodCode(m.data());
    if (dflt < 0) {
      dprintfx(D_ALWAYS, "DEFAULT_PREEMPT_METHOD %s is no method; SU is used.\n", m.data());
      dflt = 0;
    }
  }
  string why;
  if (!parsePreemptClass(text.data(), dflt, out, why)) {
    dprintfx(D_ALWAYS, "PREEMPT_CLASS of class %s is not used: %s.\n", name, why.data());
    out = PreemptClassRule();
    return 0;
  }
  return out.entries.empty() ? 0 : 1;
}
