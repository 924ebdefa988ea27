#pragma once
// A chained hash table whose bucket counts step through a fixed table of primes. Entries keep
// their hash, so growing relinks them without hashing a key again. The table owns its entries
// and bucket lists, never what a pointer value points to.
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <utility>
#include <vector>

#include "lib/util/String.h"

template <class K>
struct hashfunction;

// h = 5h + c over the bytes of the text.
template <>
struct hashfunction<string> {
  uint64_t operator()(const string& key) const {
    uint64_t h = 0;
    for (const char* p = key.data(); *p; ++p) h = 5 * h + static_cast<unsigned char>(*p);
    return h;
  }
};

// The key sign-extended to 64 bits.
template <>
struct hashfunction<int> {
  uint64_t operator()(int key) const { return static_cast<uint64_t>(static_cast<int64_t>(key)); }
};

template <class K, class V>
struct HashNode {
  K key;
  V value;
  uint64_t hash;
};

// One bucket's chain, in insertion order.
template <class K, class V>
struct HashBucket : std::list<HashNode<K, V>*> {};

namespace hashtable_detail {
inline constexpr uint64_t primes[28] = {
    19ULL,        53ULL,         151ULL,        383ULL,       743ULL,       1583ULL,
    3191ULL,      6113ULL,       12281ULL,      24499ULL,     49019ULL,     98507ULL,
    190063ULL,    394981ULL,     787333ULL,     1574393ULL,   3148697ULL,   6291469ULL,
    12582917ULL,  25165843ULL,   50331653ULL,   100663319ULL, 201326611ULL, 402653189ULL,
    805306457ULL, 1610612741ULL, 3221225473ULL, 4294967291ULL};

// The smallest prime of the table that is at least n; the largest when none is.
inline uint64_t primeAtLeast(uint64_t n) {
  for (uint64_t p : primes)
    if (p >= n) return p;
  return primes[27];
}
}  // namespace hashtable_detail

template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
 public:
  typedef HashNode<K, V> Node;
  typedef HashBucket<K, V> Bucket;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    using pointer = Node*;
    using reference = Node&;

    Node& operator*() const { return **place_; }
    Node* operator->() const { return *place_; }
    iterator& operator++() {
      if (++place_ == table_->buckets_[bucket_]->end()) settle(bucket_ + 1);
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator& other) const {
      return bucket_ == other.bucket_ && place_ == other.place_;
    }
    bool operator!=(const iterator& other) const { return !(*this == other); }

   private:
    friend class Hashtable;
    iterator(const Hashtable* table, size_t bucket, typename Bucket::iterator place)
        : table_(table), bucket_(bucket), place_(place) {}

    // The first entry at or after bucket b, else the end position.
    void settle(size_t b) {
      const auto& buckets = table_->buckets_;
      for (; b < buckets.size(); ++b) {
        if (buckets[b] && !buckets[b]->empty()) {
          bucket_ = b;
          place_ = buckets[b]->begin();
          return;
        }
      }
      bucket_ = buckets.size();
      place_ = table_->end_bucket_->end();
    }

    const Hashtable* table_;
    size_t bucket_;
    typename Bucket::iterator place_;
  };

  // size: the smallest prime of the table that is at least size.
  Hashtable(int size, float load_factor)
      : buckets_(hashtable_detail::primeAtLeast(size > 0 ? static_cast<uint64_t>(size) : 0),
                 nullptr),
        load_factor_(load_factor) {
    threshold_ = thresholdFor(buckets_.size());
    end_bucket_ = buckets_.back() = new Bucket;
  }

  Hashtable(const Hashtable&) = delete;
  Hashtable& operator=(const Hashtable&) = delete;

  ~Hashtable() {
    clear();
    for (Bucket* b : buckets_) delete b;
  }

  uint64_t size() const { return count_; }
  uint64_t bucketCount() const { return buckets_.size(); }
  // The bucket a key belongs in at the current size.
  uint64_t bucketOf(const K& key) const { return hash_(key) % buckets_.size(); }

  // Grows by one prime step when n reaches the threshold.
  void resize(uint64_t n) {
    if (n < threshold_) return;
    const uint64_t grown = hashtable_detail::primeAtLeast(buckets_.size() + 1);
    if (grown == buckets_.size()) return;  // already at the largest prime
    std::vector<Bucket*> fresh(grown, nullptr);
    for (Bucket* old : buckets_) {
      if (!old) continue;
      for (Node* node : *old) {
        Bucket*& to = fresh[node->hash % grown];
        if (!to) to = new Bucket;
        to->push_back(node);
      }
      old->clear();
    }
    buckets_.swap(fresh);
    for (Bucket* old : fresh) delete old;
    threshold_ = thresholdFor(grown);
    if (!buckets_.back()) buckets_.back() = new Bucket;
    end_bucket_ = buckets_.back();
  }

  // Enters the key or replaces its value. Growth is decided first, so a replacement can
  // grow the table too.
  void insert(const K& key, const V& value) {
    resize(count_ + 1);
    const uint64_t h = hash_(key);
    Bucket*& bucket = buckets_[h % buckets_.size()];
    if (!bucket) bucket = new Bucket;
    for (Node* node : *bucket) {
      if (equal_(node->key, key)) {
        node->value = value;
        return;
      }
    }
    bucket->push_back(new Node{key, value, h});
    ++count_;
  }

  iterator find(const K& key) {
    const size_t b = bucketOf(key);
    Bucket* bucket = buckets_[b];
    if (bucket) {
      for (auto it = bucket->begin(); it != bucket->end(); ++it)
        if (equal_((*it)->key, key)) return iterator(this, b, it);
    }
    return end();
  }

  // Removes the key's entry when there is one; the bucket's list stays.
  void erase(const K& key) {
    iterator it = find(key);
    if (it == end()) return;
    delete *it.place_;
    buckets_[it.bucket_]->erase(it.place_);
    --count_;
  }

  // Exchanges the whole content with other's: buckets, counts, load factor, threshold.
  void swap(Hashtable& other) {
    buckets_.swap(other.buckets_);
    std::swap(count_, other.count_);
    std::swap(load_factor_, other.load_factor_);
    std::swap(threshold_, other.threshold_);
    std::swap(end_bucket_, other.end_bucket_);
  }

  // Deletes every entry; the bucket lists stay.
  void clear() {
    for (Bucket* bucket : buckets_) {
      if (!bucket) continue;
      for (Node* node : *bucket) delete node;
      bucket->clear();
    }
    count_ = 0;
  }

  iterator begin() {
    iterator it(this, 0, end_bucket_->end());
    it.settle(0);
    return it;
  }
  iterator end() { return iterator(this, buckets_.size(), end_bucket_->end()); }

 private:
  uint64_t thresholdFor(uint64_t buckets) const {
    const float t = static_cast<float>(buckets) * load_factor_;
    if (!(t > 0)) return 0;
    return t < 1.8e19f ? static_cast<uint64_t>(t) : UINT64_MAX;
  }

  std::vector<Bucket*> buckets_;
  uint64_t count_ = 0;
  float load_factor_;
  uint64_t threshold_ = 0;
  H hash_;
  E equal_;
  Bucket* end_bucket_ = nullptr;
};
