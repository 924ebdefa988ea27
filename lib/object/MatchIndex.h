#pragma once
// Finds the element of a list that a key from a peer names with one hash lookup, so that a
// merge of n items into a list of m costs n + m, not n * m. An element is indexed under the
// text of its own key() (a string without regard to case, an integer by its value); a key is
// looked up the same way and the candidates, in list order, are asked matches(), so the
// answer is the first element that matches, as a walk of the list would give. An element
// that does not match its own key, or a kind whose elements answer to other names as well
// (machines and their aliases), cannot be found by its key alone: the index is then unusable
// and the caller walks the list.
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/object/Element.h"

template <class Object>
class MatchIndex {
 public:
  // Adds an element after the ones added before.
  void add(Object* element) {
    if (!usable_) return;
    std::string text;
    Element* own = element->key();
    usable_ = own != nullptr && textOf(own, text) && element->matches(own);
    Element::free_elem(own);
    if (usable_)
      index_[text].push_back(element);
    else
      index_.clear();
  }
  bool usable() const { return usable_; }
  // The first element that matches key; null when none does. Only when usable().
  Object* find(Element* key) const {
    std::string text;
    if (key == nullptr || !textOf(key, text)) return nullptr;
    auto it = index_.find(text);
    if (it == index_.end()) return nullptr;
    for (Object* element : it->second)
      if (element->matches(key)) return element;
    return nullptr;
  }

 private:
  static bool textOf(Element* key, std::string& out) {
    if (key->type() == KIND_String) {
      string s;
      key->to_string(s);
      out = "s";
      for (const char* p = s.data(); p && *p; ++p)
        out += char(std::tolower(static_cast<unsigned char>(*p)));
      return true;
    }
    int n = 0;
    if (key->type() == KIND_Integer && key->to_int(n)) {
      out = "i" + std::to_string(n);
      return true;
    }
    return false;
  }

  static constexpr bool kAnswersOtherNames = requires(Object* o) { o->hasName(""); };
  bool usable_ = !kAnswersOtherNames;
  std::unordered_map<std::string, std::vector<Object*>> index_;
};
