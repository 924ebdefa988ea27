#pragma once
// A record that holds an ordered list of records of class Object and sends it as one field
// group of its owner, in the field form or the positional fast-path form
// (docs/wire-format.md). The receiver merges what arrives by the merge mode the sender chose:
// 0 replace, 1 update by key or append, 2 update only.
//
// Flags: ownsElements (field 5003) makes clearing the list delete its elements;
// locateElements (5004) makes a received key that the list does not hold be looked up with
// Object::locate instead of asking Object::allocate (not in a list that owns its elements);
// holdsReferences (never sent) makes the list take a reference on each element it appends. The
// receiver keeps the ownership flag its owner set: the sender's is read and dropped, since a peer
// must not decide which of the receiver's records are deleted.
//
// Object supplies key(), matches(Element*), enableRoute(), route, routeFastPath, sub_type,
// get_ref, rel_ref, contextReadLock, contextUnLock and a virtual destructor; optionally the
// static lookups Object* locate(Element&) and Object* allocate(Element&).
#include "lib/object/ListSupport.h"
#include "lib/object/MatchIndex.h"
#include "lib/util/UiList.h"

#define ENDOFCONTEXTLIST ".end of context list."

template <class Object>
class ContextList : public Context {
 public:
  typedef typename UiList<Object>::cursor_t cursor_t;

  ContextList() = default;
  ~ContextList() override {
    clearList();
    list.destroy();
  }

  // Keeps the stream's merge mode across a decode, so that lists decoded inside an element
  // leave the outer list's mode alone.
  int route(ZqStream& stream) override {
    if (!stream.isDecoding()) return Context::route(stream);
    const int saved = stream.listMergeMode;
    const int rc = Context::route(stream);
    stream.listMergeMode = saved;
    return rc;
  }

  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;

  Element* fetch(ZQ_Specification spec) override {
    switch (spec) {
      case SPEC_ContextListOwnsElements: return Element::allocate_int(ownsElements);
      case SPEC_ContextListLocateElements: return Element::allocate_int(locateElements);
      default: report_fetch_unknown(spec); return nullptr;
    }
  }
  Element* fetch(const char* name) override { return Context::fetch(name); }

  int insert(ZQ_Specification spec, Element* value) override {
    static const std::string where =
        signature_text("int ContextList<Object>::insert(ZQ_Specification, Element*)", bindings());
    switch (spec) {
      case SPEC_ContextListOwnsElements:
        if (value) value->to_int(ownsElements);
        break;
      case SPEC_ContextListLocateElements:
        if (value) value->to_int(locateElements);
        break;
      case SPEC_ContextListItems:
        internal_error(where.c_str(), "the elements of a list are never inserted as one value");
      default: report_insert_unknown(spec, where.c_str()); break;
    }
    if (value) value->deallocate();
    return 1;
  }

  int routeFastPath(ZqStream& stream) override {
    if (stream.isEncoding()) return encodeFastPath(stream);
    if (stream.isDecoding()) return decodeFastPath(stream);
    return 0;
  }

  // Hooks after an element was appended or removed.
  virtual void actionOnInsert(Object*) {}
  virtual void actionOnDelete(Object*) {}
  virtual int encodeFastPath(ZqStream& stream);
  virtual int decodeFastPath(ZqStream& stream);

  // Appends at the end (the cursor on the new link), with a reference when the list holds
  // references.
  void insert_last(Object* element, cursor_t& cursor) {
    static const std::string label = signature_text(
        "void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&)",
        bindings());
    list.insert_last(element, cursor);
    actionOnInsert(element);
    if (holdsReferences) element->get_ref(label.c_str());
  }

  // Removes every element from the front: deleted when the list owns them, else released when
  // it holds references.
  void clearList() {
    static const std::string label =
        signature_text("void ContextList<Object>::clearList()", bindings());
    while (Object* element = list.delete_first()) {
      actionOnDelete(element);
      if (ownsElements)
        delete element;
      else if (holdsReferences)
        element->rel_ref(label.c_str());
    }
  }

  // Removes every element, never deleting one; the cursor ends null.
  void destroy(cursor_t& cursor) {
    static const std::string label = signature_text(
        "void ContextList<Object>::destroy(typename UiList<Element>::cursor_t&)", bindings());
    while (Object* element = list.delete_first()) {
      actionOnDelete(element);
      if (holdsReferences) element->rel_ref(label.c_str());
    }
    list.destroy(cursor);
  }

  // Unlinks the element (found by address), leaving the cursor on the link before it.
  void delete_elem(Object* element, cursor_t& cursor) {
    static const std::string label = signature_text(
        "void ContextList<Object>::delete_elem(Object*, typename UiList<Element>::cursor_t&)",
        bindings());
    if (list.delete_elem(element, cursor) == nullptr) return;
    actionOnDelete(element);
    if (holdsReferences) element->rel_ref(label.c_str());
  }

  int ownsElements = 0;
  int locateElements = 0;
  char holdsReferences = 1;
  UiList<Object> list;

 private:
  static const std::string& bindings() {
    static const std::string text = "Object = " + demangled_name(typeid(Object));
    return text;
  }

  // The first element whose matches(key) answers nonzero, or null. A decode keeps an index
  // of the list for its merges (MatchIndex); without one, or when the list cannot be indexed,
  // the list is walked.
  Object* findMatch(Element* key, const MatchIndex<Object>* index = nullptr) {
    if (index != nullptr && index->usable()) return index->find(key);
    cursor_t cursor = nullptr;
    for (Object* element = list.next(cursor); element; element = list.next(cursor))
      if (element->matches(key)) return element;
    return nullptr;
  }
  MatchIndex<Object> indexOfList() {
    MatchIndex<Object> index;
    cursor_t cursor = nullptr;
    for (Object* element = list.next(cursor); element && index.usable(); element = list.next(cursor))
      index.add(element);
    return index;
  }

  // An element with no match in the list: the one the receiver already has (locate, with the
  // locate flag) or one that the class makes for the key (allocate, field form only), appended.
  // A list that owns its elements takes no shared record in, since clearing it would delete a
  // record that others hold; allocate may answer a shared one too (a registered machine).
  // refused is set for a located record that is being decoded into: it would hold itself.
  Object* adoptUnmatched(ZqStream& stream, Element* key, bool mayAllocate,
                         const std::string& where, bool& refused) {
    cursor_t cursor = nullptr;
    if (ownsElements) return nullptr;
    if (locateElements) {
      Object* found = list_locate<Object>(*key);
      if (found == nullptr) return nullptr;
      if (DecodingInto::refuses(found, where.c_str())) {
        found->rel_ref(where.c_str());
        refused = true;
        return nullptr;
      }
      insert_last(found, cursor);
      found->rel_ref(where.c_str());
      return found;
    }
    // Charged at least what the element takes.
    const uint64_t cost = sizeof(Object) > decode_record_cost ? sizeof(Object) : decode_record_cost;
    if (!mayAllocate || !stream.admitDecode(1, cost, 0)) return nullptr;
    Object* made = list_allocate<Object>(*key);
    if (made) insert_last(made, cursor);
    return made;
  }

  int decodeItems(ZqStream& stream);
};

template <class Object>
int ContextList<Object>::encode(ZqStream& stream) {
  static const std::string where =
      signature_text("int ContextList<Object>::encode(ZqStream&)", bindings());
  const int locate = stream.listLocate;
  stream.listLocate = 2;
  int ok = 1;
  if (!peer_lacks_list_locate())
    ok = locate == 2 ? route_variable(stream, SPEC_ContextListLocateElements, where.c_str())
                     : list_write_int(stream, SPEC_ContextListLocateElements, locate != 0);
  if (ok)
    ok = stream.listOwnership == 2
             ? route_variable(stream, SPEC_ContextListOwnsElements, where.c_str())
             : list_write_int(stream, SPEC_ContextListOwnsElements, stream.listOwnership != 0);
  if (ok) ok = list_write_int(stream, SPEC_ContextListMergeMode, stream.listMergeMode);
  if (ok) {
    int items = SPEC_ContextListItems;
    ok = stream.route(items);
  }
  cursor_t cursor = nullptr;
  for (Object* element = list.next(cursor); ok && element; element = list.next(cursor)) {
    if (!element->enableRoute()) continue;
    // The key is part of the record: another thread may rewrite it (a decode into the same
    // record) while this one routes it.
    element->contextReadLock(&stream);
    ok = list_write_key(stream, element) && element->route(stream);
    element->contextUnLock(&stream);
  }
  if (ok) {
    Element* end = Element::allocate_string(ENDOFCONTEXTLIST);
    ok = Element::route_element(stream, end);
    end->deallocate();
  }
  stream.listLocate = locate;
  return ok;
}

template <class Object>
int ContextList<Object>::decode(ZQ_Specification spec, ZqStream& stream) {
  switch (spec) {
    case SPEC_ContextListMergeMode: {
      Element* value = nullptr;
      if (!Element::route_decode(stream, value)) return 0;
      int mode = 0;
      const int got = value ? value->to_int(mode) : 0;
      Element::free_elem(value);
      if (!got) return 0;
      stream.listMergeMode = mode;
      if (mode == 0) clearList();
      return 1;
    }
    case SPEC_ContextListOwnsElements: {
      Element* value = nullptr;
      if (!Element::route_decode(stream, value)) return 0;
      Element::free_elem(value);
      return 1;
    }
    case SPEC_ContextListItems: return decodeItems(stream);
    default: return Context::decode(spec, stream);
  }
}

template <class Object>
int ContextList<Object>::decodeItems(ZqStream& stream) {
  static const std::string where =
      signature_text("int ContextList<Object>::decode(ZQ_Specification, ZqStream&)", bindings());
  Element* key = nullptr;
  if (!Element::route_decode(stream, key)) return 0;
  MatchIndex<Object> index = indexOfList();
  while (key != nullptr) {
    if (is_list_end(key, ENDOFCONTEXTLIST)) {
      Element::free_elem(key);
      return 1;
    }
    const int mode = stream.listMergeMode;
    Object* target = mode == 1 || mode == 2 ? findMatch(key, &index) : nullptr;
    Object* adopted = nullptr;
    bool refused = false;
    if (target == nullptr && mode != 2)
      target = adopted = adoptUnmatched(stream, key, true, where, refused);
    if (refused) {
      Element::free_elem(key);
      return 0;
    }
    Element* element = target;
    int ok = Element::route_decode(stream, element);
    if (ok && adopted) index.add(adopted);
    if (ok && target == nullptr && element != nullptr) {
      auto* made = dynamic_cast<Object*>(element);
      if (made == nullptr) {
        report_wrong_kind(element, where.c_str());
        Element::free_elem(element);
        ok = 0;
      } else if (mode == 2) {
        Element::free_elem(made);
      } else {
        cursor_t cursor = nullptr;
        insert_last(made, cursor);
        index.add(made);
      }
    }
    Element::free_elem(key);
    if (!ok) return 0;
    key = nullptr;
    if (!Element::route_decode(stream, key)) return 0;
  }
  return 1;
}

template <class Object>
int ContextList<Object>::encodeFastPath(ZqStream& stream) {
  RouteDepth depth(stream);
  if (!depth.ok()) return 0;
  const int locate = stream.listLocate;
  stream.listLocate = 2;
  int ok = 1;
  if (!peer_lacks_list_locate()) {
    int flag = locate == 2 ? locateElements : locate != 0;
    ok = stream.route(flag);
  }
  if (ok) {
    int flag = stream.listOwnership == 2 ? ownsElements : stream.listOwnership != 0;
    ok = stream.route(flag);
  }
  if (ok) {
    int mode = stream.listMergeMode;
    ok = stream.route(mode);
  }
  // The count goes first, so the sendable elements are gathered before anything of them.
  UiList<Object> sendable;
  cursor_t cursor = nullptr;
  for (Object* element = list.next(cursor); element; element = list.next(cursor))
    if (element->enableRoute()) sendable.insert_last(element);
  if (ok) {
    int count = sendable.count;
    ok = stream.route(count);
  }
  cursor = nullptr;
  for (Object* element = sendable.next(cursor); ok && element; element = sendable.next(cursor)) {
    element->contextReadLock(&stream);
    int kind = element->sub_type();
    ok = list_write_key(stream, element) && stream.route(kind) && element->routeFastPath(stream);
    element->contextUnLock(&stream);
  }
  sendable.destroy();
  stream.listLocate = locate;
  return ok;
}

template <class Object>
int ContextList<Object>::decodeFastPath(ZqStream& stream) {
  static const std::string where =
      signature_text("int ContextList<Object>::decodeFastPath(ZqStream&)", bindings());
  RouteDepth depth(stream);
  if (!depth.ok()) return 0;
  int ok = 1;
  if (!peer_lacks_list_locate()) {
    int flag = 0;
    ok = stream.route(flag);
    if (ok) locateElements = flag;
  }
  if (ok) {
    int senderOwnership = 0;  // read and dropped: the owner's flag stands
    ok = stream.route(senderOwnership);
  }
  int mode = 1;
  if (ok) ok = stream.route(mode);
  stream.listMergeMode = mode;
  if (mode == 0) clearList();
  int count = 0;
  if (ok) ok = stream.route(count);
  if (ok && (count < 0 || !stream.admitDecode(static_cast<uint64_t>(count), 0, 8))) ok = 0;
  MatchIndex<Object> index = indexOfList();
  for (int i = 0; ok && i < count; ++i) {
    Element* key = nullptr;
    ok = Element::route_decode(stream, key) && key != nullptr;
    int kind = KIND_Null;
    if (ok) ok = stream.route(kind);
    if (ok) {
      Object* target = mode == 1 || mode == 2 ? findMatch(key, &index) : nullptr;
      Object* adopted = nullptr;
      bool refused = false;
      if (target == nullptr && mode != 2)
        target = adopted = adoptUnmatched(stream, key, false, where, refused);
      if (refused) {
        ok = 0;
      } else if (target) {
        DecodingInto into(target);
        ok = target->routeFastPath(stream);
        if (ok && adopted) index.add(adopted);
      } else {
        Context* record = allocate_for_decode(stream, static_cast<ZQ_Type>(kind));
        auto* made = dynamic_cast<Object*>(record);
        if (made == nullptr) {
          if (record) report_wrong_kind(record, where.c_str());
          Element::free_elem(record);
          ok = 0;
        } else {
          ok = made->routeFastPath(stream);
          if (!ok || mode == 2) {
            Element::free_elem(made);
          } else {
            cursor_t cursor = nullptr;
            insert_last(made, cursor);
            index.add(made);
          }
        }
      }
    }
    Element::free_elem(key);
  }
  return ok;
}
