/*
 * Asks the central manager for its classes and turns one answer, four arrays in step followed by
 * optional records, into a list of ZqClass objects. firstClass drops the previous list, checks the
 * arrays against each other, builds the new list and returns its first entry; nextClass moves on
 * through the shared cursor next_. The query holds one reference on each listed class until
 * release, so a caller's pointer can count on that reference only until the next firstClass or the
 * destructor.
 */
#include "lib/query/ZqQueryClasses.h"

#include "lib/model/ZqClass.h"
#include "lib/object/Element.h"
#include "zqapi/log/Debug.h"

ZqQueryClasses::ZqQueryClasses() : ZqQuery(OBJECT_KIND, TRANSACTION, 1 << QUERY_CM) {}

ZqQueryClasses::~ZqQueryClasses() { release(); }

void ZqQueryClasses::release() {
  for (ZqClass* c : classes_) c->rel_ref("ZqQueryClasses");
  classes_.clear();
  next_ = 0;
}

bool ZqQueryClasses::accepts(Element* e) {
  return e->type() == KIND_Array || e->sub_type() == KIND_ZqClass;
}

ZqClass* ZqQueryClasses::firstClass(const char* host, int* count, int* rc) {
  static const char* const fn = "ZqClass* ZqQueryClasses::firstClass(const char*, int*, int*)";
  release();
  int got = 0, result = 0;
  Element* e = getObjs(QUERY_CM, host, &got, &result);
  // The four lists first, then the records; a negotiator that sends no records still names
  // its classes.
  SimpleVector<string> names;
  SimpleVector<int> lists[3];
  std::vector<ZqClass*> records;
  int index = 0;
  bool broken = false;
  for (; e; e = nextObj(), ++index) {
    if (index == 0) broken |= e->type() != KIND_Array || !e->to_vector(names);
    else if (index < 4) broken |= e->type() != KIND_Array || !e->to_vector(lists[index - 1]);
    else if (auto* c = dynamic_cast<ZqClass*>(e)) records.push_back(c);
    else broken = true;
  }
  if (result >= 0 && index > 0) {
    broken |= index < 4 || names.size() > MAX_CLASSES;
    // Entry i is read across all the arrays, so a shorter one would be indexed past its end.
    for (const SimpleVector<int>& l : lists) broken |= l.size() != names.size();
  }
  if (broken) {
    dprintfx(D_ALWAYS, "The class query's answer does not hold its four lists in step.\n");
    freeObjs();
    result = QUERY_NO_DATA;
  } else if (result >= 0) {
    for (int i = 0; i < names.size(); ++i) {
      ZqClass* c = nullptr;
      // A record belongs to its name; one that does not match is not shown for it.
      if (static_cast<size_t>(i) < records.size() && records[i]->name == names[i]) {
        c = records[i];
      } else {
        c = new ZqClass;
        c->name = names[i];
      }
      c->get_ref(fn);
      // The arrays arrive as names, maximum, free, constraints, so the free slots come from
      // lists[1], not lists[0].
      c->free_slots = lists[1][i];
      c->maximum_slots = lists[0][i];
      c->constraints = lists[2][i];
      classes_.push_back(c);
    }
    if (classes_.empty() && result == QUERY_OK) result = QUERY_NOTHING_FOUND;
  }
  if (count) *count = static_cast<int>(classes_.size());
  if (rc) *rc = result;
  return nextClass();
}

ZqClass* ZqQueryClasses::nextClass() { return next_ < classes_.size() ? classes_[next_++] : nullptr; }
