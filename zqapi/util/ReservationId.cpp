/*
 * Parses, completes and shortens reservation ids. parse splits an id into views that point into
 * the caller's text, so that text must stay unchanged while they are in use. Classifying,
 * completing and truncating build on it, whereas cut_occurrence_id goes by the last dot alone and
 * also accepts texts that parse would refuse.
 */
#include "zqapi/util/ReservationId.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "zqapi/util/HostName.h"

namespace {

// Ten digits at most keep v far inside long long, and the INT_MAX bound lets callers rebuild the
// value in an int without overflow: "2147483647" passes, "2147483648" does not.
bool isNumeric(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= INT_MAX;
}

struct Rid {
  std::string_view host;  // empty when not given
  std::string_view number;
  int occurrence = -1;
};

// Splits an id into its parts; false when it is not of the form [host.]rid[.r[.oid]].
bool parse(const char* text, Rid& rid) {
  if (!text || !*text) return false;
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  for (;;) {
    size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (parts.back().empty()) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  size_t n = parts.size();
  // At least three parts are required, so "r.5" is rid 5 on a host named r, while "12.r.3" drops
  // two parts and leaves 12 as the rid.
  if (n >= 3 && parts[n - 2] == "r" && isNumeric(parts[n - 1])) {
    rid.occurrence = 0;
    for (char c : parts[n - 1]) rid.occurrence = rid.occurrence * 10 + (c - '0');
    n -= 2;
  } else if (parts[n - 1] == "r") {
    n -= 1;
  }
  if (n == 0 || !isNumeric(parts[n - 1])) return false;
  rid.number = parts[n - 1];
  if (rid.number.find_first_not_of('0') == std::string_view::npos) return false;  // rid 0
  if (n > 1) {
    // Characters of host names and address literals only; a host made only of numbers must
    // be an IPv4 address.
    bool all_numeric = true;
    for (size_t i = 0; i + 1 < n; i++) {
      for (char c : parts[i])
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != ':') return false;
      all_numeric = all_numeric && isNumeric(parts[i]);
    }
    if (all_numeric && n - 1 != 4) return false;
    // The view runs from the start of text to the end of the last host part, so the dots in
    // between are kept.
    rid.host = std::string_view(text, parts[n - 2].data() + parts[n - 2].size() - text);
  }
  return true;
}

}  // namespace

int parseReservationIdType(const char* id) {
  Rid rid;
  if (!parse(id, rid)) return RID_INVALID;
  if (rid.occurrence >= 0) return RID_OCCURRENCE;
  return rid.host.empty() ? RID_NO_HOST : RID_WITH_HOST;
}

int formFullRid(string& id, int* oid) {
  Rid rid;
  if (!parse(id, rid)) return -1;
  string host;
  if (rid.host.empty()) {
    host = localOfficialHostname();
  } else {
    host = string(rid.host.data(), rid.host.size());
    adjustHostName(host);
  }
  if (host.empty()) return -1;
  string full = host + "." + string(rid.number.data(), rid.number.size()) + ".r";
  if (rid.occurrence >= 0) {
    full += ".";
    full += string(rid.occurrence);
  }
  // Both outputs are written after the last failure exit, and id must also wait until rid's views
  // into its buffer are no longer needed.
  if (oid) *oid = rid.occurrence;
  id = full;
  return 0;
}

string cut_occurrence_id(const string& id, int& occurrence) {
  occurrence = -1;
  int dot = -1;
  for (int i = id.length() - 1; i >= 0; i--) {
    if (id[i] == '.') {
      dot = i;
      break;
    }
  }
  // In "host.12.r.3" the last dot is at 9 and positions 7 and 8 hold ".r"; "host.12" fails the
  // test and comes back whole with occurrence -1.
  if (dot < 2 || id.substr(dot - 2, 2) != ".r") return id;
  string digits = id.substr(dot + 1);
  if (!isNumeric(std::string_view(digits.data(), digits.length()))) return id;
  occurrence = 0;
  for (int i = 0; i < digits.length(); i++) occurrence = occurrence * 10 + (digits[i] - '0');
  return id.substr(0, dot);
}

string cut_occurrence_id(const string& id) {
  int ignored;
  return cut_occurrence_id(id, ignored);
}

string cut_occurrence_id(const string& id, int* occurrence) {
  int n;
  string base = cut_occurrence_id(id, n);
  if (occurrence) *occurrence = n;
  return base;
}

char* trunc_reservation_id(char* id, int width) {
  if (!id || width <= 0) return id;
  size_t len = strlen(id);
  if (len <= static_cast<size_t>(width)) return id;
  Rid rid;
  if (parse(id, rid) && !rid.host.empty()) {
    size_t host_len = rid.host.size();
    const char* tail = id + host_len;  // ".rid.r[.oid]"
    size_t tail_len = len - host_len;
    std::string_view host = rid.host;
    if (!isAddressLiteral(string(host.data(), host.size()))) host = host.substr(0, host.find('.'));
    string out;
    // With width 14, "node7.lab.12.r.3" becomes "node7.12.r.3"; with width 10 the seven-character
    // tail leaves room for "no-", giving "no-.12.r.3".
    if (host.size() + tail_len <= static_cast<size_t>(width)) {
      out = string(host.data(), host.size()) + tail;
    } else if (tail_len + 2 <= static_cast<size_t>(width)) {
      // Keep at least two host characters ("x-") before giving up on the host part.
      out = string(host.data(), width - tail_len - 1) + "-" + tail;
    }
    if (!out.empty()) {
      memcpy(id, out.data(), out.length() + 1);  // never longer than the id
      return id;
    }
  }
  // The text is longer than width here, so both writes stay inside it.
  id[width - 1] = '-';
  id[width] = '\0';
  return id;
}

string& trunc_reservation_id(string& id, int width) {
  if (width <= 0 || id.length() <= width) return id;
  // The cut is made on a copy because the string's stored length must follow it; the assignment
  // sets that length before the copy is freed.
  char* copy = strdupx(id);
  id = trunc_reservation_id(copy, width);
  delete[] copy;
  return id;
}
