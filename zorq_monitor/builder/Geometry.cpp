/*
 * Checks and builds task geometry texts such as {(0,1)(2)}, where each pair of parentheses is a
 * node and the ids must cover 0 up to the highest without gap or duplicate. zqb_check_geometry
 * tests a finished text, while zqb_join_geometry makes one from the inputs of the nodes together
 * with a table of the ids used. Both return a problem whose number is 0 on success, and the
 * Builder methods at the end turn any other number into a dialog or store the result in the
 * current step.
 */
#include "zorq_monitor/builder/Geometry.h"

#include <cctype>
#include <climits>

#include "zorq_monitor/builder/Builder.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

GeometryProblem problem(int number, const std::string& text) { return {number, text}; }

// An unsigned decimal; values above limit read as limit + 1 (all of them are refused alike).
bool unsignedId(const std::string& s, long long limit, long long& out) {
  if (s.empty()) return false;
  long long n = 0;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    // Growth stops once n exceeds limit, so a long digit string cannot overflow, yet the loop goes
    // on to find non-digits. With limit 5, "123" stops at 12 and gives 6.
    if (n <= limit) n = n * 10 + (c - '0');
  }
  out = n > limit ? limit + 1 : n;
  return true;
}

const char* const kTaskIdsNeeded = "2539-173 For Task Geometry, task ID(s) have to be specified within parentheses.";

}  // namespace

GeometryProblem zqb_check_geometry(const std::string& text) {
  // An empty text passes, because it clears the field; one of blanks only is refused with 246.
  if (text.empty()) return {};
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size())
    return problem(246, "2539-166 For Task Geometry, task ID(s) have to be specified.");
  if (text[i] != '{')
    return problem(247, "2539-167 For Task Geometry, the expression must start with a \"{\".");
  const size_t close = text.find('}', i);
  if (close == std::string::npos)
    return problem(248, "2539-168 For Task Geometry, the expression must end with a \"}\".");
  for (size_t k = close + 1; k < text.size(); ++k)
    if (!blank(text[k]))
      return problem(249, "2539-169 For Task Geometry, extra character(s) are found after \"}\".");
  const std::string in = text.substr(i + 1, close - i - 1);
  // Count nodes and ids from the punctuation first, so that every id can be held to the range.
  long long nodes = 0, ids = 0;
  bool open = false;
  for (char c : in) {
    if (c == '(') {
      if (open) return problem(250, "2539-170 For Task Geometry, left parenthesis cannot be nested.");
      open = true;
      ++nodes;
    } else if (c == ',' || c == ')') {
      if (!open)
        return problem(251, "2539-171 For Task Geometry, expected \"(\", but another character is encountered.");
      // Each id ends at a comma or a closing parenthesis, so these are counted: (0,1)(2) has 2
      // nodes and 3 ids. An empty place as in (0,) counts as well and is refused with 254 below.
      ++ids;
      if (c == ')') open = false;
    }
  }
  if (open)
    return problem(252, "2539-172 For Task Geometry, \"(\" is encountered without a corresponding \")\".");
  if (nodes == 0 || ids == 0) return problem(253, kTaskIdsNeeded);
  // With ids places, every value below ids and none twice, the ids must fill the range, so no
  // separate search for gaps is needed. In {(0,1)(3)} ids is 3, and the value 3 is refused with
  // 256.
  std::vector<bool> seen(static_cast<size_t>(ids), false);
  long long highest = -1;
  size_t p = 0;
  for (long long node = 0; node < nodes; ++node) {
    while (p < in.size() && blank(in[p])) ++p;
    if (p >= in.size() || in[p] != '(') return problem(253, kTaskIdsNeeded);
    ++p;
    for (;;) {
      while (p < in.size() && blank(in[p])) ++p;
      size_t e = p;
      while (e < in.size() && !blank(in[e]) && in[e] != ',' && in[e] != ')') ++e;
      const std::string id = in.substr(p, e - p);
      p = e;
      while (p < in.size() && blank(in[p])) ++p;
      // The counting above found a ")" for this node, so p stays inside the text.
      if (id.empty() || (in[p] != ',' && in[p] != ')'))
        return problem(254, "2539-174 For Task Geometry, the specification of task ID(s) within the parentheses is not valid.");
      long long v = 0;
      if (!unsignedId(id, ids, v))
        return problem(255, "2539-175 For Task Geometry, a task ID has to be an unsigned integer.");
      // Updated before the range test, so that the message can name the id that broke it.
      if (v > highest) highest = v;
      if (v >= ids)
        return problem(256, zqb_format("2539-176 For Task Geometry, the range of task IDs (0 - %1$d) is not complete.",
                                       {std::to_string(highest)}));
      if (seen[static_cast<size_t>(v)])
        return problem(257, "2539-177 For Task Geometry, duplicate task IDs are specified.");
      seen[static_cast<size_t>(v)] = true;
      // Steps over the separator in either case; a comma leads to the next id of the same node.
      if (in[p++] == ')') break;
    }
  }
  while (p < in.size() && blank(in[p])) ++p;
  if (p != in.size())
    return problem(258, "2539-178 For Task Geometry, a non-blank character is found between \")\" and \"}\".");
  return {};
}

GeometryProblem zqb_join_geometry(const std::vector<std::string>& nodes, std::string& text,
                                  std::vector<int>& flags) {
  flags.assign(512, 0);
  text = "{";
  long long highest = 0, count = 0;
  // Every failure leaves both outputs empty, so a caller never receives a half-built text or
  // table.
  auto fail = [&](GeometryProblem pr) {
    text.clear();
    flags.clear();
    return pr;
  };
  for (size_t j = 0; j < nodes.size(); ++j) {
    const std::string& input = nodes[j];
    const std::string node = std::to_string(j + 1);
    bool digit = false;
    // An input without a digit, be it empty, " , " or "x", is reported as a node lacking an id
    // rather than as a malformed number.
    for (char c : input) digit |= isdigit(static_cast<unsigned char>(c)) != 0;
    if (!digit) return fail(problem(243, zqb_format("2539-163 A task ID is needed for Node %1$d.", {node})));
    text += "(";
    bool first = true;
    for (size_t p = 0; p < input.size();) {
      // Blanks and commas separate alike and may repeat, so "0, 01  2" is read as 0, 1 and 2.
      if (blank(input[p]) || input[p] == ',') {
        ++p;
        continue;
      }
      size_t e = p;
      while (e < input.size() && !blank(input[e]) && input[e] != ',') ++e;
      long long id = 0;
      if (!unsignedId(input.substr(p, e - p), ZQB_MAX_TASK_ID, id))
        return fail(problem(255, "2539-175 For Task Geometry, a task ID has to be an unsigned integer."));
      if (id > ZQB_MAX_TASK_ID)
        return fail(problem(256, zqb_format("2539-176 For Task Geometry, the range of task IDs (0 - %1$d) is not complete.",
                                            {std::to_string(ZQB_MAX_TASK_ID)})));
      // The limit test above has to come first, as it bounds how far flags can grow here. The
      // table grows by 512 at a time: id 600 takes it to 1024.
      if (id > highest) highest = id;
      while (static_cast<long long>(flags.size()) <= highest) flags.resize(flags.size() + 512, 0);
      if (flags[static_cast<size_t>(id)])
        return fail(problem(244, zqb_format("2539-164 Task ID %1$d on Node %2$d is a duplicate.",
                                            {std::to_string(id), node})));
      flags[static_cast<size_t>(id)] = 1;
      ++count;
      text += (first ? "" : ",") + std::to_string(id);
      first = false;
      p = e;
    }
    text += ")";
  }
  text += "}";
  // Duplicates are already refused, so the count matches only when nothing is missing. Ids 0, 1
  // and 3 give count 3 against 4, and 2 is listed. Without any node, highest stays 0 and id 0 is
  // reported missing.
  if (count == highest + 1) return {};
  std::string missing;
  for (long long id = 0; id <= highest; ++id)
    if (!flags[static_cast<size_t>(id)]) missing += std::to_string(id) + " ";
  return fail(problem(245, zqb_format("2539-165 These task IDs are missing from the specified range: %1$s", {missing})));
}

// Gives 0 for a null, non-numeric, zero or too large input, so 0 means that there is no usable
// node count.
int zqb_geometry_nodes(const char* t) {
  long long n = 0;
  if (t == nullptr || !unsignedId(t, ZQB_MAX_GEOMETRY_NODES, n)) return 0;
  return n >= 1 && n <= ZQB_MAX_GEOMETRY_NODES ? static_cast<int>(n) : 0;
}

bool Builder::checkGeometry(const std::string& t, int quiet) {
  const GeometryProblem pr = zqb_check_geometry(t);
  if (pr.number == 0) return true;
  if (!quiet) {
    ui.dialog("error", "nodes", 33, pr.number, pr.text);
    found_errors = 1;
  }
  return false;
}

bool Builder::Build_Save_Geometry(const std::vector<std::string>& nodes) {
  std::string t;
  std::vector<int> flags;
  const GeometryProblem pr = zqb_join_geometry(nodes, t, flags);
  // Stored before the result is tested: after a failure flags is empty, which removes the step's
  // earlier table.
  cur().task_id_flags = std::move(flags);
  if (pr.number != 0) {
    ui.dialog("error", "tgeometry", 33, pr.number, pr.text);
    return false;
  }
  cmdSetTaskGeometry(t.c_str());
  // The setter returns nothing and a refused value leaves the field as it was, so comparing the
  // field shows whether the text was taken.
  return cur().task_geometry == t;
}
