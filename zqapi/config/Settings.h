#pragma once
// Typed reading of configured values.
//
// A settings object answers a keyword with the values it has for it, most specific first: a
// stanza its own value, then its "default" stanza's; the local machine its machine stanza's,
// the "default" machine stanza's, then the configuration file's. A getter takes the first of
// them that is valid for the kind; a value that is not is reported once (file, line, keyword,
// value and why) and the next one is tried, and when none is left the built-in default is
// used. Keyword names ignore letter case.
#include <atomic>
#include <climits>
#include <cstdint>

#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"
#include "zqapi/config/Keyword.h"

// One configured value.
struct ZqSetting {
  ZqSetting() = default;
  ZqSetting(const char* key, const char* raw, const char* where);
  ZqSetting(const ZqSetting& o);
  // Moved when the list of a file's settings grows, not copied text by text.
  ZqSetting(ZqSetting&& o) noexcept;
  ZqSetting& operator=(const ZqSetting& o);

  string key;    // as written
  string raw;    // as written, before $(NAME) references are replaced
  string text;   // the value in use
  string where;  // "file, line n"
  mutable std::atomic<int> reported{0};  // a bad value is reported once
};

class ZqSettings {
 public:
  enum { MAX_LEVELS = 8 };
  virtual ~ZqSettings() = default;

  // The values of key, most specific first, at most max of them; their count.
  virtual int values(const char* key, const ZqSetting** out, int max) const = 0;

  // The first value of key, or null when it is set nowhere.
  const ZqSetting* lookup(const char* key) const;
  int is_set(const char* key) const { return lookup(key) != nullptr; }

  // The value's text; unset: dflt with its $(NAME) references replaced. A dflt that is null
  // or "" stands for the registered keyword's default ("" when it has none).
  string get_text(const char* key, const char* dflt = nullptr) const;
  int get_int(const char* key, int dflt, int lo = INT_MIN, int hi = INT_MAX) const;
  int64_t get_int64(const char* key, int64_t dflt, int64_t lo = INT64_MIN,
                    int64_t hi = INT64_MAX) const;
  // 1 or 0.
  int get_bool(const char* key, int dflt) const;
  // Seconds.
  int64_t get_time(const char* key, int64_t dflt, int64_t lo = 0, int64_t hi = INT64_MAX) const;
  // Replaces out by the words of the value (unset: of dflt, or of the registered keyword's
  // default as for get_text); their count.
  int get_list(const char* key, SimpleVector<string>& out, const char* dflt = nullptr) const;

  // The same with a keyword table's entry: its kind's parsing, range, check and default.
  string get_text(const ZqKeyword& k) const;
  int get_int(const ZqKeyword& k) const;
  int64_t get_int64(const ZqKeyword& k) const;
  int get_bool(const ZqKeyword& k) const;
  int64_t get_time(const ZqKeyword& k) const;
  int get_list(const ZqKeyword& k, SimpleVector<string>& out) const;

  // Reports every value of the table's keywords that its getter would refuse; their count.
  int check(const ZqKeywordTable& table) const;

 protected:
  // A default's $(NAME) references replaced through the installed configuration.
  virtual string expand_default(const char* text) const;

 private:
  // The first valid value's text of key, checked as k says; null when there is none.
  const ZqSetting* first_valid(const ZqKeyword& k) const;
};

// Reports a refused value once: "<where>: KEY = "value": <why>; the default is used."
void zq_report_bad_value(const ZqSetting& v, const char* why);
