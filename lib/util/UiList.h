#pragma once
// Doubly linked lists of pointers. A list owns its links, never its elements. Besides the
// cursors that callers keep it has one of its own, used by the forms without a cursor
// argument. A cursor is a link pointer; null stands before the first link. delete_next
// deletes the link under a cursor and steps the cursor back, so a walk can delete as it goes.
#include <functional>

template <class T>
struct UiLink {
  UiLink* next;
  UiLink* previous;
  T* elem;
};

template <class T>
class UiList {
 public:
  typedef UiLink<T>* cursor_t;

  UiList() = default;
  UiList(const UiList&) = delete;
  UiList& operator=(const UiList&) = delete;

  virtual cursor_t& get_cur() { return cursor_; }
  virtual ~UiList() { destroy(); }

  // Advances the cursor and answers the element it then designates; null at the end, where
  // the cursor stays on the last link.
  T* next(cursor_t& cursor) {
    if (cursor == last) return nullptr;
    cursor = cursor ? cursor->next : first;
    return cursor->elem;
  }
  T* next() { return next(get_cur()); }

  void insert_last(T* element, cursor_t& cursor) {
    auto* link = new UiLink<T>{nullptr, last, element};
    if (last)
      last->next = link;
    else
      first = link;
    last = link;
    ++count;
    cursor = link;
  }
  void insert_last(T* element) { insert_last(element, get_cur()); }

  void insert_first(T* element, cursor_t& cursor) {
    auto* link = new UiLink<T>{first, nullptr, element};
    if (first)
      first->previous = link;
    else
      last = link;
    first = link;
    ++count;
    cursor = link;
  }
  void insert_first(T* element) { insert_first(element, get_cur()); }

  // Before the link under the cursor (at the end for a null cursor); the cursor designates
  // the new link.
  void insert_before(T* element, cursor_t& cursor) {
    if (cursor == nullptr) return insert_last(element, cursor);
    if (cursor == first) return insert_first(element, cursor);
    auto* link = new UiLink<T>{cursor, cursor->previous, element};
    cursor->previous->next = link;
    cursor->previous = link;
    ++count;
    cursor = link;
  }

  // Callers' cursors on the removed link must not be used again; the list's own cursor is
  // moved as delete_next would move it.
  T* delete_first() {
    UiLink<T>* link = first;
    if (!link) return nullptr;
    first = link->next;
    if (first)
      first->previous = nullptr;
    else
      last = nullptr;
    if (cursor_ == link) cursor_ = nullptr;
    return release(link);
  }

  T* delete_last() {
    UiLink<T>* link = last;
    if (!link) return nullptr;
    last = link->previous;
    if (last)
      last->next = nullptr;
    else
      first = nullptr;
    if (cursor_ == link) cursor_ = last;
    return release(link);
  }

  // Deletes the link under the cursor (the element the last next() answered); the next
  // next() answers the element that followed it.
  void delete_next(cursor_t& cursor) {
    UiLink<T>* link = cursor;
    if (!link) return;
    if (link == first) {
      delete_first();
      cursor = nullptr;
    } else if (link == last) {
      delete_last();
      cursor = last;
    } else {
      link->previous->next = link->next;
      link->next->previous = link->previous;
      cursor = link->previous;
      if (cursor_ == link) cursor_ = link->previous;
      release(link);
    }
  }
  void delete_next() { delete_next(get_cur()); }

  // Finds the element by address from the start; answers it, or null when it is absent (the
  // cursor then rests on the last link).
  T* delete_elem(T* element, cursor_t& cursor) {
    cursor = nullptr;
    while (cursor != last) {
      if (next(cursor) == element) {
        delete_next(cursor);
        return element;
      }
    }
    return nullptr;
  }
  T* delete_elem(T* element) { return delete_elem(element, get_cur()); }

  // Frees every link (not the elements).
  void destroy(cursor_t& cursor) {
    while (count > 0) delete_first();
    first = last = nullptr;
    count = 0;
    cursor = nullptr;
  }
  void destroy() { destroy(get_cur()); }

  // Empties this list, then takes over other's links, count and cursor.
  void transfer(UiList& other) {
    if (&other == this) return;
    destroy();
    first = other.first;
    last = other.last;
    count = other.count;
    cursor_ = other.cursor_;
    other.first = other.last = nullptr;
    other.count = 0;
    other.cursor_ = nullptr;
  }

  UiLink<T>* first = nullptr;
  UiLink<T>* last = nullptr;
  int count = 0;

 private:
  T* release(UiLink<T>* link) {
    T* element = link->elem;
    delete link;
    --count;
    return element;
  }

  cursor_t cursor_ = nullptr;
};

// A list of pointers kept in ascending order of the pointed-to values, without duplicates.
template <class T>
class Set : public UiList<T> {
 public:
  // 1 when added, 0 when an equal value is already there.
  int insert(T* element) {
    typename UiList<T>::cursor_t cursor = nullptr;
    std::less<T> less;
    for (T* e = this->next(cursor); e != nullptr; e = this->next(cursor)) {
      if (!less(*e, *element)) {
        if (!less(*element, *e)) return 0;
        this->insert_before(element, cursor);
        return 1;
      }
    }
    cursor = nullptr;
    this->insert_before(element, cursor);
    return 1;
  }
};
