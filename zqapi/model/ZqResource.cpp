/*
 * Tracks how much of a named resource a machine has, which steps are charged for it, and what a
 * task asks for. Amounts are unsigned in memory and signed 64-bit on the stream, in either a
 * numbered form through encode and do_insert or a positional one through routeFastPath. In
 * ZqResource the usage_steps and usage_amounts lists run in parallel, and used_total and amount
 * must change together with them. consume and deleteUsage keep the four in step, and a decoded
 * record is checked before its usages count.
 */
#include "lib/model/ZqResource.h"

#include <climits>

#include "lib/model/Step.h"
#include "lib/stream/ZqStream.h"
#include "lib/util/String.h"
#include "zqapi/object/ContextFactory.h"

namespace {

// Amounts travel as signed 64-bit values; larger ones are clamped rather than wrapped.
int64_t wire_amount(uint64_t v) { return v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v); }

// Null, values that do not convert and negative numbers return 0 and leave the target as it was.
// The sign test must precede the cast, since -1 would turn into the largest unsigned amount.
int read_amount(Element* value, uint64_t& into) {
  long v = 0;
  if (value == nullptr || !value->to_int64(v) || v < 0) return 0;
  into = uint64_t(v);
  return 1;
}

int name_matches(Element* key, const string& name) {
  string text;
  return key != nullptr && key->type() == KIND_String &&
         stricmp(key->to_string(text).data(), name.data()) == 0;
}

}  // namespace

ZqResourceReq::ZqResourceReq(const char* n, uint64_t a, int state)
    : name(n), amount(a), req_state(0, 5), saved_state(0, 5) {
  reset_state(state);
}

// Makes both lists one entry per virtual space. With three spaces, mpl_id 1 and state 2, req_state
// becomes 2, 2, 2 and saved_state 0, 2, 0. The range test keeps an mpl_id beyond the present
// spaces from indexing outside the lists.
void ZqResourceReq::reset_state(int s) {
  const int n = virtual_spaces()->count;
  req_state.clear();
  saved_state.clear();
  for (int k = 0; k < n; ++k) req_state.insert(s);
  for (int k = 0; k < n; ++k) saved_state.insert(0);
  if (mpl_id >= 0 && mpl_id < n) saved_state[mpl_id] = req_state[mpl_id];
}

int ZqResourceReq::encode(ZqStream& stream) {
  return route_variable(stream, SPEC_ResourceReqName) &&
         route_variable(stream, SPEC_ResourceReqAmount) &&
         route_variable(stream, SPEC_ResourceReqMplId);
}

// The same route calls write or read depending on the stream, so their order is the format and
// both ends must agree on it. Amount and index go through locals and reach the members only after
// the range checks.
int ZqResourceReq::routeFastPath(ZqStream& stream) {
  int64_t wide = wire_amount(amount);
  int id = mpl_id;
  if (!stream.route(name) || !stream.route(wide) || !stream.route(id)) return 0;
  if (!stream.isDecoding()) return 1;
  if (wide < 0 || id < 0 || id >= req_state.size()) return 0;
  amount = uint64_t(wide);
  mpl_id = id;
  return 1;
}

Element* ZqResourceReq::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_ResourceReqName: return Element::allocate_string(name);
    case SPEC_ResourceReqAmount: return Element::allocate_int64(wire_amount(amount));
    case SPEC_ResourceReqMplId: return Element::allocate_int(mpl_id);
    default: return Context::fetch(spec);
  }
}

int ZqResourceReq::do_insert(ZQ_Specification spec, Element* value) {
  switch (spec) {
    case SPEC_ResourceReqName:
      if (value) value->to_string(name);
      return 1;
    case SPEC_ResourceReqAmount: return read_amount(value, amount);
    case SPEC_ResourceReqMplId: {
      // The index reaches into the per-space states: only a space that exists.
      int id = 0;
      // The bound is the length of req_state, which reset_state sets to the number of spaces: with
      // three spaces 0 to 2 are accepted and 3 is refused.
      if (value == nullptr || !value->to_int(id) || id < 0 || id >= req_state.size()) return 0;
      mpl_id = id;
      return 1;
    }
    default: return Context::do_insert(spec, value);
  }
}

const ContextFieldName* ZqResourceReq::fieldNames() const {
  static const ContextFieldName names[] = {{"Name", SPEC_ResourceReqName},
                                           {"Amount", SPEC_ResourceReqAmount},
                                           {"MplId", SPEC_ResourceReqMplId},
                                           {nullptr, SPEC_None}};
  return names;
}

int ZqResourceReq::matches(Element* key) { return name_matches(key, name); }

ZqResourceReq* ZqResourceReq::allocate(Element& key) {
  string text;
  return new ZqResourceReq(key.to_string(text).data(), 0);
}

// Sets the amount and does not add to it: asking for 4 and then 6 under one name leaves a single
// requirement of 6. Names differing only in case are the same requirement.
ZqResourceReq* ResourceReqList::add(const char* name, uint64_t amount) {
  if (ZqResourceReq* req = getResourceReq(name)) {
    req->amount = amount;
    return req;
  }
  auto* req = new ZqResourceReq(name, amount);
  cursor_t cursor = nullptr;
  insert_last(req, cursor);
  return req;
}

ZqResourceReq* ResourceReqList::getResourceReq(const char* name) {
  cursor_t cursor = nullptr;
  for (ZqResourceReq* req = list.next(cursor); req; req = list.next(cursor))
    if (stricmp(req->name.data(), name) == 0) return req;
  return nullptr;
}

ZqResource::ZqResource(const char* n, uint64_t init) : name(n), initial(init) {}

// The steps go out before the amounts because the reader checks the pairing when the amounts
// arrive. Used and available are not sent, as the reader works them out.
int ZqResource::encode(ZqStream& stream) {
  static const ZQ_Specification fields[] = {
      SPEC_ResourceName,       SPEC_ResourceKind,         SPEC_ResourceInitial,
      SPEC_ResourceFlags,      SPEC_ResourceUsageSteps,   SPEC_ResourceUsageAmounts};
  for (ZQ_Specification f : fields)
    if (!route_variable(stream, f)) return 0;
  return 1;
}

int ZqResource::routeFastPath(ZqStream& stream) {
  int64_t wide = wire_amount(initial);
  if (!stream.route(name) || !stream.route(kind) || !stream.route(wide) || !stream.route(flags) ||
      !stream.route(usage_steps) || !stream.route(usage_amounts))
    return 0;
  if (!stream.isDecoding()) return 1;
  if (wide < 0) return 0;
  initial = uint64_t(wide);
  // The used total follows from the usages, checked as the numbered form checks them.
  Element* amounts = Element::allocate_array(KIND_Int64, usage_amounts);
  const int ok = do_insert(SPEC_ResourceUsageAmounts, amounts);
  Element::free_elem(amounts);
  return ok;
}

Element* ZqResource::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_ResourceName: return Element::allocate_string(name);
    case SPEC_ResourceKind: return Element::allocate_int(kind);
    case SPEC_ResourceInitial: return Element::allocate_int64(wire_amount(initial));
    case SPEC_ResourceFlags: return Element::allocate_int(flags);
    case SPEC_ResourceUsageSteps: return Element::allocate_array(KIND_String, usage_steps);
    case SPEC_ResourceUsageAmounts: return Element::allocate_array(KIND_Int64, usage_amounts);
    case SPEC_ResourceUsed: return Element::allocate_int64(wire_amount(used_total));
    case SPEC_ResourceAvailable: return Element::allocate_int64(wire_amount(available()));
    default: return Context::fetch(spec);
  }
}

int ZqResource::do_insert(ZQ_Specification spec, Element* value) {
  switch (spec) {
    case SPEC_ResourceName:
      if (value) value->to_string(name);
      return 1;
    case SPEC_ResourceKind: return value && value->to_int(kind);
    case SPEC_ResourceInitial: return read_amount(value, initial);
    case SPEC_ResourceFlags: return value && value->to_int(flags);
    case SPEC_ResourceUsageSteps: return value && value->to_vector(usage_steps);
    case SPEC_ResourceUsageAmounts: {
      // The amounts come after the steps; the used total follows from them. Amounts that do
      // not pair with the steps, or are negative, leave nothing charged.
      int ok = value && value->to_vector(usage_amounts);
      used_total = 0;
      // The limit is tested against the room left, UINT64_MAX - used_total, because testing the
      // sum after adding would miss a wrap. Steps a and b with amounts 3 and 4 give a total of 7;
      // with the single amount 3 both lists are emptied and 0 is returned.
      for (int i = 0; ok && i < usage_amounts.size(); ++i)
        if (usage_amounts[i] < 0 || uint64_t(usage_amounts[i]) > UINT64_MAX - used_total)
          ok = 0;
        else
          used_total += uint64_t(usage_amounts[i]);
      if (!ok || usage_steps.size() != usage_amounts.size()) {
        usage_steps.clear();
        usage_amounts.clear();
        used_total = 0;
        ok = 0;
      }
      // Runs on failure too, with a total of 0, so amount never keeps a charge that the usage
      // lists no longer show.
      amount.setReal(used_total);
      return ok;
    }
    case SPEC_ResourceUsed:
    case SPEC_ResourceAvailable: return 1;  // derived from the usages
    default: return Context::do_insert(spec, value);
  }
}

const ContextFieldName* ZqResource::fieldNames() const {
  static const ContextFieldName names[] = {{"Name", SPEC_ResourceName},
                                           {"Kind", SPEC_ResourceKind},
                                           {"Initial", SPEC_ResourceInitial},
                                           {"Flags", SPEC_ResourceFlags},
                                           {"Used", SPEC_ResourceUsed},
                                           {"Available", SPEC_ResourceAvailable},
                                           {nullptr, SPEC_None}};
  return names;
}

int ZqResource::matches(Element* key) { return name_matches(key, name); }

ZqResource* ZqResource::allocate(Element& key) {
  string text;
  return new ZqResource(key.to_string(text).data(), 0);
}

// Charges a step, or returns 0 and changes nothing. With 6 available, a request for 7 is refused.
// A step charged 2 and then 3 has one entry of 5, so deleteUsage finds its whole charge in one
// place. The INT64_MAX test is there because usage_amounts holds signed values.
int ZqResource::consume(uint64_t v, const char* step) {
  if (v > available() || v > uint64_t(INT64_MAX)) return 0;
  const int at = usage_steps.locate(string(step), 0);
  if (at >= 0) {
    usage_amounts[at] += int64_t(v);
  } else {
    usage_steps.insert(string(step));
    usage_amounts.insert(int64_t(v));
  }
  used_total += v;
  amount.increaseReal(v);
  return 1;
}

// Gives back everything the step was charged, however many consume calls built it up; an unknown
// step is ignored. The amount is read before the removal, and the same index leaves both lists so
// that the remaining pairs still match.
void ZqResource::deleteUsage(const char* step) {
  const int at = usage_steps.locate(string(step), 0);
  if (at < 0) return;
  const uint64_t v = uint64_t(usage_amounts[at]);
  usage_steps.remove(at);
  usage_amounts.remove(at);
  used_total -= v;
  amount.decreaseReal(v);
}

uint64_t ZqResource::amountUsedByStep(const char* step) const {
  for (int i = 0; i < usage_steps.size(); ++i)
    if (strcmpx(usage_steps[i].data(), step) == 0) return uint64_t(usage_amounts[i]);
  return 0;
}

// Appends to the text, for example " mem(6,10)" for 6 available out of 10, and returns flag bits
// for the caller. Both bits are set when nothing is available and nothing is used.
int ZqResource::display(string& text) const {
  text += " ";
  text += name;
  text += "(";
  text += string(static_cast<unsigned long>(available()));
  text += ",";
  text += string(static_cast<unsigned long>(initial));
  text += ")";
  int bits = 0;
  if (available() == 0) bits |= DISPLAY_EXHAUSTED;
  if (used_total == 0) bits |= DISPLAY_UNUSED;
  return bits;
}

uint64_t ZqResource::amountUsedByStep(Step* step) const {
  return step ? amountUsedByStep(step->id().data()) : 0;
}

// Reads what the tasks ask for, not what was charged. The first task found with a requirement of
// this name decides the answer: tasks asking for 2 and then 5 give 2, not 7. Zero means a null
// step, no such requirement, or one of zero.
uint64_t ZqResource::amountUsedByTask(Step* step) const {
  if (step == nullptr) return 0;
  UiLink<Node>* link = nullptr;
  for (Node* node = step->getFirstNode(link); node; node = step->getNextNode(link)) {
    ContextList<Task>::cursor_t cursor = nullptr;
    for (Task* task = node->tasks.list.next(cursor); task; task = node->tasks.list.next(cursor))
      if (ZqResourceReq* req = task->resourceReqs.getResourceReq(name.data())) return req->amount;
  }
  return 0;
}
