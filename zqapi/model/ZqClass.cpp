/*
 * Fills a job class from its configuration stanza and hands its fields over one at a time under
 * their specification numbers. The tables in the unnamed namespace tie each specification to a
 * member, and encode, fetch and do_insert walk the same tables, so a new text, number or list row
 * reaches all three. init reads the stanza key by key and borrows only the list, limit and
 * resource key tables. Several vectors are paired by position: limits holds hard and soft values
 * side by side, resource_names matches resource_values, and user_limits holds four numbers for
 * each entry of user_names.
 */
#include "lib/model/ZqClass.h"

#include <strings.h>

#include <string>

#include "zqapi/config/ZqStanza.h"
#include "zqapi/model/JobCommandFile.h"

namespace {

// Ties a stanza key to the unit in which its number is read; init uses the row's position as the
// limit's index.
struct LimitKey {
  const char* key;
  ZqLimitUnit unit;
};
// In the order of ZqClass::Limit.
const LimitKey kLimitKeys[ZqClass::LIMIT_COUNT] = {
    {"ckpt_time_limit", ZqLimitUnit::Seconds}, {"wall_clock_limit", ZqLimitUnit::Seconds},
    {"default_wall_clock_limit", ZqLimitUnit::Seconds}, {"job_cpu_limit", ZqLimitUnit::Seconds},
    {"cpu_limit", ZqLimitUnit::Seconds},       {"data_limit", ZqLimitUnit::Bytes},
    {"core_limit", ZqLimitUnit::Bytes},        {"file_limit", ZqLimitUnit::Bytes},
    {"stack_limit", ZqLimitUnit::Bytes},       {"rss_limit", ZqLimitUnit::Bytes},
    {"as_limit", ZqLimitUnit::Bytes},          {"nproc_limit", ZqLimitUnit::Count},
    {"memlock_limit", ZqLimitUnit::Bytes},     {"locks_limit", ZqLimitUnit::Count},
    {"nofile_limit", ZqLimitUnit::Count},
};

// In the order of ZqClass::ResourceList.
const char* const kResourceKeys[ZqClass::LISTS] = {"default_resources", "default_node_resources",
                                                   "max_resources", "max_node_resources"};

// Compares without regard to case. A resource matched here gets the megabyte conversion in
// resourceItem; every other name is treated as a plain count.
bool isMemory(const std::string& name) {
  return strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
         strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
         strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0;
}

// "hard[,soft]"; the soft value defaults to the hard one.
bool limitPair(const std::string& text, ZqLimitUnit unit, int64_t& hard, int64_t& soft) {
  // Without a comma find gives npos, and substr(0, npos) is then the whole text, so one call
  // serves both forms.
  const size_t comma = text.find(',');
  if (!zq_limit_value(text.substr(0, comma).c_str(), unit, hard)) return false;
  // Set before the soft part is read, so "10" gives 10 and 10, while "10,5" overwrites the soft
  // value with 5.
  soft = hard;
  return comma == std::string::npos || zq_limit_value(text.substr(comma + 1).c_str(), unit, soft);
}

// One "name(value)" item. Memory amounts are kept in megabytes, the unit consumable memory
// is counted in: a number without a unit is megabytes, a size is rounded up to them.
bool resourceItem(const std::string& item, string& name, int64_t& value) {
  const size_t open = item.find('(');
  // An empty item has no '(' and is refused before back() is reached, which needs a non-empty
  // string. Position 0 would mean an empty name.
  if (open == 0 || open == std::string::npos || item.back() != ')') return false;
  const std::string n = item.substr(0, open);
  // The 2 takes off both brackets: in "ConsumableCpus(4)" the size is 17 and open is 14, which
  // leaves one character, "4". The last character is known to be ')', so it lies after open and
  // the length cannot go below zero.
  const std::string v = item.substr(open + 1, item.size() - open - 2);
  const bool memory = isMemory(n);
  // Digits alone, with no sign, blank or unit, count as a number without a unit.
  const bool bare = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
  // A bare memory number is read as a count so that it stays in megabytes; only memory with a unit
  // is read as bytes and scaled below.
  if (!zq_limit_value(v.c_str(), memory && !bare ? ZqLimitUnit::Bytes : ZqLimitUnit::Count,
                      value) ||
      value < 0)
    return false;
  // 1500000 bytes divide to 1 with a remainder and become 2, while 2097152 bytes stay exactly 2.
  // Testing the remainder, rather than adding to the value first, cannot overflow near the top of
  // the range.
  if (memory && !bare) value = value / (1 << 20) + (value % (1 << 20) ? 1 : 0);
  // Assigned only after every check, so a refused item leaves the caller's name as it was.
  name = n.c_str();
  return true;
}

// Appends the key to a blank-separated list. A null list means the caller does not want the names.
void addBad(string* bad, const char* key) {
  if (bad == nullptr) return;
  if (bad->length()) *bad += " ";
  *bad += key;
}

// Links a specification to a string member through a pointer to member, so that one loop can serve
// all text fields.
struct TextField {
  ZQ_Specification spec;
  string ZqClass::*member;
};
// encode sends the rows in this order, so moving a row changes the order on the stream.
const TextField kTexts[] = {{SPEC_ClassName, &ZqClass::name},
                            {SPEC_ClassComment, &ZqClass::comment},
                            {SPEC_ClassCkptDir, &ZqClass::ckpt_dir},
                            {SPEC_ClassPreemptClass, &ZqClass::preempt_class},
                            {SPEC_ClassStartClass, &ZqClass::start_class}};
struct IntField {
  ZQ_Specification spec;
  int ZqClass::*member;
};
// allow_scale_across and stripe_min_networks are read from the stanza as booleans but travel as
// integers like the rest.
const IntField kInts[] = {{SPEC_ClassPriority, &ZqClass::priority},
                          {SPEC_ClassMaxjobs, &ZqClass::maxjobs},
                          {SPEC_ClassNice, &ZqClass::nice},
                          {SPEC_ClassMaxTotalTasks, &ZqClass::max_total_tasks},
                          {SPEC_ClassMaxProtocolInstances, &ZqClass::max_protocol_instances},
                          {SPEC_ClassMaxNode, &ZqClass::max_node},
                          {SPEC_ClassAllowScaleAcross, &ZqClass::allow_scale_across},
                          {SPEC_ClassStripeMinNetworks, &ZqClass::stripe_min_networks}};
// Has the stanza key as well, because init fills these lists in a loop, unlike the texts and
// numbers.
struct ListField {
  ZQ_Specification spec;
  Vector<string> ZqClass::*member;
  const char* key;
};
const ListField kLists[] = {{SPEC_ClassExcludeUsers, &ZqClass::exclude_users, "exclude_users"},
                            {SPEC_ClassIncludeUsers, &ZqClass::include_users, "include_users"},
                            {SPEC_ClassExcludeGroups, &ZqClass::exclude_groups, "exclude_groups"},
                            {SPEC_ClassIncludeGroups, &ZqClass::include_groups, "include_groups"},
                            {SPEC_ClassAdmin, &ZqClass::admin, "admin"},
                            {SPEC_ClassExcludeGx, &ZqClass::exclude_gx, "exclude_gx"},
                            {SPEC_ClassIncludeGx, &ZqClass::include_gx, "include_gx"}};
// The first index is the ResourceList position shared with kResourceKeys; in the second, 0 is the
// names and 1 the values.
const ZQ_Specification kResourceSpecs[ZqClass::LISTS][2] = {
    {SPEC_ClassResourceNames, SPEC_ClassResourceValues},
    {SPEC_ClassNodeResourceNames, SPEC_ClassNodeResourceValues},
    {SPEC_ClassMaxResourceNames, SPEC_ClassMaxResourceValues},
    {SPEC_ClassMaxNodeResourceNames, SPEC_ClassMaxNodeResourceValues}};

}  // namespace

// Creates two slots for each limit, both -1 for not set. init assigns by index, so the slots have
// to exist beforehand.
ZqClass::ZqClass() {
  for (int i = 0; i < 2 * LIMIT_COUNT; ++i) limits.insert(-1);
}

// With a null stanza only the name is set and the other members keep their values. Keys with an
// unreadable limit or resource item are added to bad, and reading goes on with the next one.
void ZqClass::init(const char* class_name, const ZqStanza* s, string* bad) {
  name = class_name ? class_name : "";
  if (s == nullptr) return;
  comment = s->get_text("class_comment");
  ckpt_dir = s->get_text("ckpt_dir");
  preempt_class = s->get_text("preempt_class");
  start_class = s->get_text("start_class");
  priority = s->get_int("priority", 0);
  // An absent key gives -1, which stays distinct from a configured 0.
  maxjobs = s->get_int("maxjobs", -1);
  nice = s->get_int("nice", 0);
  max_total_tasks = s->get_int("max_total_tasks", -1);
  max_protocol_instances = s->get_int("max_protocol_instances", -1);
  max_node = s->get_int("max_node", -1);
  allow_scale_across = s->get_bool("allow_scale_across_jobs", 0);
  stripe_min_networks = s->get_bool("striping_with_minimum_networks", 0);
  SimpleVector<string> words;
  for (const ListField& f : kLists) {
    (this->*f.member).clear();
    s->get_list(f.key, words);
    for (int i = 0; i < words.size(); ++i) (this->*f.member).insert(words[i]);
  }
  for (int l = 0; l < LIMIT_COUNT; ++l) {
    const string text = s->get_text(kLimitKeys[l].key);
    // An absent or empty key keeps the pair already in limits.
    if (text.length() == 0) continue;
    // Parsed into locals first, so that text with a good hard part and a bad soft part changes
    // neither slot.
    int64_t h = -1, so = -1;
    if (!limitPair(text.data(), kLimitKeys[l].unit, h, so)) {
      addBad(bad, kLimitKeys[l].key);
      continue;
    }
    // Hard values sit at even positions and soft ones right after: wall_clock_limit has index 1
    // and so owns slots 2 and 3.
    limits[2 * l] = h;
    limits[2 * l + 1] = so;
  }
  for (int r = 0; r < LISTS; ++r) {
    s->get_list(kResourceKeys[r], words);
    for (int i = 0; i < words.size(); ++i) {
      string n;
      int64_t v = 0;
      // Only the bad item is dropped. The key is added once for each such item, so it can appear
      // in bad more than once.
      if (!resourceItem(words[i].data(), n, v)) {
        addBad(bad, kResourceKeys[r]);
        continue;
      }
      // Name and value go in together, since a value is found only by the position of its name.
      resource_names[r].insert(n);
      resource_values[r].insert(v);
    }
  }
  for (int i = 0; i < s->substanza_count(); ++i) {
    const ZqStanza* u = s->substanza_at(i);
    // The built-in "default" user of the default class sets no limit of its own.
    if (u->kind() != ZQ_STANZA_USER || u->where() == "built-in") continue;
    // Adds one name and four numbers, in the order below, so user i owns entries 4*i to 4*i+3. For
    // the second user maxjobs is entry 6. An unset value still has to be inserted as -1 to keep
    // the step of four.
    user_names.insert(u->name());
    user_limits.insert(u->get_int("maxidle", -1));
    user_limits.insert(u->get_int("maxqueued", -1));
    user_limits.insert(u->get_int("maxjobs", -1));
    user_limits.insert(u->get_int("max_total_tasks", -1));
  }
}

// Stops at the first field that fails and returns 0; the fields before it have been routed by
// then.
int ZqClass::encode(ZqStream& stream) {
  for (const TextField& f : kTexts)
    if (!route_variable(stream, f.spec)) return 0;
  for (const IntField& f : kInts)
    if (!route_variable(stream, f.spec)) return 0;
  for (const ListField& f : kLists)
    if (!route_variable(stream, f.spec)) return 0;
  if (!route_variable(stream, SPEC_ClassLimits)) return 0;
  // Each row sends its names before its values.
  for (const auto& pair : kResourceSpecs)
    if (!route_variable(stream, pair[0]) || !route_variable(stream, pair[1])) return 0;
  return route_variable(stream, SPEC_ClassUserNames) && route_variable(stream, SPEC_ClassUserLimits);
}

// Searches the tables first and then the single fields; a specification found in neither goes to
// the base class.
Element* ZqClass::fetch(ZQ_Specification spec) {
  for (const TextField& f : kTexts)
    if (f.spec == spec) return Element::allocate_string(this->*f.member);
  for (const IntField& f : kInts)
    if (f.spec == spec) return Element::allocate_int(this->*f.member);
  for (const ListField& f : kLists)
    if (f.spec == spec) return Element::allocate_array(KIND_String, this->*f.member);
  for (int r = 0; r < LISTS; ++r) {
    if (kResourceSpecs[r][0] == spec) return Element::allocate_array(KIND_String, resource_names[r]);
    if (kResourceSpecs[r][1] == spec) return Element::allocate_array(KIND_Int64, resource_values[r]);
  }
  switch (spec) {
    case SPEC_ClassLimits: return Element::allocate_array(KIND_Int64, limits);
    case SPEC_ClassUserNames: return Element::allocate_array(KIND_String, user_names);
    // These are plain integers, unlike the limits and resource values, which are 64 bits wide.
    case SPEC_ClassUserLimits: return Element::allocate_array(KIND_Integer, user_limits);
    default: return Context::fetch(spec);
  }
}

// A null value is accepted for a text, which then keeps its content, but gives 0 for the numbers
// and lists.
int ZqClass::do_insert(ZQ_Specification spec, Element* value) {
  for (const TextField& f : kTexts)
    if (f.spec == spec) {
      if (value) value->to_string(this->*f.member);
      return 1;
    }
  for (const IntField& f : kInts)
    if (f.spec == spec) return value && value->to_int(this->*f.member);
  for (const ListField& f : kLists)
    if (f.spec == spec) return value && value->to_vector(this->*f.member);
  for (int r = 0; r < LISTS; ++r) {
    if (kResourceSpecs[r][0] == spec) return value && value->to_vector(resource_names[r]);
    if (kResourceSpecs[r][1] == spec) return value && value->to_vector(resource_values[r]);
  }
  switch (spec) {
    case SPEC_ClassLimits:
      // A peer's list of another length would be read past: keep the defaults instead.
      {
        // Decoded into a separate vector so that limits is replaced only once the length is known
        // to be right.
        Vector<int64_t> got(0, 8);
        if (value == nullptr || !value->to_vector(got)) return 0;
        // Returning 1 treats another length as handled, so the caller sees no failure; 0 is kept
        // for a missing or unconvertible value.
        if (got.size() != 2 * LIMIT_COUNT) return 1;
        limits = got;
        return 1;
      }
    case SPEC_ClassUserNames: return value && value->to_vector(user_names);
    case SPEC_ClassUserLimits: return value && value->to_vector(user_limits);
    default: return Context::do_insert(spec, value);
  }
}

const ContextFieldName* ZqClass::fieldNames() const {
  // Static, so the returned pointer stays valid after the call. The null name marks the end, as no
  // count is returned.
  static const ContextFieldName names[] = {{"Name", SPEC_ClassName},
                                           {"Comment", SPEC_ClassComment},
                                           {"CkptDir", SPEC_ClassCkptDir},
                                           {"Priority", SPEC_ClassPriority},
                                           {"Maxjobs", SPEC_ClassMaxjobs},
                                           {nullptr, SPEC_None}};
  return names;
}
