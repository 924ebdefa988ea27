#pragma once
// A record that pairs each object of a list with an attribute record belonging to the list
// (a step's machines with their Status, a step's clusters with their cluster attribute). It
// travels as one field group of its owner, in the field form or the positional fast path
// (docs/wire-format.md), and decoding merges the received items by the stream's mergeMode:
// 0 replace, 1 update by key or add, 2 update only.
//
// locateObjects (field 2003): an object the list does not hold is taken from the objects the
// process already knows (Object::locate) instead of being made (Object::allocate).
//
// Object supplies key(), matches(Element*), enableRoute(), route, routeFastPath, sub_type,
// get_ref, rel_ref and a default constructor; optionally the static lookups
// Object* locate(Element&) (with a reference for the caller) and Object* allocate(Element&).
// Attribute supplies a default constructor, route, routeFastPath, get_ref and rel_ref.
#include "lib/object/ListSupport.h"
#include "lib/util/UiList.h"

#define ENDOFATTRIBUTEDLIST ".end of attributed list."

template <class Object, class Attribute>
class AttributedList : public Context {
 public:
  // One object with its attribute; it holds a reference on both.
  class AttributedAssociation {
   public:
    // With a new default attribute.
    explicit AttributedAssociation(Object* o) : AttributedAssociation(o, nullptr) {}
    // With an existing attribute (a new default one for null, so every association has one).
    AttributedAssociation(Object* o, Attribute* a) : object(o), attribute(a ? a : new Attribute) {
      static const std::string label = signature_text(
          "AttributedList<Object, "
          "Attribute>::AttributedAssociation::AttributedAssociation(Object*, "
          "Attribute*)",
          bindings());
      attribute->get_ref(label.c_str());
      object->get_ref(label.c_str());
    }
    ~AttributedAssociation() {
      static const std::string label = signature_text(
          "AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation()",
          bindings());
      attribute->rel_ref(label.c_str());
      object->rel_ref(label.c_str());
    }
    AttributedAssociation(const AttributedAssociation&) = delete;
    AttributedAssociation& operator=(const AttributedAssociation&) = delete;

    Object* object;
    Attribute* attribute;
  };
  typedef typename UiList<AttributedAssociation>::cursor_t cursor_t;

  AttributedList() = default;
  ~AttributedList() override { removeAll(); }

  // 1 with the cursor on the object's association (found by address, starting at the
  // cursor's association and wrapping round once), else 0 with the cursor back where it
  // started.
  int find(Object& object, cursor_t& cursor) {
    if (associations.count == 0) return 0;
    if (cursor == nullptr) associations.next(cursor);
    const cursor_t start = cursor;
    do {
      if (cursor->elem->object == &object) return 1;
      if (associations.next(cursor) == nullptr) {
        cursor = nullptr;
        associations.next(cursor);
      }
    } while (cursor != start);
    return 0;
  }

  // Keeps the stream's merge mode across a decode.
  int route(ZqStream& stream) override {
    if (!stream.isDecoding()) return Context::route(stream);
    const int saved = stream.mergeMode;
    const int rc = Context::route(stream);
    stream.mergeMode = saved;
    return rc;
  }

  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;

  Element* fetch(ZQ_Specification spec) override {
    static const std::string where = signature_text(
        "Element* AttributedList<Object, Attribute>::fetch(ZQ_Specification)", bindings());
    if (spec == SPEC_AttributedListLocate) return Element::allocate_int(locateObjects);
    report_fetch_null(spec, where.c_str());
    return nullptr;
  }
  Element* fetch(const char* name) override { return Context::fetch(name); }

  // Field 2003 sets the locate flag; any other field is dropped. Always 1.
  int insert(ZQ_Specification spec, Element* value) override {
    if (spec == SPEC_AttributedListLocate && value) value->to_int(locateObjects);
    if (value) value->deallocate();
    return 1;
  }

  int routeFastPath(ZqStream& stream) override {
    if (stream.isEncoding()) return encodeFastPath(stream);
    if (stream.isDecoding()) return decodeFastPath(stream);
    return 0;
  }
  int encodeFastPath(ZqStream& stream);
  int decodeFastPath(ZqStream& stream);

  int locateObjects = 0;
  // Set by the list's owner: an entry whose object locating finds no more (a cluster taken
  // out of the configuration) is read and dropped instead of failing the decode. Not sent.
  int dropUnlocated = 0;
  // Set by the list's owner: an entry whose object locating finds not (yet) is made instead
  // (Object::allocate), as for a list without locateObjects. Not sent.
  int allocateUnlocated = 0;
  UiList<AttributedAssociation> associations;

 private:
  static const std::string& bindings() {
    static const std::string text = "Object = " + demangled_name(typeid(Object)) +
                                    "; Attribute = " + demangled_name(typeid(Attribute));
    return text;
  }

  // Releases and removes every association (attribute first, then object).
  void removeAll() {
    while (AttributedAssociation* association = associations.delete_first()) delete association;
  }

  AttributedAssociation* findMatch(Element* key) {
    cursor_t cursor = nullptr;
    for (AttributedAssociation* a = associations.next(cursor); a; a = associations.next(cursor))
      if (a->object->matches(key)) return a;
    return nullptr;
  }

  // An object the list does not hold, in a new association at the end; null when the process
  // gives none for the key, with unknown set when locating found none and the list drops
  // such entries.
  AttributedAssociation* adoptUnmatched(ZqStream& stream, Element* key, const std::string& where,
                                        bool& unknown) {
    Object* object = nullptr;
    unknown = false;
    if (locateObjects) object = list_locate<Object>(*key);
    if (locateObjects && (object != nullptr || !allocateUnlocated)) {
      unknown = object == nullptr && dropUnlocated;
      if (object == nullptr) return nullptr;
      if (DecodingInto::refuses(object, where.c_str())) {
        object->rel_ref(where.c_str());
        return nullptr;
      }
      associations.insert_last(new AttributedAssociation(object));
      object->rel_ref(where.c_str());  // the association holds its own reference now
    } else {
      if (!stream.admitDecode(1, recordCost(), 0)) return nullptr;
      object = list_allocate<Object>(*key);
      if (object == nullptr) return nullptr;
      associations.insert_last(new AttributedAssociation(object));
    }
    return associations.last->elem;
  }

  int decodeItems(ZqStream& stream);

  // What one decoded pair takes at least: its object, its attribute and their association.
  static uint64_t recordCost() {
    const uint64_t real = sizeof(Object) + sizeof(Attribute) + sizeof(AttributedAssociation);
    return real > 2u * decode_record_cost ? real : 2u * decode_record_cost;
  }
};

// An attributed list that is a member of another record; it starts with its locate flag set.
template <class Object, class Attribute>
class AttributedSet : public AttributedList<Object, Attribute> {
 public:
  AttributedSet() { this->locateObjects = 1; }
};

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::encode(ZqStream& stream) {
  static const std::string where =
      signature_text("int AttributedList<Object, Attribute>::encode(ZqStream&)", bindings());
  const int locate = stream.locateMode;
  stream.locateMode = 2;
  // The locate flag's outcome does not decide the result.
  if (!peer_lacks_list_locate()) {
    if (locate == 2)
      route_variable(stream, SPEC_AttributedListLocate, where.c_str());
    else
      list_write_int(stream, SPEC_AttributedListLocate, locate != 0);
  }
  int ok = list_write_int(stream, SPEC_AttributedListMergeMode, stream.mergeMode);
  if (ok) {
    int items = SPEC_AttributedListItems;
    ok = stream.route(items);
  }
  cursor_t cursor = nullptr;
  for (AttributedAssociation* a = associations.next(cursor); ok && a;
       a = associations.next(cursor)) {
    if (a->object->enableRoute() != 1) continue;
    ok = list_write_key(stream, a->object) && a->object->route(stream) && a->attribute->route(stream);
  }
  if (ok) {
    Element* end = Element::allocate_string(ENDOFATTRIBUTEDLIST);
    ok = Element::route_element(stream, end);
    end->deallocate();
  }
  stream.locateMode = locate;
  return ok;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec == SPEC_AttributedListMergeMode) {
    Element* value = nullptr;
    if (!Element::route_decode(stream, value)) return 0;
    int mode = 0;
    const int got = value ? value->to_int(mode) : 0;
    Element::free_elem(value);
    if (!got) return 0;
    stream.mergeMode = mode;
    if (mode == 0) removeAll();
    return 1;
  }
  if (spec == SPEC_AttributedListItems) return decodeItems(stream);
  return Context::decode(spec, stream);
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::decodeItems(ZqStream& stream) {
  static const std::string where = signature_text(
      "int AttributedList<Object, Attribute>::decode(ZQ_Specification, ZqStream&)", bindings());
  Element* key = nullptr;
  if (!Element::route_decode(stream, key)) return 0;
  const int mode = stream.mergeMode;
  while (key != nullptr) {
    if (is_list_end(key, ENDOFATTRIBUTEDLIST)) {
      Element::free_elem(key);
      return 1;
    }
    AttributedAssociation* target = mode == 1 || mode == 2 ? findMatch(key) : nullptr;
    int ok = 1;
    if (target == nullptr && mode == 2) {
      // Read and thrown away; the records the decoder made end with it.
      Element* object = nullptr;
      Element* attribute = nullptr;
      ok = Element::route_decode(stream, object) && Element::route_decode(stream, attribute);
      Element::free_elem(object);
      Element::free_elem(attribute);
    } else {
      bool unknown = false;
      if (target == nullptr) target = adoptUnmatched(stream, key, where, unknown);
      if (target == nullptr && unknown) {
        // An object this process no longer knows (a cluster taken out of the configuration):
        // its pair is read and dropped, so that the record holding the list still decodes.
        report_unlocated(key, where.c_str());
        Element* object = nullptr;
        Element* attribute = nullptr;
        ok = Element::route_decode(stream, object) && Element::route_decode(stream, attribute);
        Element::free_elem(object);
        Element::free_elem(attribute);
      } else if (target == nullptr) {
        ok = 0;
      } else {
        Element* object = target->object;
        Element* attribute = target->attribute;
        ok = Element::route_decode(stream, object) && Element::route_decode(stream, attribute);
      }
    }
    Element::free_elem(key);
    if (!ok) return 0;
    key = nullptr;
    if (!Element::route_decode(stream, key)) return 0;
  }
  return 1;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::encodeFastPath(ZqStream& stream) {
  RouteDepth depth(stream);
  if (!depth.ok()) return 0;
  const int locate = stream.locateMode;
  stream.locateMode = 2;
  int ok = 1;
  if (!peer_lacks_list_locate()) {
    int flag = locate == 2 ? locateObjects : locate != 0;
    ok = stream.route(flag);
  }
  if (ok) {
    int mode = stream.mergeMode;
    ok = stream.route(mode);
  }
  // The count goes first, so the routable associations are gathered before anything of them.
  UiList<AttributedAssociation> sendable;
  cursor_t cursor = nullptr;
  for (AttributedAssociation* a = associations.next(cursor); a; a = associations.next(cursor))
    if (a->object->enableRoute() == 1) sendable.insert_last(a);
  if (ok) {
    int count = sendable.count;
    ok = stream.route(count);
  }
  cursor = nullptr;
  for (AttributedAssociation* a = sendable.next(cursor); ok && a; a = sendable.next(cursor)) {
    int kind = a->object->sub_type();
    ok = list_write_key(stream, a->object) && stream.route(kind) && a->object->routeFastPath(stream) &&
         a->attribute->routeFastPath(stream);
  }
  sendable.destroy();
  stream.locateMode = locate;
  return ok;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::decodeFastPath(ZqStream& stream) {
  static const std::string where = signature_text(
      "int AttributedList<Object, Attribute>::decodeFastPath(ZqStream&)", bindings());
  RouteDepth depth(stream);
  if (!depth.ok()) return 0;
  int ok = 1;
  if (!peer_lacks_list_locate()) {
    int flag = 0;
    ok = stream.route(flag);
    if (ok) locateObjects = flag;
  }
  int mode = 1;
  if (ok) ok = stream.route(mode);
  stream.mergeMode = mode;
  if (mode == 0) removeAll();
  int count = 0;
  if (ok) ok = stream.route(count);
  if (ok && (count < 0 || !stream.admitDecode(static_cast<uint64_t>(count), 0, 8))) ok = 0;
  for (int i = 0; ok && i < count; ++i) {
    Element* key = nullptr;
    int kind = KIND_Null;  // read and not used
    ok = Element::route_decode(stream, key) && key != nullptr && stream.route(kind);
    if (ok) {
      AttributedAssociation* target = mode == 1 || mode == 2 ? findMatch(key) : nullptr;
      bool unknown = false;
      if (target == nullptr && mode != 2) target = adoptUnmatched(stream, key, where, unknown);
      if (unknown) report_unlocated(key, where.c_str());
      if (target == nullptr && (mode == 2 || unknown)) {
        // Read and thrown away: not wanted, or an object this process no longer knows.
        ok = stream.admitDecode(1, recordCost(), 0);
        if (ok) {
          auto* object = new Object;
          auto* attribute = new Attribute;
          ok = object->routeFastPath(stream) && attribute->routeFastPath(stream);
          Element::free_elem(object);
          Element::free_elem(attribute);
        }
      } else {
        if (target != nullptr) {
          DecodingInto into(target->object);
          ok = target->object->routeFastPath(stream) && target->attribute->routeFastPath(stream);
        } else {
          ok = 0;
        }
      }
    }
    Element::free_elem(key);
  }
  return ok;
}
