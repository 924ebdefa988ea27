/*
 * Takes a scanned postfix expression apart and puts its terms back into the builder's separate
 * items. display_requirements tells whether the items can hold an expression; the walk in
 * build_parse_requirements does not repeat that test. The walk pushes operands on a stack, and at
 * an operator build_CreateSubExpr pops two of them, gives the value to the Builder setter chosen
 * by attribute and by which, and pushes the combined text back. Words of attributes that may
 * repeat gather in acc_, which outlives the single term and is emptied when a walk starts.
 */
#include "zorq_monitor/builder/ExprReader.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "zqapi/model/JobKeywords.h"
#include "zqapi/expr/ParseStack.h"

namespace {

std::string str(const string& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

std::string lower(std::string s) {
  // tolower is undefined for negative values, so a char above 127 must pass through unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Shown {
  const char* name;
  bool at_least;  // compared with >=, else with ==
  bool repeats;   // may come in more than one term
  bool adapter;
};

// Names are in lower case because the lookup lowers the attribute first. The row count 12 is
// repeated in the seen array and in the search loop of display_requirements, so a new row means
// changing those too.
const Shown kShown[] = {
    {"adapter", false, false, true},     {"arch", false, true, false},
    {"connectivity", true, false, false}, {"disk", true, false, false},
    {"feature", false, true, false},     {"largepagememory", true, false, false},
    {"zq_version", false, false, false}, {"machine", false, true, false},
    {"memory", true, false, false},      {"opsys", false, true, false},
    {"pool", false, false, false},       {"totalmemory", true, false, false},
};

// Indexes into acc_, which is declared with exactly five strings; a further entry needs a larger
// array.
enum { ACC_MACHINE, ACC_FEATURE, ACC_ARCH, ACC_OPSYS, ACC_ADAPTER };

using Setter = void (Builder::*)(const char*);

struct ItemSetters {
  Setter req, prf;
};

}  // namespace

// Steps over the elements in threes, since a term is stored as name, constant, comparison: Memory
// >= 64 && Arch == "x" arrives as Memory 64 >= Arch "x" == &&. The first offending term decides
// the result, so an unknown attribute behind a bad comparison gives 4, not 16.
int display_requirements(const EXPR* e, int which, int& found_adapter) {
  found_adapter = 0;
  if (e == nullptr) return 0;
  int seen[12] = {};
  const int n = static_cast<int>(e->elems.size());
  for (int i = 0; i < n; ++i) {
    const ELEM& el = e->elems[static_cast<size_t>(i)];
    if (el.type == EXPR_AND || el.type == EXPR_END) continue;
    if (el.type != EXPR_NAME) return 4;
    const std::string name = lower(str(el.s));
    int k = 0;
    while (k < 12 && name != kShown[k].name) ++k;
    if (k == 12) return 16;
    if (kShown[k].adapter) ++found_adapter;
    int result = 0;
    if (++seen[k] >= 2 && !kShown[k].repeats) result = 4;
    bool at_least = kShown[k].at_least;
    if (name == "zq_version") at_least = which == ZQB_REQUIREMENTS;
    // In an expression that ends too early the absent elements read as EXPR_END, which fails the
    // tests below and gives 4 instead of an access past the end.
    const int cmp = i + 2 < n ? e->elems[static_cast<size_t>(i + 2)].type : EXPR_END;
    if (cmp != (at_least ? EXPR_GE : EXPR_EQ)) result = 4;
    // The value must be a constant: an attribute compared with another attribute is no item
    // (read as one, it would be written back as a quoted word).
    const int value = i + 1 < n ? e->elems[static_cast<size_t>(i + 1)].type : EXPR_END;
    if (value != EXPR_QSTRING && value != EXPR_INT && value != EXPR_INT64 && value != EXPR_FLOAT &&
        value != EXPR_LIST)
      result = 4;
    if (result) return result;
    i += 2;
  }
  return 0;
}

std::string build_strip_set(const std::string& text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c == '{' || c == '}' || c == '"' || c == ' ') {
      gap = true;
      continue;
    }
    // The blank is written only when another word character follows, so runs collapse and neither
    // end gets one: {"a" "b"} becomes a b.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

void ExprReader::build_parse_requirements(const EXPR* e, int which, int show) {
  for (std::string& a : acc_) a.clear();
  if (e == nullptr) return;
  ParseStack stack;
  for (const ELEM& el : e->elems) {
    switch (el.type) {
      case EXPR_END:
        break;
      case EXPR_NAME:
      case EXPR_STRING: {
        // An attribute is pushed with its keyword id and a constant with its negated element type.
        // build_CreateSubExpr tells operands apart by this id alone.
        const int id = zq_keyword_id(str(el.type == EXPR_NAME ? el.s : el.text));
        parse_Push(&stack, el.text.data(), id == KW_UNKNOWN ? -1 : id);
        break;
      }
      case EXPR_FLOAT: {
        char buf[64];
        snprintf(buf, sizeof buf, "%g", el.f);
        parse_Push(&stack, buf, -EXPR_FLOAT);
        break;
      }
      case EXPR_INT:
      case EXPR_BOOL:
      case EXPR_LIST:
      case EXPR_INT64:
        parse_Push(&stack, el.text.data(), -el.type);
        break;
      case EXPR_QSTRING: {
        // The string without its quotes; the setters refuse a quote inside.
        const std::string t = str(el.text);
        // Takes the text from the first character that is neither quote nor backslash up to the
        // next one that is: for "ab" with its quotes b is 1 and end is 3. Without a closing mark
        // end is npos, and substr takes the rest.
        size_t b = t.find_first_not_of("\"\\");
        size_t end = b == std::string::npos ? b : t.find_first_of("\"\\", b);
        const std::string inner = b == std::string::npos ? "" : t.substr(b, end - b);
        parse_Push(&stack, inner.c_str(), -EXPR_QSTRING);
        break;
      }
      default:
        build_CreateSubExpr(str(el.text), &stack, which, show);
    }
  }
  parse_FreeStack(&stack);
}

std::string ExprReader::build_CreateSubExpr(const std::string& op, ParseStack* stack, int which,
                                            int show) {
  if (stack == nullptr) {
    for (std::string& a : acc_) a.clear();
    return "";
  }
  // The right operand was pushed last, so it has to be popped first.
  std::unique_ptr<ParseItem> r = parse_Pop(stack);
  std::unique_ptr<ParseItem> l = parse_Pop(stack);
  if (!r) return "";
  if (!l) {  // a unary operator: its operand stays what it was
    parse_Push(stack, (op + str(r->text)).c_str(), r->id);
    return "";
  }
  const std::string rt = str(r->text);
  const bool pref = which == ZQB_PREFERENCES;
  auto set = [&](ItemSetters s, const std::string& v) { (b.*(pref ? s.prf : s.req))(v.c_str()); };
  auto words = [&](int acc, bool blank) {
    acc_[acc] += r->id == -EXPR_LIST ? build_strip_set(rt) : rt;
    if (blank && r->id != -EXPR_LIST) acc_[acc] += ' ';
  };
  switch (l->id) {
    case KW_ARCH:
    case KW_OPSYS:
    case KW_MACHINE:
    case KW_FEATURE: {
      static const struct {
        int id, acc;
        ItemSetters s;
      } items[] = {
          {KW_ARCH, ACC_ARCH, {&Builder::cmdSetReqArchitecture, &Builder::cmdSetPrfArchitecture}},
          {KW_OPSYS, ACC_OPSYS, {&Builder::cmdSetReqOpSys, &Builder::cmdSetPrfOpSys}},
          {KW_MACHINE, ACC_MACHINE, {&Builder::cmdSetReqMachine, &Builder::cmdSetPrfMachine}},
          {KW_FEATURE, ACC_FEATURE, {&Builder::cmdSetReqFeature, &Builder::cmdSetPrfFeature}},
      };
      for (const auto& it : items) {
        if (it.id != l->id) continue;
        // Words of a set already separated from what follows by the next word's blank.
        if (r->id == -EXPR_LIST && !acc_[it.acc].empty() && acc_[it.acc].back() != ' ')
          acc_[it.acc] += ' ';
        words(it.acc, true);
        // The setter gets all the words gathered so far, not just the new one: Feature == "a" &&
        // Feature == "b" calls it with "a " and then "a b ". For ZQB_GRALLIX the words are
        // gathered but not stored.
        if (which != ZQB_GRALLIX) set(it.s, acc_[it.acc]);
      }
      break;
    }
    case KW_MEMORY:
      if (which == ZQB_GRALLIX) b.cmdSetGXReqMemory(rt.c_str());
      else set({&Builder::cmdSetReqMemory, &Builder::cmdSetPrfMemory}, rt);
      break;
    case KW_DISK:
    case KW_POOL:
    case KW_LARGEPAGEMEMORY:
    case KW_TOTALMEMORY:
    case KW_CONNECTIVITY: {
      if (which == ZQB_GRALLIX) break;
      static const struct {
        int id;
        ItemSetters s;
      } items[] = {
          {KW_DISK, {&Builder::cmdSetReqDisk, &Builder::cmdSetPrfDisk}},
          {KW_POOL, {&Builder::cmdSetReqPool, &Builder::cmdSetPrfPool}},
          {KW_LARGEPAGEMEMORY, {&Builder::cmdSetReqLargeMemory, &Builder::cmdSetPrfLargeMemory}},
          {KW_TOTALMEMORY, {&Builder::cmdSetReqTotalMemory, &Builder::cmdSetPrfTotalMemory}},
          {KW_CONNECTIVITY, {&Builder::cmdSetReqConnectivity, &Builder::cmdSetPrfConnectivity}},
      };
      for (const auto& it : items)
        if (it.id == l->id) set(it.s, rt);
      break;
    }
    case KW_ZQ_VERSION:
      if (which == ZQB_GRALLIX) break;
      // An unquoted 3.1 arrives as a float; with show set it is reported and the item keeps its
      // value.
      if (r->id == -EXPR_FLOAT && show) {
        b.report(239, "2539-160 The value for ZQ_Version is not valid because it must be quoted "
                      "in the input file.  It is ignored.\n");
        break;
      }
      set({&Builder::cmdSetReqZQ_Version, &Builder::cmdSetPrfZQ_Version}, rt);
      break;
    case KW_ADAPTER:
      words(ACC_ADAPTER, false);
      if (which == ZQB_PREFERENCES)
        b.ui.dialog("error", "builder", 34, 209,
                    "2539-130 Adapter preference is not supported.  It is ignored.");
      else if (which == ZQB_REQUIREMENTS && adapter_to_network)
        adapter_to_network(acc_[ACC_ADAPTER]);
      break;
    default:
      break;
  }
  const std::string combined = "(" + str(l->text) + " " + op + " " + rt + ")";
  // The result carries the id of the value, not of the attribute. An enclosing && thus finds
  // (Memory >= 64) under -EXPR_INT and does not run the KW_MEMORY case again.
  parse_Push(stack, combined.c_str(), r->id);
  return combined;
}
