#include "lib/util/BTree.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "zqapi/log/Debug.h"

// A classic B-tree: every record is stored once, in a leaf or as a separator of an inner node,
// so no node ever keeps a pointer to a record that has left the tree. Each node also knows how
// many records its subtree holds; after a split or a merge the path is rebuilt from the rank
// of its position, which keeps walks and gaps right however the nodes were reshaped.
struct BTree::Node {
  int count;     // records in rec
  bool leaf;
  int64_t size;  // records in this subtree
  void** rec;    // capacity + 1 slots: the extra one holds an overflow until the split
  Node** kid;    // capacity + 2 slots on inner nodes, null on leaves
};

namespace {

std::atomic<uint64_t> nextStamp{1};

// Stamps are unique across all trees, so a path is also refused by a tree it was not built on.
uint64_t freshStamp() { return nextStamp.fetch_add(1, std::memory_order_relaxed); }

BTree::Node* nodeOf(const BT_Path::PList& e) { return static_cast<BTree::Node*>(e.node); }

int lastIndex(const BT_Path::PathList& path) { return path.size() - 1; }

void push(BT_Path::PathList& path, const BT_Path::PList& entry) {
  int n = path.size();
  path[n] = entry;
  if (path.size() != n + 1) ZQEXCEPT("BTree: a search path list that cannot grow was given");
}

// Lowers the count only: the list keeps its buffer for the next search.
void truncate(BT_Path::PathList& path, int n) {
  if (n < path.size()) path.resize(n);
}

}  // namespace

BTree::BTree(Compare cmp, int capacity)
    : capacity_(std::max(capacity, 3)),
      depth_(-1),
      root_(nullptr),
      count_(0),
      minFill_(std::max(capacity, 3) / 2),
      stamp_(freshStamp()),
      cmp_(cmp) {
  if (!cmp_) ZQEXCEPT("BTree created without a compare function");
}

BTree::~BTree() { freeTree(root_); }

BTree::Node* BTree::newNode(bool leaf) {
  size_t recs = capacity_ + 1, kids = leaf ? 0 : capacity_ + 2;
  void* mem = ::operator new(sizeof(Node) + recs * sizeof(void*) + kids * sizeof(Node*));
  Node* n = new (mem) Node{0, leaf, 0, nullptr, nullptr};
  n->rec = reinterpret_cast<void**>(n + 1);
  n->kid = leaf ? nullptr : reinterpret_cast<Node**>(n->rec + recs);
  return n;
}

void BTree::freeNode(Node* n) {
  n->~Node();
  ::operator delete(n);
}

void BTree::freeTree(Node* n) {
  if (!n) return;
  if (!n->leaf)
    for (int c = 0; c <= n->count; ++c) freeTree(n->kid[c]);
  freeNode(n);
}

bool BTree::valid(const PathList& path) const {
  if (path.size() == 0 || path[0].stamp != stamp_ || path[0].node != root_ ||
      path.size() > depth_ + 1) {
    if (path.size() != 0 || root_)
      dprintfx(D_ALWAYS, "BTree: search path refused: it is not positioned on this tree or the "
                         "tree was changed through another path.\n");
    return false;
  }
  return true;
}

void BTree::stampPath(PathList& path) {
  for (int l = 0; l < path.size(); ++l) path[l].stamp = stamp_;
}

// Number of records before the path's position.
int64_t BTree::rankOf(const PathList& path) const {
  int64_t r = 0;
  int last = lastIndex(path);
  for (int l = 0; l <= last; ++l) {
    const Node* n = nodeOf(path[l]);
    int i = path[l].index;
    if (n->leaf) {
      r += i;
    } else {
      // Above the last level i is the child descended into; on the last level it is a record,
      // whose own left child precedes it too.
      int kids = l < last ? i : i + 1;
      for (int c = 0; c < kids; ++c) r += n->kid[c]->size;
      r += i;
    }
  }
  return r;
}

// Positions on (gap 0) or before (gap 1) the record of the given rank, 0 <= rank < count.
void BTree::seekRank(PathList& path, int64_t rank, int gap) const {
  truncate(path, 0);
  Node* n = root_;
  for (;;) {
    if (n->leaf) {
      push(path, {n, static_cast<int>(rank), gap, stamp_});
      return;
    }
    Node* down = nullptr;
    for (int c = 0; c <= n->count && !down; ++c) {
      if (rank < n->kid[c]->size) {
        push(path, {n, c, 0, stamp_});
        down = n->kid[c];
      } else {
        rank -= n->kid[c]->size;
        if (c < n->count) {
          if (rank == 0) {
            push(path, {n, c, gap, stamp_});
            return;
          }
          --rank;
        }
      }
    }
    if (!down) ZQEXCEPT("BTree: subtree sizes do not add up");
    n = down;
  }
}

// The gap after the last record.
void BTree::seekEnd(PathList& path) const {
  truncate(path, 0);
  Node* n = root_;
  for (; !n->leaf; n = n->kid[n->count]) push(path, {n, n->count, 0, stamp_});
  push(path, {n, n->count, 1, stamp_});
}

void BTree::descendFirst(PathList& path, Node* n) const {
  for (; !n->leaf; n = n->kid[0]) push(path, {n, 0, 0, stamp_});
  push(path, {n, 0, 0, stamp_});
}

// Splits the overfull nodes of the path from the leaf upwards. The path is stale afterwards.
void BTree::splitUp(PathList& path) {
  for (int l = lastIndex(path); l >= 0; --l) {
    Node* n = nodeOf(path[l]);
    if (n->count <= capacity_) return;
    int total = n->count, keep = total / 2;
    Node* right = newNode(n->leaf);
    right->count = total - keep - 1;
    std::copy(n->rec + keep + 1, n->rec + total, right->rec);
    right->size = right->count;
    if (!n->leaf) {
      std::copy(n->kid + keep + 1, n->kid + total + 1, right->kid);
      for (int c = 0; c <= right->count; ++c) right->size += right->kid[c]->size;
    }
    void* median = n->rec[keep];
    n->count = keep;
    n->size -= right->size + 1;
    if (l == 0) {
      Node* top = newNode(false);
      top->count = 1;
      top->rec[0] = median;
      top->kid[0] = n;
      top->kid[1] = right;
      top->size = n->size + right->size + 1;
      root_ = top;
      ++depth_;
      return;
    }
    Node* p = nodeOf(path[l - 1]);
    int ci = path[l - 1].index;
    std::copy_backward(p->rec + ci, p->rec + p->count, p->rec + p->count + 1);
    std::copy_backward(p->kid + ci + 1, p->kid + p->count + 1, p->kid + p->count + 2);
    p->rec[ci] = median;
    p->kid[ci + 1] = right;
    ++p->count;
  }
}

// Refills the underfull nodes of the path from the leaf upwards, borrowing from a sibling or
// merging with one. The path is stale afterwards.
void BTree::rebalanceUp(PathList& path) {
  for (int l = lastIndex(path); l >= 1; --l) {
    Node* x = nodeOf(path[l]);
    if (x->count >= minFill_) return;
    Node* p = nodeOf(path[l - 1]);
    int ci = path[l - 1].index;
    Node* left = ci > 0 ? p->kid[ci - 1] : nullptr;
    Node* right = ci < p->count ? p->kid[ci + 1] : nullptr;
    if (left && left->count > minFill_) {
      std::copy_backward(x->rec, x->rec + x->count, x->rec + x->count + 1);
      x->rec[0] = p->rec[ci - 1];
      p->rec[ci - 1] = left->rec[left->count - 1];
      int64_t moved = 1;
      if (!x->leaf) {
        std::copy_backward(x->kid, x->kid + x->count + 1, x->kid + x->count + 2);
        x->kid[0] = left->kid[left->count];
        moved += x->kid[0]->size;
      }
      --left->count;
      ++x->count;
      left->size -= moved;
      x->size += moved;
      return;
    }
    if (right && right->count > minFill_) {
      x->rec[x->count] = p->rec[ci];
      p->rec[ci] = right->rec[0];
      std::copy(right->rec + 1, right->rec + right->count, right->rec);
      int64_t moved = 1;
      if (!x->leaf) {
        x->kid[x->count + 1] = right->kid[0];
        moved += right->kid[0]->size;
        std::copy(right->kid + 1, right->kid + right->count + 1, right->kid);
      }
      --right->count;
      ++x->count;
      right->size -= moved;
      x->size += moved;
      return;
    }
    // Neither sibling can spare a record: merge with one, pulling the separator down.
    Node* a = left ? left : x;
    Node* b = left ? x : right;
    int si = left ? ci - 1 : ci;
    a->rec[a->count] = p->rec[si];
    std::copy(b->rec, b->rec + b->count, a->rec + a->count + 1);
    if (!a->leaf) std::copy(b->kid, b->kid + b->count + 1, a->kid + a->count + 1);
    a->count += 1 + b->count;
    a->size += 1 + b->size;
    freeNode(b);
    std::copy(p->rec + si + 1, p->rec + p->count, p->rec + si);
    std::copy(p->kid + si + 2, p->kid + p->count + 1, p->kid + si + 1);
    --p->count;
    if (p == root_ && p->count == 0) {
      root_ = a;
      freeNode(p);
      --depth_;
      return;
    }
  }
}

void* BT_Path::locate_value(PathList& path, void* key, int (*cmp)(void*, void*)) const {
  BTree& t = *tree_;
  if (!cmp) cmp = t.cmp_;
  truncate(path, 0);
  BTree::Node* n = t.root_;
  if (!n) return nullptr;
  int found = -1;
  for (int level = 0;; ++level) {
    // Lower bound: the first record not below the key. Equal records may also sit in the
    // child left of it, so the search goes on down and keeps the deepest equal one, which is
    // the first in order.
    int lo = 0, hi = n->count;
    bool eq = false;
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      int c = cmp(n->rec[mid], key);
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
        eq = c == 0;
      }
    }
    push(path, {n, lo, 0, t.stamp_});
    if (eq) found = level;
    if (n->leaf) break;
    n = n->kid[lo];
  }
  if (found >= 0) {
    truncate(path, found + 1);
    return nodeOf(path[found])->rec[path[found].index];
  }
  path[lastIndex(path)].gap = 1;
  return nullptr;
}

void* BT_Path::locate_first(PathList& path) const {
  truncate(path, 0);
  if (!tree_->root_) return nullptr;
  tree_->descendFirst(path, tree_->root_);
  return nodeOf(path[lastIndex(path)])->rec[0];
}

void* BT_Path::locate_next(PathList& path) const {
  if (path.size() == 0 || !tree_->valid(path)) return nullptr;
  int last = lastIndex(path);
  BTree::Node* n = nodeOf(path[last]);
  int i = path[last].index;
  if (path[last].gap) {
    if (i < n->count) {
      path[last].gap = 0;
      return n->rec[i];
    }
  } else if (!n->leaf) {
    path[last].index = i + 1;
    tree_->descendFirst(path, n->kid[i + 1]);
    return nodeOf(path[lastIndex(path)])->rec[0];
  } else if (i + 1 < n->count) {
    path[last].index = i + 1;
    return n->rec[i + 1];
  }
  // Past the end of a leaf: the next record is the separator above the nearest ancestor
  // whose child was not its last.
  for (int l = last - 1; l >= 0; --l) {
    BTree::Node* a = nodeOf(path[l]);
    if (path[l].index < a->count) {
      truncate(path, l + 1);
      path[l].gap = 0;
      return a->rec[path[l].index];
    }
  }
  path[last].index = n->count;
  path[last].gap = 1;
  return nullptr;
}

void* BT_Path::locate_prev(PathList& path) const {
  if (path.size() == 0 || !tree_->valid(path)) return nullptr;
  int last = lastIndex(path);
  BTree::Node* n = nodeOf(path[last]);
  int i = path[last].index;
  if (!n->leaf) {
    // Before record (or gap) i of an inner node comes the last record of child i.
    path[last].gap = 0;
    BTree::Node* k = n->kid[i];
    for (; !k->leaf; k = k->kid[k->count]) push(path, {k, k->count, 0, tree_->stamp_});
    push(path, {k, k->count - 1, 0, tree_->stamp_});
    return k->rec[k->count - 1];
  }
  if (i > 0) {
    path[last].index = i - 1;
    path[last].gap = 0;
    return n->rec[i - 1];
  }
  // Before the first record of a leaf: the separator before the nearest ancestor's child that
  // was not its first.
  for (int l = last - 1; l >= 0; --l) {
    BTree::Node* a = nodeOf(path[l]);
    if (path[l].index > 0) {
      truncate(path, l + 1);
      path[l].index -= 1;
      path[l].gap = 0;
      return a->rec[path[l].index];
    }
  }
  path[last].index = 0;
  path[last].gap = 1;
  return nullptr;
}

int BT_Path::insert_element(PathList& path, void* record) {
  BTree& t = *tree_;
  if (!t.root_) {
    if (path.size() != 0 && !t.valid(path)) return 0;  // a path left from before the tree emptied
    BTree::Node* n = t.newNode(true);
    n->count = 1;
    n->size = 1;
    n->rec[0] = record;
    t.root_ = n;
    t.depth_ = 0;
    t.count_ = 1;
    t.stamp_ = freshStamp();
    push(path, {n, 0, 0, t.stamp_});
    return 1;
  }
  if (!t.valid(path)) return 0;
  int last = lastIndex(path);
  BTree::Node* n = nodeOf(path[last]);
  if (!n->leaf) {
    // Before an inner record: at the end of the rightmost leaf of the child left of it.
    for (n = n->kid[path[last].index]; !n->leaf; n = n->kid[n->count])
      push(path, {n, n->count, 0, t.stamp_});
    push(path, {n, n->count, 0, t.stamp_});
  }
  int j = path[lastIndex(path)].index;
  std::copy_backward(n->rec + j, n->rec + n->count, n->rec + n->count + 1);
  n->rec[j] = record;
  ++n->count;
  for (int l = 0; l < path.size(); ++l) ++nodeOf(path[l])->size;
  ++t.count_;
  bool split = n->count > t.capacity_;
  int64_t rank = split ? t.rankOf(path) : 0;
  if (split) t.splitUp(path);
  t.stamp_ = freshStamp();
  if (split) {
    t.seekRank(path, rank, 0);
  } else {
    path[lastIndex(path)].gap = 0;
    t.stampPath(path);
  }
  return 1;
}

int BT_Path::delete_element(PathList& path) {
  BTree& t = *tree_;
  if (!t.valid(path)) return 0;
  int last = lastIndex(path);
  BTree::Node* n = nodeOf(path[last]);
  int k = path[last].index;
  if (path[last].gap || k >= n->count) return 0;
  // Removing an inner record reshapes the path, so it is rebuilt from the rank afterwards.
  bool reseek = !n->leaf;
  int64_t rank = 0;
  if (!n->leaf) {
    rank = t.rankOf(path);
    // Its predecessor, the last record of the rightmost leaf of its left child, takes its place.
    BTree::Node* c = n->kid[k];
    for (; !c->leaf; c = c->kid[c->count]) push(path, {c, c->count, 0, t.stamp_});
    push(path, {c, c->count - 1, 0, t.stamp_});
    n->rec[k] = c->rec[c->count - 1];
    n = c;
    k = c->count - 1;
  }
  if (!reseek && n != t.root_ && n->count - 1 < t.minFill_) {
    rank = t.rankOf(path);
    reseek = true;
  }
  std::copy(n->rec + k + 1, n->rec + n->count, n->rec + k);
  --n->count;
  for (int l = 0; l < path.size(); ++l) --nodeOf(path[l])->size;
  --t.count_;
  t.stamp_ = freshStamp();
  if (n == t.root_ && n->count == 0) {
    t.freeNode(n);
    t.root_ = nullptr;
    t.depth_ = -1;
    truncate(path, 0);
    return 1;
  }
  if (n != t.root_ && n->count < t.minFill_) t.rebalanceUp(path);
  if (!reseek) {
    path[lastIndex(path)].gap = 1;
    t.stampPath(path);
  } else if (rank == t.count_) {
    t.seekEnd(path);
  } else {
    t.seekRank(path, rank, 1);
  }
  return 1;
}
