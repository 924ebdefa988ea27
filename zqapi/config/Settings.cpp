/*
 * Turns the configured values a settings object has for a keyword into typed results. The getters
 * ask the virtual values() for candidates, most specific first. Text and list look-ups by name
 * take the first candidate as it stands; the other getters go through first_valid(), which checks
 * candidates in turn and reports the refused ones. Numeric and boolean getters then parse the
 * winner again to obtain its value, and a default serves when no candidate is left. Getters by
 * name build a throwaway keyword entry, so they share that checking with the getters that take a
 * table entry.
 */
#include "zqapi/config/Settings.h"

#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/TextUtil.h"

ZqSetting::ZqSetting(const char* k, const char* r, const char* w) : key(k), raw(r), text(r), where(w) {}

// std::atomic cannot be copied, so the members are listed by hand. The flag's value travels along:
// a copy of a setting already reported stays silent too.
ZqSetting::ZqSetting(const ZqSetting& o)
    : key(o.key), raw(o.raw), text(o.text), where(o.where), reported(o.reported.load()) {}

ZqSetting::ZqSetting(ZqSetting&& o) noexcept
    : key(std::move(o.key)),
      raw(std::move(o.raw)),
      text(std::move(o.text)),
      where(std::move(o.where)),
      reported(o.reported.load()) {}

ZqSetting& ZqSetting::operator=(const ZqSetting& o) {
  key = o.key;
  raw = o.raw;
  text = o.text;
  where = o.where;
  reported = o.reported.load();
  return *this;
}

void zq_report_bad_value(const ZqSetting& v, const char* why) {
  // exchange answers the former flag: the first caller gets 0 and prints, later or concurrent ones
  // get 1 and return.
  if (v.reported.exchange(1)) return;
  dprintfx(D_ALWAYS, "%s: %s: %s = \"%s\": %s; the default is used.\n", dprintf_command(),
           v.where.data(), v.key.data(), v.text.data(), why);
}

const ZqSetting* ZqSettings::lookup(const char* key) const {
  const ZqSetting* v[1];
  return values(key, v, 1) > 0 ? v[0] : nullptr;
}

string ZqSettings::expand_default(const char* text) const {
  string out;
  if (!text) return out;
  // A text whose references cannot be replaced is handed back as written, not as an empty string.
  if (!ZqConfig::expand(text, out)) out = text;
  return out;
}

// With a range of 1 to 10, a stanza value of 50 and a "default" stanza value of 5, the 50 is
// reported and the 5 returned.
const ZqSetting* ZqSettings::first_valid(const ZqKeyword& k) const {
  const ZqSetting* v[MAX_LEVELS];
  const int n = values(k.name, v, MAX_LEVELS);
  for (int i = 0; i < n; ++i) {
    string why;
    if (zq_check_value(k, v[i]->text, why)) return v[i];
    zq_report_bad_value(*v[i], why);
  }
  return nullptr;
}

// Unlike first_valid this goes on after a good value, so refused values at less specific levels
// count too. A second run counts them again, though their reports are not repeated.
int ZqSettings::check(const ZqKeywordTable& table) const {
  int bad = 0;
  for (int t = 0; t < table.count(); ++t) {
    const ZqSetting* v[MAX_LEVELS];
    const int n = values(table.at(t).name, v, MAX_LEVELS);
    for (int i = 0; i < n; ++i) {
      string why;
      if (zq_check_value(table.at(t), v[i]->text, why)) continue;
      zq_report_bad_value(*v[i], why);
      ++bad;
    }
  }
  return bad;
}

namespace {

ZqKeyword adhoc(const char* key, ZqKeywordKind kind, int64_t lo, int64_t hi) {
  return ZqKeyword{key, kind, nullptr, lo, hi, nullptr, nullptr};
}

// A caller that names no default of its own (none, or "") gets the documented one of a
// registered keyword: a lookup by name never reads an unset HISTORY as "".
const char* orTableDefault(const char* key, const char* dflt) {
  if (dflt && *dflt) return dflt;
  const ZqKeyword* k = zq_find_keyword(key);
  return k && k->dflt ? k->dflt : dflt;
}

}  // namespace

string ZqSettings::get_text(const char* key, const char* dflt) const {
  if (const ZqSetting* v = lookup(key)) return v->text;
  return expand_default(orTableDefault(key, dflt));
}

int ZqSettings::get_int(const char* key, int dflt, int lo, int hi) const {
  const ZqSetting* v = first_valid(adhoc(key, ZqKeywordKind::Int, lo, hi));
  // The caller's default is not held against lo and hi: with dflt 0 and a range of 1 to 9, an
  // unset keyword gives 0.
  int64_t out = dflt;
  const char* why = nullptr;
  if (v) zq_parse_int64(v->text, out, why);
  return static_cast<int>(out);
}

int64_t ZqSettings::get_int64(const char* key, int64_t dflt, int64_t lo, int64_t hi) const {
  const ZqSetting* v = first_valid(adhoc(key, ZqKeywordKind::Int64, lo, hi));
  int64_t out = dflt;
  const char* why = nullptr;
  if (v) zq_parse_int64(v->text, out, why);
  return out;
}

int ZqSettings::get_bool(const char* key, int dflt) const {
  const ZqSetting* v = first_valid(adhoc(key, ZqKeywordKind::Bool, 0, 0));
  int out = dflt ? 1 : 0;
  const char* why = nullptr;
  if (v) zq_parse_bool(v->text, out, why);
  return out;
}

int64_t ZqSettings::get_time(const char* key, int64_t dflt, int64_t lo, int64_t hi) const {
  const ZqSetting* v = first_valid(adhoc(key, ZqKeywordKind::Time, lo, hi));
  int64_t out = dflt;
  const char* why = nullptr;
  if (v) zq_parse_time(v->text, out, why);
  return out;
}

int ZqSettings::get_list(const char* key, SimpleVector<string>& out, const char* dflt) const {
  // zq_split_words appends, so words left from an earlier call must go first.
  out.clear();
  if (const ZqSetting* v = lookup(key)) return zq_split_words(v->text, out);
  return zq_split_words(expand_default(orTableDefault(key, dflt)), out);
}

string ZqSettings::get_text(const ZqKeyword& k) const {
  if (const ZqSetting* v = first_valid(k)) return v->text;
  return expand_default(k.dflt);
}

int ZqSettings::get_int(const ZqKeyword& k) const { return i64toi32(get_int64(k)); }

int64_t ZqSettings::get_int64(const ZqKeyword& k) const {
  const ZqSetting* v = first_valid(k);
  // The default is text and takes the same parser as a configured value, so a Time default of "2m"
  // gives 120.
  const string text = v ? v->text : expand_default(k.dflt);
  int64_t out = 0;
  const char* why = nullptr;
  if (k.kind == ZqKeywordKind::Time) zq_parse_time(text, out, why);
  else zq_parse_int64(text, out, why);
  return out;
}

int ZqSettings::get_bool(const ZqKeyword& k) const {
  const ZqSetting* v = first_valid(k);
  int out = 0;
  const char* why = nullptr;
  zq_parse_bool(v ? v->text : expand_default(k.dflt), out, why);
  return out;
}

int64_t ZqSettings::get_time(const ZqKeyword& k) const { return get_int64(k); }

int ZqSettings::get_list(const ZqKeyword& k, SimpleVector<string>& out) const {
  out.clear();
  const ZqSetting* v = first_valid(k);
  return zq_split_words(v ? v->text : expand_default(k.dflt), out);
}
