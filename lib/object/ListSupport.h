#pragma once
// What the two list templates (ContextList, AttributedList) share: the peer's protocol
// version, the signature texts of their reference labels and log lines, and the optional
// lookups of an element class.
#include <string>
#include <typeinfo>

#include "lib/object/Context.h"

// The last known protocol version of the machine at the other end of the transaction that
// the calling thread runs; -1 when it runs none or the peer's version is unknown.
int peer_protocol_version();

// Peers older than this neither send nor expect the lists' locate flag.
constexpr int LIST_LOCATE_VERSION = 100;
inline bool peer_lacks_list_locate() {
  int version = peer_protocol_version();
  return version >= 0 && version < LIST_LOCATE_VERSION;
}

// The class name of a type as signatures print it ("MetaData").
std::string demangled_name(const std::type_info& type);

// "<head> [with <bindings>]", the form of an operation's signature text.
inline std::string signature_text(const char* head, const std::string& bindings) {
  return std::string(head) + " [with " + bindings + "]";
}

// The element class's lookups, when it has them: locate hands over an existing record with a
// reference for the caller, allocate a record for the key. Null when the class has none.
template <class T>
T* list_locate(Element& key) {
  if constexpr (requires { T::locate(key); })
    return T::locate(key);
  else
    return nullptr;
}

template <class T>
T* list_allocate(Element& key) {
  if constexpr (requires { T::allocate(key); })
    return T::allocate(key);
  else
    return nullptr;
}

// 1 when the element is the string end marker of a list.
inline bool is_list_end(Element* element, const char* endText) {
  if (element == nullptr || element->type() != KIND_String) return false;
  string text;
  return strcmpx(element->to_string(text).data(), endText) == 0;
}

// A flag or mode field of a list: the number, then an integer element.
inline int list_write_int(ZqStream& stream, ZQ_Specification spec, int value) {
  int number = spec;
  if (!stream.route(number)) return 0;
  Element* element = Element::allocate_int(value);
  int ok = Element::route_element(stream, element);
  element->deallocate();
  return ok;
}

// The key that precedes an element of a list.
template <class T>
int list_write_key(ZqStream& stream, T* element) {
  Element* key = element->key();
  if (key == nullptr) return 0;  // the receiver would take a missing key for the list's end
  int ok = Element::route_element(stream, key);
  key->deallocate();
  return ok;
}
