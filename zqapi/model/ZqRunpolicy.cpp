/*
 * Moves a run policy over a stream as four plain settings and four parallel arrays that together
 * describe its run classes. Going out, encode names the variables in order and fetch builds each
 * array from runclasses. Coming in, do_insert writes the plain settings directly but parks the
 * arrays in names_, maxima_, inuse_ and flags_. Route then checks these columns against one
 * another and joins them into runclasses, so entry i of each column must belong to the same class.
 */
#include "lib/model/ZqRunpolicy.h"

#include "lib/stream/ZqStream.h"
#include "zqapi/log/Debug.h"

namespace {

// Gives 1 when value is an array and to_vector accepts it; a null value or another kind gives 0
// without touching into.
template <class T>
int read_column(Element* value, SimpleVector<T>& into) {
  return value != nullptr && value->type() == KIND_Array && value->to_vector(into) ? 1 : 0;
}

int read_int(Element* value, int& into) {
  return value != nullptr && value->type() == KIND_Integer && value->to_int(into) ? 1 : 0;
}

}  // namespace

// Takes the wanted member through a pointer to member, in the order of runclasses, so the int
// columns line up with the names. Two classes with maxima 4 and 2 give {4, 2}.
Element* ZqRunpolicy::column(int ZqRunclass::*field) const {
  SimpleVector<int> values;
  for (const ZqRunclass& rc : runclasses) values.insert(rc.*field);
  return Element::allocate_array(KIND_Integer, values);
}

int ZqRunpolicy::route(ZqStream& stream) {
  if (!stream.isDecoding()) return Context::route(stream);
  // Emptied before decoding, so a column left from an earlier decode cannot stand in for one that
  // this message lacks.
  names_.clear();
  maxima_.clear();
  inuse_.clear();
  flags_.clear();
  if (!Context::route(stream)) return 0;
  const int n = names_.size();
  // The names set the count: three names with two maxima are refused. Four empty columns agree at
  // 0 and give a policy without classes.
  if (maxima_.size() != n || inuse_.size() != n || flags_.size() != n) {
    dprintfx(D_ALWAYS,
             "%s: run policy refused: %d class names but %d maxima, %d starter counts and %d "
             "flags.\n",
             dprintf_command(), n, maxima_.size(), inuse_.size(), flags_.size());
    return 0;
  }
  // Built aside and moved in after the last class has passed, so a refusal halfway leaves the old
  // runclasses in place.
  std::vector<ZqRunclass> classes;
  classes.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // A maximum or starter count of 0 is accepted; flags are taken as they come.
    if (names_[i].length() == 0 || maxima_[i] < 0 || inuse_[i] < 0) {
      dprintfx(D_ALWAYS,
               "%s: run policy refused: run class %d has an empty name or a count below 0.\n",
               dprintf_command(), i);
      return 0;
    }
    classes.emplace_back(names_[i].data(), maxima_[i], inuse_[i], flags_[i]);
  }
  runclasses = std::move(classes);
  return 1;
}

int ZqRunpolicy::encode(ZqStream& stream) {
  return route_variable(stream, SPEC_RunpolicyStart) &&
         route_variable(stream, SPEC_RunpolicyMaxTasks) &&
         route_variable(stream, SPEC_RunpolicyDstgMaxTasks) &&
         route_variable(stream, SPEC_RunpolicyMachineMode) &&
         route_variable(stream, SPEC_RunclassNames) &&
         route_variable(stream, SPEC_RunclassMaxCounts) &&
         route_variable(stream, SPEC_RunclassStartersInuse) &&
         route_variable(stream, SPEC_RunclassFlags);
}

Element* ZqRunpolicy::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_RunpolicyStart: return Element::allocate_string(start_expr);
    case SPEC_RunpolicyMaxTasks: return Element::allocate_int(max_tasks_per_machine);
    case SPEC_RunpolicyDstgMaxTasks: return Element::allocate_int(dstg_max_tasks_per_machine);
    case SPEC_RunpolicyMachineMode: return Element::allocate_string(machine_mode);
    case SPEC_RunclassNames: {
      SimpleVector<string> names;
      for (const ZqRunclass& rc : runclasses) names.insert(rc.name);
      return Element::allocate_array(KIND_String, names);
    }
    case SPEC_RunclassMaxCounts: return column(&ZqRunclass::max_count);
    case SPEC_RunclassStartersInuse: return column(&ZqRunclass::starters_inuse);
    case SPEC_RunclassFlags: return column(&ZqRunclass::flags);
    default: return Context::fetch(spec);
  }
}

// Returns 0 for a null value or a wrong kind, which leaves the setting as it was.
int ZqRunpolicy::do_insert(ZQ_Specification spec, Element* value) {
  switch (spec) {
    case SPEC_RunpolicyStart:
      if (value == nullptr || value->type() != KIND_String) return 0;
      value->to_string(start_expr);
      return 1;
    case SPEC_RunpolicyMachineMode:
      if (value == nullptr || value->type() != KIND_String) return 0;
      value->to_string(machine_mode);
      return 1;
    case SPEC_RunpolicyMaxTasks: return read_int(value, max_tasks_per_machine);
    case SPEC_RunpolicyDstgMaxTasks: return read_int(value, dstg_max_tasks_per_machine);
    case SPEC_RunclassNames: return read_column(value, names_);
    case SPEC_RunclassMaxCounts: return read_column(value, maxima_);
    case SPEC_RunclassStartersInuse: return read_column(value, inuse_);
    case SPEC_RunclassFlags: return read_column(value, flags_);
    default: return Context::do_insert(spec, value);
  }
}
