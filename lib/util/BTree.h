#pragma once
// The library's ordered index: a B-tree of record pointers kept in the order of a compare
// function, searched and walked through a `BT_Path`.
//
// The tree neither locks nor counts references; `BTreeManager` adds both. Records are never
// created, copied or freed by the tree.
//
// A search path is a list of entries from the root down to the current position, owned by the
// caller, so that several readers can search one tree at once, each with its own list. A
// position is either on a record (after a successful `locate_value`, `locate_first`,
// `locate_next` or `insert_element`) or in the gap before one (after a failed `locate_value`,
// which leaves the place where the key would go, and after `delete_element`, which leaves the
// place of the removed record). A list stays valid until the tree is changed through another
// list; such a stale list is refused by every operation (null or 0) rather than followed into
// nodes that may be gone.
#include <cstdint>

#include "lib/util/SimpleVector.h"

class BTree;

class BT_Path {
 public:
  // One step of a path: a node and the slot in it (the child descended into, or on the last
  // entry the record or gap of the position).
  struct PList {
    void* node;
    int index;
    int gap;         // last entry only: 1 when the position is the gap before slot index
    uint64_t stamp;  // the tree's change stamp when the path was built
  };
  using PathList = SimpleVector<PList>;  // build as (0, 5): it grows with the tree's depth

  explicit BT_Path(BTree* tree) : tree_(tree) {}
  BTree* tree() const { return tree_; }

  // Positions on the first record equal to key (cmp(stored, key) == 0) and returns it; when
  // there is none returns null and leaves the path in the gap where key belongs, so that
  // `locate_next` gives the first greater record and `insert_element` puts a record there.
  // A null cmp uses the tree's own compare function.
  void* locate_value(PathList& path, void* key, int (*cmp)(void*, void*)) const;
  // Positions on the first record and returns it; null when the tree is empty.
  void* locate_first(PathList& path) const;
  // Moves to the record after the position and returns it; null past the last one (the path
  // then stays at the end).
  void* locate_next(PathList& path) const;
  // Moves to the record before the position (on a record or in a gap) and returns it; null
  // before the first one (the path then stays in the gap before it).
  void* locate_prev(PathList& path) const;
  // Inserts record at the position: before the record the path is on, or into its gap; the path
  // is then on the new record. Records with equal keys may be stored side by side. 1 on
  // success; 0 when the path is stale, or empty while the tree is not (into an empty tree a
  // record goes with an empty path).
  int insert_element(PathList& path, void* record);
  // Removes the record the path is on; the path is then in the gap before its successor, so a
  // walk goes on with `locate_next`. 1 on success, 0 when the path is on no record.
  int delete_element(PathList& path);

 private:
  BTree* tree_;
};

class BTree {
 public:
  using Compare = int (*)(void* stored, void* key);
  static constexpr int DEFAULT_CAPACITY = 64;

  // An empty tree in cmp's order whose nodes hold up to capacity records (at least 3) and,
  // except the root, at least half as many.
  explicit BTree(Compare cmp, int capacity = DEFAULT_CAPACITY);
  ~BTree();  // frees the nodes, never the records
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  int64_t count() const { return count_; }
  int depth() const { return depth_; }  // -1 when empty, 0 when the root is a leaf
  Compare compare() const { return cmp_; }

  struct Node;  // opaque outside the library

 private:
  friend class BT_Path;
  using PathList = BT_Path::PathList;

  Node* newNode(bool leaf);
  void freeNode(Node* n);
  void freeTree(Node* n);
  bool valid(const PathList& path) const;
  void stampPath(PathList& path);
  int64_t rankOf(const PathList& path) const;
  void seekRank(PathList& path, int64_t rank, int gap) const;
  void seekEnd(PathList& path) const;
  void descendFirst(PathList& path, Node* n) const;
  void splitUp(PathList& path);
  void rebalanceUp(PathList& path);

  int capacity_;   // most records in a node
  int depth_;      // levels below the root
  Node* root_;
  int64_t count_;  // records stored
  int minFill_;    // fewest records in a node other than the root
  uint64_t stamp_;
  Compare cmp_;
};
