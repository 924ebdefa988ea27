/*
 * Reads "KEYWORD = value" text into settings and then replaces the $(NAME) references in them.
 * zq_read_text_file brings a whole file into memory, ZqLineReader cuts the text into logical
 * lines, and parse turns the good ones into entries of values_, with index_ mapping a lower-case
 * name to its position. Expansion is a separate pass to run after the last parse, since a
 * reference may name a keyword set further down or in a later file. Errors gather in one
 * ZqConfigMessages handed from call to call; once it is full, reading and expanding stop.
 */
#include "zqapi/config/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Formats into the stack buffer and goes to the heap only when the text does not fit. The first
// pass works on a copy because vsnprintf uses up the list it is given, and ap must still be unread
// for the second.
string vformat(const char* fmt, va_list ap) {
  char buf[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return string("(bad message)");
  // n leaves out the closing NUL: 511 characters fit in buf, 512 do not.
  if (static_cast<size_t>(n) < sizeof buf) return string(buf);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap);
  return string(big.c_str());
}

// Folds A to Z only, whatever the locale, so storing and looking up a name give the same index_
// key. Null gives an empty string.
std::string lower(const char* s) {
  std::string out(s ? s : "");
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A quoted form of a text for messages, cut to a readable length.
string shown(const char* s, size_t len) {
  const size_t most = 60;
  string out(s, len > most ? most : len);
  if (len > most) out += "...";
  return out;
}

}  // namespace

// A call on a full list records nothing. The 100th error brings the closing note with it, so the
// list can reach 101 entries, and counts taken from its size include that note.
bool ZqConfigMessages::add_error(const string& where, const char* fmt, ...) {
  if (full()) return false;
  va_list ap;
  va_start(ap, fmt);
  string text = where + ": " + vformat(fmt, ap);
  va_end(ap);
  errors.push_back(text);
  if (full())
    errors.push_back(where + ": too many errors; the rest of the file is not read");
  return !full();
}

void ZqConfigMessages::add_warning(const string& where, const char* fmt, ...) {
  if (warnings.size() >= ZQ_CONFIG_MAX_ERRORS) return;
  va_list ap;
  va_start(ap, fmt);
  warnings.push_back(where + ": " + vformat(fmt, ap));
  va_end(ap);
}

string zq_config_where(const char* file, int line) {
  // Made for every line read: put together in place, without a format or a second string.
  char num[24] = ", line ";
  const int nlen = static_cast<int>(std::to_chars(num + 7, num + sizeof num - 1, line).ptr - num);
  num[nlen] = '\0';
  const size_t flen = file ? strlen(file) : 0;
  const size_t total = flen + static_cast<size_t>(nlen);
  char stack[256];
  // A null file cannot get here: its length counts as 0 and the number part alone stays far below
  // 256.
  if (total >= sizeof stack) return string(file) + num;
  if (flen) memcpy(stack, file, flen);
  memcpy(stack + flen, num, static_cast<size_t>(nlen));
  return string(stack, total);
}

int zq_is_keyword_name(const char* name, size_t len) {
  if (len == 0) return 0;
  const char c0 = name[0];
  if (!((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z') || c0 == '_')) return 0;
  for (size_t i = 1; i < len; ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '_' || c == '.' || c == '-'))
      return 0;
  }
  return 1;
}

ZqLineReader::ZqLineReader(const char* text, size_t len, const char* file)
    : text_(text), len_(len), file_(file) {}

// line_ goes up for comment, blank and continuation lines as well, so it matches what an editor
// shows. A text ending in a newline gives no extra empty line, as pos_ then equals len_.
bool ZqLineReader::physical(const char*& start, size_t& len) {
  if (pos_ >= len_) return false;
  start = text_ + pos_;
  const void* nl = memchr(start, '\n', len_ - pos_);
  const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text_) : len_;
  len = end - pos_;
  if (len > 0 && start[len - 1] == '\r') --len;
  pos_ = nl ? end + 1 : len_;
  ++line_;
  return true;
}

// Also returns 0 once msgs is full, so 0 alone does not prove that the whole text was read.
int ZqLineReader::next(string& line, int& number, ZqConfigMessages& msgs) {
  const char* start = nullptr;
  size_t len = 0;
  while (!msgs.full() && physical(start, len)) {
    size_t lead = 0;
    while (lead < len && blank(start[lead])) ++lead;
    // Tested on the first physical line only: a "#" that opens a continuation line belongs to the
    // value.
    if (lead == len || start[lead] == '#') continue;
    number = line_;
    std::string acc;
    bool too_long = false, nul = false, cut = false;
    // Runs to the end of the logical line even after it proved too long; stopping early would let
    // the leftover continuation lines be read as settings of their own.
    for (;;) {
      if (memchr(start, '\0', len)) nul = true;
      size_t end = len;
      while (end > 0 && blank(start[end - 1])) --end;
      const bool more = end > 0 && start[end - 1] == '\\';
      // The "\" and the blanks after it go, while blanks before it stay: "A = 1 \" followed by "2"
      // gives "A = 1 2".
      const size_t take = more ? end - 1 : len;
      if (!too_long) {
        if (acc.size() + take > ZQ_CONFIG_MAX_LINE) too_long = true;
        else acc.append(start, take);
      }
      if (!more) break;
      if (!physical(start, len)) {
        cut = true;
        break;
      }
    }
    // The place is named only for an error: a good line's caller names it itself.
    if (cut) {
      msgs.add_error(zq_config_where(file_, number),
                     "the last line of the file ends in \"\\\"; a continuation line is missing");
      continue;
    }
    if (too_long) {
      msgs.add_error(zq_config_where(file_, number), "the line is longer than %d characters",
                     int(ZQ_CONFIG_MAX_LINE));
      continue;
    }
    // parse scans the line as a C string, so a NUL let through would silently cut the value short.
    if (nul) {
      msgs.add_error(zq_config_where(file_, number), "the line holds a NUL byte");
      continue;
    }
    size_t b = 0, e = acc.size();
    while (b < e && blank(acc[b])) ++b;
    while (e > b && blank(acc[e - 1])) --e;
    // A lone "\" followed by a blank line joins to nothing and counts as blank.
    if (b == e) continue;
    line = string(acc.data() + b, e - b);
    return 1;
  }
  return 0;
}

int zq_read_text_file(const char* path, std::string& text, int& error, string& why) {
  text.clear();
  error = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    why = strerror(error);
    return -1;
  }
  struct stat st;
  int rc = 0;
  // Asks the open descriptor, not the path, so the answer describes the very file that is read
  // even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    error = errno;
    why = strerror(error);
    rc = -1;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
    why = "not a regular file";
    rc = -1;
  } else if (st.st_size > ZQ_CONFIG_MAX_FILE_BYTES) {
    error = EFBIG;
    why = "larger than 64 MiB";
    rc = -1;
  } else {
    // Read up to one byte past the limit, so a file that grew meanwhile is refused as well.
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
      // The buffer starts one byte above the stated size, so an unchanged file ends without
      // growing it: 10 bytes fill 10 of 11 and the next read returns 0. Otherwise it doubles, up
      // to one byte above the limit; filling that last byte proves the file too large.
      if (got == text.size()) {
        if (text.size() > ZQ_CONFIG_MAX_FILE_BYTES) break;
        text.resize(std::min<size_t>(text.size() * 2, size_t(ZQ_CONFIG_MAX_FILE_BYTES) + 1));
      }
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      // A signal interrupted the read before any data came; it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        why = strerror(error);
        rc = -1;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (rc == 0 && got > ZQ_CONFIG_MAX_FILE_BYTES) {
      error = EFBIG;
      why = "larger than 64 MiB";
      rc = -1;
    }
    // Cuts off the spare room, or on failure drops what was read, so the caller never sees part of
    // a file.
    text.resize(rc == 0 ? got : 0);
  }
  close(fd);
  return rc;
}

int ZqConfigFile::parse(const char* text, size_t len, const char* file, ZqConfigMessages& msgs) {
  const size_t before = msgs.errors.size();
  ZqLineReader reader(text, len, file);
  string line;
  int number = 0;
  while (reader.next(line, number, msgs)) {
    const string where = zq_config_where(file, number);
    const char* s = line.data();
    // The first "=" ends the keyword; later ones belong to the value, so "A = b=c" sets A to
    // "b=c".
    const char* eq = strchr(s, '=');
    size_t klen = eq ? static_cast<size_t>(eq - s) : static_cast<size_t>(line.length());
    while (klen > 0 && blank(s[klen - 1])) --klen;
    if (!eq) {
      // Picks the message by the first word: "LOG /tmp" is told that "=" is missing after LOG,
      // while "9x" is not a setting line at all.
      size_t w = 0;
      while (w < klen && !blank(s[w])) ++w;
      if (zq_is_keyword_name(s, w))
        msgs.add_error(where, "\"=\" is missing after the keyword \"%s\"", string(s, w).data());
      else
        msgs.add_error(where, "\"%s\" is not a \"KEYWORD = value\" line",
                       shown(s, line.length()).data());
      continue;
    }
    if (klen == 0) {
      msgs.add_error(where, "no keyword before \"=\"");
      continue;
    }
    if (!zq_is_keyword_name(s, klen)) {
      msgs.add_error(where, "\"%s\" is not a keyword name", shown(s, klen).data());
      continue;
    }
    const char* v = eq + 1;
    while (blank(*v)) ++v;
    const string key(s, klen);
    const std::string lkey = lower(key);
    auto it = index_.find(lkey);
    // The entry keeps its position but takes spelling, value and place from the newer line. This
    // comes before the limit test, so a known keyword can be set again when the table is full.
    if (it != index_.end()) {
      values_[it->second] = ZqSetting(key, v, where);
      continue;
    }
    if (values_.size() >= ZQ_CONFIG_MAX_KEYS) {
      msgs.add_error(where, "more than %d keywords; the rest of the file is not read",
                     int(ZQ_CONFIG_MAX_KEYS));
      break;
    }
    // The size is the position the new entry is about to take, so the index must be filled before
    // values_ grows.
    index_.emplace(lkey, values_.size());
    values_.emplace_back(key, v, where);
  }
  return static_cast<int>(msgs.errors.size() - before);
}

// The result points into values_, so a later parse that adds keywords can leave it dangling.
const ZqSetting* ZqConfigFile::find(const char* keyword) const {
  auto it = index_.find(lower(keyword));
  return it == index_.end() ? nullptr : &values_[it->second];
}

// Replaces references, remembering each keyword's expansion for the length of one run.
struct ZqConfigFile::Expander {
  // A value is Busy while it is on the stack, then Done or Failed for the rest of the run, so one
  // referenced many times is expanded once.
  enum State { Fresh, Busy, Done, Failed };
  enum { MAX_DEPTH = 64 };

  Expander(const ZqConfigFile& f, const char* h)
      : file(f),
        host(h ? h : ""),
        state(f.values_.size(), Fresh),
        out(f.values_.size()),
        reason(f.values_.size()) {}

  int value(size_t i, string& result, string& why) {
    switch (state[i]) {
      case Done:
        result = out[i];
        return 1;
      case Failed:
        why = reason[i];
        return 0;
      // Meeting a Busy value again closes a loop, and the message starts where the loop does: with
      // A = $(B), B = $(C), C = $(B), expanding A reports "B -> C -> B" and leaves A out.
      case Busy: {
        why = "reference loop ";
        size_t from = 0;
        while (from < stack.size() && stack[from] != i) ++from;
        for (size_t k = from; k < stack.size(); ++k) why += file.values_[stack[k]].key + " -> ";
        why += file.values_[i].key;
        return 0;
      }
      case Fresh:
        break;
    }
    // The value stays Fresh here, so it can still succeed when reached through a shorter chain;
    // the values already on the stack fail.
    if (stack.size() >= MAX_DEPTH) {
      why = "references nested too deeply";
      return 0;
    }
    state[i] = Busy;
    stack.push_back(i);
    string r;
    const int ok = text(file.values_[i].raw, r, why);
    stack.pop_back();
    state[i] = ok ? Done : Failed;
    if (ok) out[i] = r;
    else reason[i] = why;
    result = r;
    return ok;
  }

  // One pass from left to right. Inserted text is not scanned again, so "$$(X)" ends as the plain
  // text "$(X)", also when another value refers to it. A "$" before any other character is kept.
  // result is cleared before s is read, so s must not point into it.
  int text(const char* s, string& result, string& why) {
    result.clear();
    std::string acc;
    for (const char* p = s; *p;) {
      if (p[0] != '$' || (p[1] != '$' && p[1] != '(')) {
        acc += *p++;
      } else if (p[1] == '$') {
        acc += '$';
        p += 2;
      } else {
        const char* name = p + 2;
        const char* close = strchr(name, ')');
        if (!close) {
          why = "\"$(\" without \")\"";
          return 0;
        }
        const size_t nlen = static_cast<size_t>(close - name);
        if (!zq_is_keyword_name(name, nlen)) {
          why = "\"$(" + shown(name, nlen) + ")\" does not name a keyword";
          return 0;
        }
        string part;
        if (!resolve(string(name, nlen), part, why)) return 0;
        acc += part.data();
        p = close + 1;
      }
      // Checked after each piece, which stops values that repeat one another from growing without
      // bound.
      if (acc.size() > ZQ_CONFIG_MAX_LINE) {
        why = "the value grows longer than 65536 characters";
        return 0;
      }
    }
    result = string(acc.c_str());
    return 1;
  }

  // Keywords and HOST match in any letter case, an environment variable only as written. A
  // registered keyword without a default falls through to the environment.
  int resolve(const string& name, string& part, string& why) {
    auto it = file.index_.find(lower(name));
    if (it != file.index_.end()) return value(it->second, part, why);
    if (stricmp(name, "HOST") == 0) {
      part = host;
      return 1;
    }
    if (const ZqKeyword* k = zq_find_keyword(name)) {
      if (k->dflt) {
        if (++default_depth > MAX_DEPTH) {
          why = "references nested too deeply";
          return 0;
        }
        // Defaults are expanded too, and see what the files set: with RELEASEDIR = /opt/zq and BIN
        // unset, $(BIN) gives "/opt/zq/bin".
        const int ok = text(k->dflt, part, why);
        --default_depth;
        return ok;
      }
    }
    // Outside a set-user-id program only: its caller's environment must not steer it.
    if (const char* env = secure_getenv(name)) {
      part = env;
      return 1;
    }
    why = "undefined name \"" + name + "\" in $(" + name + ")";
    return 0;
  }

  const ZqConfigFile& file;
  string host;
  std::vector<State> state;
  std::vector<string> out;
  std::vector<string> reason;  // why a Failed value failed
  // Positions of the Busy values, outermost first.
  std::vector<size_t> stack;
  int default_depth = 0;
};

// Expansion starts from raw and writes to text, so the order of the entries does not change the
// results. A value that fails keeps the text it had.
int ZqConfigFile::expand(const char* host, ZqConfigMessages& msgs) {
  const size_t before = msgs.errors.size();
  Expander x(*this, host);
  for (size_t i = 0; i < values_.size() && !msgs.full(); ++i) {
    string result, why;
    if (x.value(i, result, why)) values_[i].text = result;
    else msgs.add_error(values_[i].where, "%s: %s", values_[i].key.data(), why.data());
  }
  return static_cast<int>(msgs.errors.size() - before);
}

// Nothing is remembered between calls, as each has its own Expander. On failure out is left empty.
int ZqConfigFile::expand_text(const char* text, const char* host, string& out,
                              string& why) const {
  Expander x(*this, host);
  return x.text(text ? text : "", out, why);
}
