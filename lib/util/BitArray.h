#pragma once
// Bit sets: `BitVector` has the number of bits fixed at construction (key pools, machine maps);
// `BitArray` can also be resized and routed (CPU sets, group membership). Bit i of a set of n
// bits exists for 0 <= i < n; reading a bit outside reads 0 and writing one outside does
// nothing, so an index taken from a report can never reach memory beyond the set.
//
// Set operations between sets of different sizes keep the size of the left operand: bits of
// the right operand beyond it are ignored, and its missing bits count as clear. Callers that
// want a union to grow resize first.
#include <cstdint>

#include "lib/util/String.h"

class ZqStream;

class BitVector {
 public:
  // A set of `bits` bits (negative counts as 0), all set when value is nonzero, else clear.
  explicit BitVector(int bits = 0, int value = 0);
  BitVector(const BitVector& other);
  BitVector(BitVector&& other) noexcept;
  BitVector& operator=(const BitVector& other);
  BitVector& operator=(BitVector&& other) noexcept;
  virtual ~BitVector();

  int size() const { return bits_; }
  int test(int i) const {
    return (i >= 0 && i < bits_) ? static_cast<int>((words_[i >> 6] >> (i & 63)) & 1) : 0;
  }
  int operator[](int i) const { return test(i); }
  void set(int i) {
    if (i >= 0 && i < bits_) words_[i >> 6] |= uint64_t{1} << (i & 63);
  }
  void clear(int i) {
    if (i >= 0 && i < bits_) words_[i >> 6] &= ~(uint64_t{1} << (i & 63));
  }

  // Every bit set (value nonzero) or clear (value 0).
  void reset(int value = 0);
  // Number of set bits.
  int ones() const;
  // First set or clear bit at or after from (from below 0 counts as 0); -1 when there is none.
  int firstOne(int from = 0) const;
  int firstZero(int from = 0) const;
  // Highest set bit; -1 when none is set.
  int lastOne() const;

  BitVector& operator|=(const BitVector& other);  // union
  BitVector& operator&=(const BitVector& other);  // intersection
  BitVector& operator-=(const BitVector& other);  // difference: clears the other's bits
  BitVector& complement();                         // flips every bit of this set

  // Equal when both have the same size and the same bits.
  bool operator==(const BitVector& other) const;
  bool operator!=(const BitVector& other) const { return !(*this == other); }

  // One character per bit, '1' or '0', bit 0 first: the form traces print.
  string to_string() const;

 protected:
  // Change the number of bits, keeping those below both sizes; new bits are clear.
  void changeSize(int bits);
  // Word access for routing: 32-bit word k holds bits 32k .. 32k+31.
  int words32() const { return (bits_ + 31) / 32; }
  uint32_t word32(int k) const;
  void setWord32(int k, uint32_t value);

 private:
  static int wordsFor(int bits) { return (bits + 63) / 64; }
  void allocate(int bits);
  void release();
  void maskTail();

  int bits_;
  uint64_t* words_;  // &inline_ when the set fits in one word
  uint64_t inline_;
};

class BitArray : public BitVector {
 public:
  // Bit counts decoded from a stream above this are refused before anything is allocated.
  static constexpr int MAX_ROUTED_BITS = 1 << 20;

  explicit BitArray(int bits = 0, int value = 0) : BitVector(bits, value) {}

  // New size (negative counts as 0); bits below both sizes are kept, new bits are clear.
  void resize(int bits) { changeSize(bits); }

  BitArray& operator|=(const BitVector& other) {
    BitVector::operator|=(other);
    return *this;
  }
  BitArray& operator&=(const BitVector& other) {
    BitVector::operator&=(other);
    return *this;
  }
  BitArray& operator-=(const BitVector& other) {
    BitVector::operator-=(other);
    return *this;
  }
  BitArray operator~() const {
    BitArray r(*this);
    r.complement();
    return r;
  }
  friend BitArray operator|(BitArray a, const BitVector& b) { return a |= b; }
  friend BitArray operator&(BitArray a, const BitVector& b) { return a &= b; }
  friend BitArray operator-(BitArray a, const BitVector& b) { return a -= b; }

  // Wire form: the bit count as an XDR int, then ceil(count / 32) XDR unsigned ints, word k
  // holding bits 32k .. 32k+31 (bit 32k in its lowest place). 1 on success, 0 on failure; a
  // decoded count below 0 or above MAX_ROUTED_BITS fails before any word is read.
  int route(ZqStream& stream);
};
