#pragma once
// Small record classes and wire helpers for the object model's tests.
//
// Item: a record with a name (its key), an integer and an optional list of child items, in
// both wire forms. LocatedItem adds the static locate of an element class (items the "process
// already knows"), AllocatedItem the static allocate. Tag is an attribute record.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "lib/object/AttributedList.h"
#include "lib/object/Context.h"
#include "lib/object/ContextList.h"
#include "lib/thread/Thread.h"
#include "zqapi/object/ContextFactory.h"
#include "zqapi/object/PeerVersion.h"

namespace objtest {

constexpr ZQ_Type kItemKind = static_cast<ZQ_Type>(901);
constexpr ZQ_Type kLocatedKind = static_cast<ZQ_Type>(902);
constexpr ZQ_Type kAllocatedKind = static_cast<ZQ_Type>(903);
constexpr ZQ_Type kTagKind = static_cast<ZQ_Type>(904);
constexpr ZQ_Specification kName = static_cast<ZQ_Specification>(990001);
constexpr ZQ_Specification kValue = static_cast<ZQ_Specification>(990002);
constexpr ZQ_Specification kChildren = static_cast<ZQ_Specification>(990003);
constexpr ZQ_Specification kTagValue = static_cast<ZQ_Specification>(990010);

class Item : public Context {
 public:
  explicit Item(const char* n = "", int v = 0, ZQ_Type kind = kItemKind)
      : name(n), value(v), kind_(kind) {
    ++alive;
  }
  ~Item() override {
    delete children;
    --alive;
  }
  ZQ_Type sub_type() const override { return kind_; }
  const char* type_name() const override { return "Item"; }

  int encode(ZqStream& s) override {
    if (!route_variable(s, kName) || !route_variable(s, kValue)) return 0;
    if (children == nullptr) return 1;
    int number = kChildren;
    return s.route(number) && children->route(s);
  }
  int decode(ZQ_Specification spec, ZqStream& s) override {
    if (spec != kChildren) return Context::decode(spec, s);
    if (children == nullptr) children = new ContextList<Item>;
    Element* list = children;
    return Element::route_decode(s, list);
  }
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
    return Context::do_insert(spec, v);
  }
  // Name, value, a word telling whether children follow, then their list's fast path.
  int routeFastPath(ZqStream& s) override {
    int has = children != nullptr;
    if (!s.route(name) || !s.route(value) || !s.route(has)) return 0;
    if (!has) return 1;
    if (children == nullptr) children = new ContextList<Item>;
    return children->routeFastPath(s);
  }
  const ContextFieldName* fieldNames() const override {
    static const ContextFieldName names[] = {
        {"Name", kName}, {"Value", kValue}, {nullptr, SPEC_None}};
    return names;
  }

  Element* key() { return Element::allocate_string(name); }
  int matches(Element* key) {
    ++matchCalls;
    string text;
    return key && key->type() == KIND_String &&
           strcmpx(key->to_string(text).data(), name.data()) == 0;
  }
  int enableRoute() { return routed; }

  string name;
  int value;
  int routed = 1;
  ContextList<Item>* children = nullptr;
  static int alive;
  static long matchCalls;  // of every Item's matches()

 private:
  ZQ_Type kind_;
};

// Items the process already knows, found by name with a reference for the caller.
class LocatedItem : public Item {
 public:
  explicit LocatedItem(const char* n = "", int v = 0) : Item(n, v, kLocatedKind) {}
  static LocatedItem* locate(Element& key) {
    ++lookups;
    for (LocatedItem* known : registry)
      if (known->matches(&key)) {
        known->get_ref("test locate");
        return known;
      }
    return nullptr;
  }
  static std::vector<LocatedItem*> registry;
  static int lookups;
};

// An element class that makes a record for any key it is asked about, unless told not to.
class AllocatedItem : public Item {
 public:
  explicit AllocatedItem(const char* n = "", int v = 0) : Item(n, v, kAllocatedKind) {}
  static AllocatedItem* allocate(Element& key) {
    if (refuse) return nullptr;
    string text;
    key.to_string(text);
    auto* made = new AllocatedItem(text.data(), -1);
    made->allocated = true;
    return made;
  }
  bool allocated = false;
  static bool refuse;
};

class Tag : public Context {
 public:
  explicit Tag(int v = 0) : value(v) { ++alive; }
  ~Tag() override { --alive; }
  ZQ_Type sub_type() const override { return kTagKind; }
  const char* type_name() const override { return "Tag"; }
  int encode(ZqStream& s) override { return route_variable(s, kTagValue); }
  using Context::fetch;
  Element* fetch(ZQ_Specification spec) override {
    return spec == kTagValue ? Element::allocate_int(value) : Context::fetch(spec);
  }
  int do_insert(ZQ_Specification spec, Element* v) override {
    if (spec == kTagValue && v) return v->to_int(value);
    return Context::do_insert(spec, v);
  }
  int routeFastPath(ZqStream& s) override { return s.route(value); }
  int value;
  static int alive;
};

// Registers the test kinds with the factory (once) and clears the lookup state.
void registerTestRecords();

// XDR words.
std::vector<uint32_t> str(const char* text);  // length, then the bytes padded to 4
inline uint32_t w(int v) { return static_cast<uint32_t>(v); }
std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts);

// A writer into memory whose record body can be read back as words, and readers.
class Wire {
 public:
  Wire();
  ZqStream& out() { return out_; }
  // Ends the record and answers its body words (fragment headers left out).
  std::vector<uint32_t> words();
  // A decoding stream over what was written, positioned at the record.
  std::unique_ptr<ZqStream> reader();

 private:
  MemoryConnection* memory_;
  ZqStream out_;
  std::vector<char> bytes_;
};

// A decoding stream over one record with these body words (a truncated record when cut is
// set: its last cut bytes are missing).
std::unique_ptr<ZqStream> readerOf(const std::vector<uint32_t>& body, size_t cut = 0);

// Makes the calling thread run a transaction whose peer has the given protocol version (-1:
// a peer of unknown version) for the fixture's lifetime; without one the thread runs none.
class PeerScope {
 public:
  explicit PeerScope(int version);
  ~PeerScope();

 private:
  PeerVersionReader previous_;
};

}  // namespace objtest
