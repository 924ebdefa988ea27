// Feeds arbitrary bytes to the record decoders: a record, a generic element, record lists and
// attributed lists in both wire forms, and an array of element pointers, read from a ZqStream
// over memory. The first byte chooses the decoder, whether the rest is one record body (the
// record marking added here) or raw record-marked bytes, the peer's protocol version and the
// receiver's ownership flag. Beyond crashes, leaks and undefined behaviour it checks that what
// a decode produced encodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/object/AttributedList.h"
#include "lib/object/ContextList.h"
#include "lib/thread/Thread.h"
#include "zqapi/log/Printer.h"
#include "zqapi/object/ContextFactory.h"
#include "zqapi/object/PeerVersion.h"

namespace {

constexpr ZQ_Type kItemKind = static_cast<ZQ_Type>(901);
constexpr ZQ_Type kTagKind = static_cast<ZQ_Type>(904);
constexpr ZQ_Specification kName = static_cast<ZQ_Specification>(990001);
constexpr ZQ_Specification kValue = static_cast<ZQ_Specification>(990002);
constexpr ZQ_Specification kChildren = static_cast<ZQ_Specification>(990003);
constexpr ZQ_Specification kMachines = static_cast<ZQ_Specification>(990004);
constexpr ZQ_Specification kHeld = static_cast<ZQ_Specification>(990005);

class Tag;

// A record with a key, a value, a held record and two nested lists, with the lookups of an
// element class (two records the "process" knows; any other key is made).
class Item : public Context {
 public:
  ~Item() override {
    delete children;
    delete machines;
    if (held) held->rel_ref("fuzz");
  }
  ZQ_Type sub_type() const override { return kItemKind; }
  int encode(ZqStream& s) override;
  int decode(ZQ_Specification spec, ZqStream& s) override;
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override {
    if (spec == kName) return Element::allocate_string(name);
    if (spec == kValue) return Element::allocate_int(value);
    return Context::fetch(spec);
  }
  int do_insert(ZQ_Specification spec, Element* v) override {
    if (spec == kName && v) {
      v->to_string(name);
      return 1;
    }
    if (spec == kValue && v) return v->to_int(value);
    if (spec == kHeld) {
      auto* record = dynamic_cast<Context*>(v);
      if (record == nullptr) return 0;
      record->get_ref("fuzz");
      if (held) held->rel_ref("fuzz");
      held = record;
      return 1;
    }
    return Context::do_insert(spec, v);
  }
  int routeFastPath(ZqStream& s) override;
  Element* key() { return Element::allocate_string(name); }
  int matches(Element* k) {
    string text;
    return k && k->type() == KIND_String && strcmpx(k->to_string(text).data(), name.data()) == 0;
  }
  int enableRoute() { return 1; }

  static Item* locate(Element& key);
  static Item* allocate(Element& key) {
    auto* made = new Item;
    key.to_string(made->name);
    return made;
  }

  string name;
  int value = 0;
  Context* held = nullptr;
  ContextList<Item>* children = nullptr;
  AttributedList<Item, Tag>* machines = nullptr;
};

class Tag : public Context {
 public:
  ZQ_Type sub_type() const override { return kTagKind; }
  int encode(ZqStream& s) override { return route_variable(s, kValue); }
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override {
    return spec == kValue ? Element::allocate_int(value) : Context::fetch(spec);
  }
  int do_insert(ZQ_Specification spec, Element* v) override {
    if (spec == kValue && v) return v->to_int(value);
    return Context::do_insert(spec, v);
  }
  int routeFastPath(ZqStream& s) override { return s.route(value); }
  int value = 0;
};

int Item::encode(ZqStream& s) {
  if (!route_variable(s, kName) || !route_variable(s, kValue)) return 0;
  int number = kChildren;
  if (children && (!s.route(number) || !children->route(s))) return 0;
  number = kMachines;
  if (machines && (!s.route(number) || !machines->route(s))) return 0;
  number = kHeld;
  Element* h = held;
  if (held && (!s.route(number) || !Element::route_element(s, h))) return 0;
  return 1;
}

int Item::decode(ZQ_Specification spec, ZqStream& s) {
  Element* target = nullptr;
  if (spec == kChildren) {
    if (!children) children = new ContextList<Item>;
    target = children;
  } else if (spec == kMachines) {
    if (!machines) machines = new AttributedList<Item, Tag>;
    target = machines;
  } else {
    return Context::decode(spec, s);
  }
  return Element::route_decode(s, target);
}

int Item::routeFastPath(ZqStream& s) {
  int has = (children ? 1 : 0) | (machines ? 2 : 0);
  if (!s.route(name) || !s.route(value) || !s.route(has)) return 0;
  if (s.isDecoding()) {
    if ((has & 1) && !children) children = new ContextList<Item>;
    if ((has & 2) && !machines) machines = new AttributedList<Item, Tag>;
  }
  if ((has & 1) && !children->routeFastPath(s)) return 0;
  if ((has & 2) && !machines->routeFastPath(s)) return 0;
  return 1;
}

Item* g_known[2];

Item* Item::locate(Element& key) {
  for (Item* known : g_known)
    if (known->matches(&key)) {
      known->get_ref("fuzz locate");
      return known;
    }
  return nullptr;
}

int g_version = -1;
char g_transaction;
int readVersion(TransAction*) { return g_version; }

// Encodes what a decode produced; a failure here would be the encoder's fault.
template <class T>
void reencode(T& record, bool fast) {
  ZqStream out(new MemoryConnection);
  out.encode();
  int ok = fast ? record.routeFastPath(out) : record.route(out);
  if (!ok) abort();
}

// A receiving list with one record of its own and, unless it owns its elements (and so may
// delete them), one the process knows.
void fill(ContextList<Item>& list) {
  ContextList<Item>::cursor_t c = nullptr;
  auto* a = new Item;
  a->name = "a";
  list.insert_last(a, c);
  if (!list.ownsElements) list.insert_last(g_known[0], c);
}

void fill(AttributedList<Item, Tag>& list) {
  auto* a = new Item;
  a->name = "a";
  list.associations.insert_last(new AttributedList<Item, Tag>::AttributedAssociation(a));
  list.associations.insert_last(new AttributedList<Item, Tag>::AttributedAssociation(g_known[1]));
}

// The known records end every input as they were made, so that an input's outcome does not
// depend on those before it (their names too); what an input hung on them is freed.
void resetKnown() {
  const char* names[2] = {"k0", "k1"};
  for (int i = 0; i < 2; ++i) {
    Item* known = g_known[i];
    known->name = names[i];
    delete known->children;
    delete known->machines;
    if (known->held) known->held->rel_ref("fuzz");
    known->children = nullptr;
    known->machines = nullptr;
    known->held = nullptr;
    known->value = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Printer::setDefPrinter(nullptr);  // the decoders' log lines would only slow the run
  context_factory().add_context_allocator(kItemKind, []() -> Context* { return new Item; });
  context_factory().add_context_allocator(kTagKind, []() -> Context* { return new Tag; });
  const char* names[2] = {"k0", "k1"};
  for (int i = 0; i < 2; ++i) {
    g_known[i] = new Item;
    g_known[i]->name = names[i];
    g_known[i]->get_ref("fuzz registry");
  }
  set_peer_version_reader(readVersion);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const bool raw = control & 1;
  const int target = (control >> 1) & 7;
  const int peer = (control >> 4) & 3;  // 0 none, 1 unknown, 2 version 99, 3 version 100
  const bool owns = control & 0x40;

  std::vector<char> bytes;
  if (!raw) {
    uint32_t header = 0x80000000u | static_cast<uint32_t>(size - 1);
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<char>(header >> shift));
  }
  bytes.insert(bytes.end(), data + 1, data + size);
  ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  in.decode();
  in.skiprecord();

  g_version = peer == 1 ? -1 : peer == 2 ? 99 : 100;
  Thread::self()->set_transaction(peer ? reinterpret_cast<TransAction*>(&g_transaction) : nullptr);

  switch (target) {
    case 0: {
      Item record;
      if (record.route(in)) reencode(record, false);
      break;
    }
    case 1: {
      Element* element = nullptr;
      if (Element::route_decode(in, element) && element) {
        ZqStream out(new MemoryConnection);
        out.encode();
        if (!Element::route_element(out, element)) abort();
      }
      Element::free_elem(element);
      break;
    }
    case 2:
    case 3: {
      ContextList<Item> list;
      list.ownsElements = owns;
      fill(list);
      const bool fast = target == 3;
      if (fast ? list.routeFastPath(in) : list.route(in)) reencode(list, fast);
      break;
    }
    case 4:
    case 5: {
      AttributedList<Item, Tag> list;
      list.locateObjects = owns;
      fill(list);
      const bool fast = target == 5;
      if (fast ? list.routeFastPath(in) : list.route(in)) reencode(list, fast);
      break;
    }
    default: {
      Vector<Element*> elements;
      in.route(elements);
      for (int i = 0; i < elements.size(); ++i) Element::free_elem(elements[i]);
      break;
    }
  }
  Thread::self()->set_transaction(nullptr);
  resetKnown();
  return 0;
}
