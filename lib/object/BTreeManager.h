#pragma once
// An ordered index of records: the library's B-tree behind a reader-writer lock, holding one
// reference on every stored record of a reference-counted class.
//
// Every operation comes twice: the public form takes the manager's lock, the do_ form expects
// the caller to hold it already (reach it through lock()) so that several steps run in one
// critical section. Operations that search with the manager's own path list change that list
// and so take the lock for writing even when they only read; those given a caller's own list
// take it for reading, and many of them can run at once.
//
// The compare function gets a stored record first and the search key second. An insertion
// without a key searches with the record itself, which only trees keyed by the record use.
#include <cstdint>
#include <type_traits>

#include "lib/thread/Semaphore.h"
#include "lib/util/BTree.h"
#include "lib/util/String.h"

// End the process over a broken invariant of the caller's data (the library half logs why):
// do_get of a record that must be stored and cannot be made from its key, and a record that
// cannot be stored at the place just located for it.
[[noreturn]] void btree_manager_missing(const char* typeText, const char* keyText);
[[noreturn]] void btree_manager_unstorable(const char* typeText, const char* keyText);

// What an index needs to know of its record class. A program specialises it where the
// defaults do not fit (for example to make a missing record from its key in do_get).
template <class T, class K>
struct BTreeManagerTraits {
  // Records with get_ref/rel_ref are counted: the tree holds one reference on each.
  static constexpr bool counted = requires(T* t) {
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
  };
  // The line a scan without a function writes for a record; records that say nothing of
  // themselves write nothing.
  static void print(T* record) {
    if constexpr (requires { record->scan_trace(); }) record->scan_trace();
  }
  // A new record for a key that do_get did not find, or null when one cannot be made (a
  // specialisation may add a [[noreturn]] missing(K*) that ends the process its own way).
  static T* create(K*) { return nullptr; }
  // The key as the failure message of do_get prints it.
  static const char* key_text(K* key) {
    if constexpr (std::is_same_v<std::remove_cv_t<K>, char>)
      return key ? key : "";
    else if constexpr (requires { key->data(); })
      return key ? key->data() : "";
    else
      return "";
  }
  static const char* type_text() { return "record"; }
};

template <class T, class K>
class BTreeManager {
 public:
  using Traits = BTreeManagerTraits<T, K>;
  using PathList = BT_Path::PathList;
  using ScanFn = void (*)(T*, void*, void*);

  explicit BTreeManager(int (*compare)(void*, void*))
      : lock_(1, 0, 0), path_(&tree_), pathList_(0, 5), pathLock_(1, 0, 0),
        tree_(compare, BTree::DEFAULT_CAPACITY) {}
  // Records still stored are not released: their holders outlive the index by design.
  ~BTreeManager() = default;
  BTreeManager(const BTreeManager&) = delete;
  BTreeManager& operator=(const BTreeManager&) = delete;

  Semaphore& lock() { return lock_; }
  Semaphore& pathLock() { return pathLock_; }
  int64_t count() const { return tree_.count(); }
  // Grows with every record stored or removed: a walker that copied the records can tell
  // whether its copy still holds them (read under the lock that guards the changes).
  uint64_t version() const { return version_; }

  T* find(K* key) {
    lock_.p();
    T* found = do_find(key);
    lock_.v();
    return found;
  }
  T* find(PathList& path, K* key) {
    lock_.pr();
    T* found = do_find(path, key);
    lock_.v();
    return found;
  }
  T* do_find(K* key) { return do_find(pathList_, key); }
  // The record with an equal key, with a reference for the caller; null when absent.
  T* do_find(PathList& path, K* key) {
    T* found = static_cast<T*>(path_.locate_value(path, as_key(key), nullptr));
    if (found) take(found);
    return found;
  }

  int enqueue(T* record, K* key) {
    lock_.p();
    int rc = do_enqueue(record, key);
    lock_.v();
    return rc;
  }
  int do_enqueue(T* record, K* key) { return do_enqueue(pathList_, record, key); }
  // 1 when stored (the tree's reference taken); 0 when an equal key is there already.
  int do_enqueue(PathList& path, T* record, K* key) {
    void* search = key ? as_key(key) : static_cast<void*>(record);
    if (path_.locate_value(path, search, nullptr)) return 0;
    if (!path_.insert_element(path, record)) return 0;
    take(record);
    ++version_;
    return 1;
  }

  int dequeue(K* key) {
    lock_.p();
    int rc = do_dequeue(key);
    lock_.v();
    return rc;
  }
  int do_dequeue(K* key) { return do_dequeue(pathList_, key); }
  // 1 when the record with that key was removed and the tree's reference given back (which
  // destroys a record nobody else holds); 0 when absent.
  int do_dequeue(PathList& path, K* key) {
    T* found = static_cast<T*>(path_.locate_value(path, as_key(key), nullptr));
    if (!found || !path_.delete_element(path)) return 0;
    ++version_;
    give(found);
    return 1;
  }

  void scan(ScanFn fn, void* a, void* b) {
    lock_.p();
    do_scan(fn, a, b);
    lock_.v();
  }
  void scan(PathList& path, ScanFn fn, void* a, void* b) {
    lock_.pr();
    do_scan(path, fn, a, b);
    lock_.v();
  }
  void do_scan(ScanFn fn, void* a, void* b) { do_scan(pathList_, fn, a, b); }
  // Calls fn for every record in key order; without fn each record is logged.
  void do_scan(PathList& path, ScanFn fn, void* a, void* b) {
    for (void* r = path_.locate_first(path); r; r = path_.locate_next(path)) {
      if (fn)
        fn(static_cast<T*>(r), a, b);
      else
        Traits::print(static_cast<T*>(r));
    }
  }

  // A walk from a record by the caller's own path, for callers that keep the index from
  // changing meanwhile: positions on the record equal to key (null when absent), then moves to
  // the record after or before it. No reference is taken.
  T* do_locate(PathList& path, K* key) {
    return static_cast<T*>(path_.locate_value(path, as_key(key), nullptr));
  }
  T* do_next(PathList& path) { return static_cast<T*>(path_.locate_next(path)); }
  T* do_prev(PathList& path) { return static_cast<T*>(path_.locate_prev(path)); }

  T* do_get(K* key) { return do_get(pathList_, key); }
  // The record with that key (with a reference for the caller when counted). An absent one is
  // made from the key and stored when the class can be made so; otherwise its absence is a
  // broken invariant of the caller's data and ends the process.
  T* do_get(PathList& path, K* key) {
    T* found = static_cast<T*>(path_.locate_value(path, as_key(key), nullptr));
    if (found) {
      take(found);
      return found;
    }
    T* made = Traits::create(key);
    if (!made) {
      // A class may say itself why its record is missing (it must not return).
      if constexpr (requires { Traits::missing(key); }) Traits::missing(key);
      btree_manager_missing(Traits::type_text(), Traits::key_text(key));
    }
    if (!path_.insert_element(path, made))
      btree_manager_unstorable(Traits::type_text(), Traits::key_text(key));
    ++version_;
    take(made);  // the tree's
    take(made);  // the caller's
    return made;
  }

 private:
  static void* as_key(K* key) { return const_cast<void*>(static_cast<const void*>(key)); }
  static void take(T* record) {
    if constexpr (Traits::counted) record->get_ref(nullptr);
  }
  static void give(T* record) {
    if constexpr (Traits::counted) record->rel_ref(nullptr);
  }

  // Members in this order, so that the tree goes before the path that points into it and the
  // lock goes last.
  Semaphore lock_;
  BT_Path path_;
  PathList pathList_;
  Semaphore pathLock_;
  BTree tree_;
  uint64_t version_ = 0;
};
