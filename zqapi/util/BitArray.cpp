/*
 * Stores a resizable set of bits in 64-bit words and sends it over a stream as 32-bit ones. Up to
 * one word lives inside the object, larger sets on the heap, and words_ points at whichever is in
 * use. Construction, assignment and resizing keep that pointer right, while the whole-word
 * operations rely on maskTail() after any step that could set bits past the size.
 * BitArray::route() writes the size first, then the words.
 */
#include "lib/util/BitArray.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lib/stream/ZqStream.h"
#include "zqapi/log/Debug.h"

BitVector::BitVector(int bits, int value) : bits_(0), words_(&inline_), inline_(0) {
  allocate(bits);
  reset(value);
}

BitVector::BitVector(const BitVector& other) : bits_(0), words_(&inline_), inline_(0) {
  allocate(other.bits_);
  memcpy(words_, other.words_, sizeof(uint64_t) * wordsFor(bits_));
}

BitVector::BitVector(BitVector&& other) noexcept : bits_(0), words_(&inline_), inline_(0) {
  *this = std::move(other);
}

BitVector& BitVector::operator=(const BitVector& other) {
  if (this == &other) return *this;
  // Storage is replaced only when the word count changes; otherwise the present buffer is
  // overwritten in place.
  if (wordsFor(other.bits_) != wordsFor(bits_)) {
    release();
    allocate(other.bits_);
  }
  bits_ = other.bits_;
  memcpy(words_, other.words_, sizeof(uint64_t) * wordsFor(bits_));
  return *this;
}

BitVector& BitVector::operator=(BitVector&& other) noexcept {
  if (this == &other) return *this;
  release();
  bits_ = other.bits_;
  // An inline word has to be copied, since taking the pointer would leave this object pointing
  // into the other one. A heap buffer just changes owner, and the source is left empty.
  if (other.words_ == &other.inline_) {
    inline_ = other.inline_;
    words_ = &inline_;
  } else {
    words_ = other.words_;
  }
  other.bits_ = 0;
  other.words_ = &other.inline_;
  other.inline_ = 0;
  return *this;
}

BitVector::~BitVector() { release(); }

void BitVector::allocate(int bits) {
  bits_ = std::max(bits, 0);
  int n = wordsFor(bits_);
  words_ = n <= 1 ? &inline_ : new uint64_t[n];
  // The inline word is cleared even for zero bits.
  std::fill(words_, words_ + std::max(n, 1), uint64_t{0});
}

void BitVector::release() {
  if (words_ != &inline_) delete[] words_;
  words_ = &inline_;
  inline_ = 0;
  bits_ = 0;
}

// The bits past the size in the last word stay clear, so that counts and comparisons can work
// on whole words.
void BitVector::maskTail() {
  int n = wordsFor(bits_);
  // With 70 bits, 70 & 63 is 6, so the last word keeps its low six bits. A multiple of 64 is
  // skipped, because its mask would be zero and wipe a full word.
  if (n > 0 && (bits_ & 63)) words_[n - 1] &= (uint64_t{1} << (bits_ & 63)) - 1;
}

void BitVector::reset(int value) {
  int n = wordsFor(bits_);
  std::fill(words_, words_ + n, value ? ~uint64_t{0} : uint64_t{0});
  maskTail();
}

int BitVector::ones() const {
  int total = 0;
  for (int k = 0, n = wordsFor(bits_); k < n; ++k) total += __builtin_popcountll(words_[k]);
  return total;
}

int BitVector::firstOne(int from) const {
  from = std::max(from, 0);
  if (from >= bits_) return -1;
  int k = from >> 6;
  // Starting from 70, this looks at word 1 with its low six bits masked off.
  uint64_t w = words_[k] & (~uint64_t{0} << (from & 63));
  for (int n = wordsFor(bits_);;) {
    if (w) return (k << 6) + __builtin_ctzll(w);
    if (++k >= n) return -1;
    w = words_[k];
  }
}

int BitVector::firstZero(int from) const {
  from = std::max(from, 0);
  if (from >= bits_) return -1;
  int k = from >> 6;
  uint64_t w = ~words_[k] & (~uint64_t{0} << (from & 63));
  for (int n = wordsFor(bits_);;) {
    if (w) {
      int i = (k << 6) + __builtin_ctzll(w);
      return i < bits_ ? i : -1;  // the clear tail past the size is no bit of the set
    }
    if (++k >= n) return -1;
    w = ~words_[k];
  }
}

int BitVector::lastOne() const {
  for (int k = wordsFor(bits_) - 1; k >= 0; --k)
    if (words_[k]) return (k << 6) + 63 - __builtin_clzll(words_[k]);
  return -1;
}

BitVector& BitVector::operator|=(const BitVector& other) {
  int n = std::min(wordsFor(bits_), wordsFor(other.bits_));
  for (int k = 0; k < n; ++k) words_[k] |= other.words_[k];
  // A longer operand may have set bits past this size within the last shared word.
  maskTail();
  return *this;
}

BitVector& BitVector::operator&=(const BitVector& other) {
  int n = wordsFor(bits_), m = wordsFor(other.bits_);
  // Words the other set lacks count as zeros.
  for (int k = 0; k < n; ++k) words_[k] = k < m ? words_[k] & other.words_[k] : 0;
  return *this;
}

BitVector& BitVector::operator-=(const BitVector& other) {
  int n = std::min(wordsFor(bits_), wordsFor(other.bits_));
  for (int k = 0; k < n; ++k) words_[k] &= ~other.words_[k];
  return *this;
}

BitVector& BitVector::complement() {
  for (int k = 0, n = wordsFor(bits_); k < n; ++k) words_[k] = ~words_[k];
  maskTail();
  return *this;
}

bool BitVector::operator==(const BitVector& other) const {
  return bits_ == other.bits_ && memcmp(words_, other.words_, sizeof(uint64_t) * wordsFor(bits_)) == 0;
}

string BitVector::to_string() const {
  string text;
  for (int i = 0; i < bits_; ++i) text += test(i) ? '1' : '0';
  return text;
}

void BitVector::changeSize(int bits) {
  bits = std::max(bits, 0);
  int n = wordsFor(bits), old = wordsFor(bits_);
  if (n != old) {
    uint64_t* w = n <= 1 ? &inline_ : new uint64_t[n];
    // The inline word is saved first because w may be that same word.
    uint64_t keep[1] = {words_[0]};
    const uint64_t* from = words_ == &inline_ ? keep : words_;
    for (int k = 0; k < n; ++k) w[k] = k < old ? from[k] : 0;
    if (words_ != &inline_) delete[] words_;
    words_ = w;
  }
  bits_ = bits;
  maskTail();  // a shrink drops the bits past the new size for good
}

uint32_t BitVector::word32(int k) const {
  // Even k is the low half: bits 32 to 63 are k = 1.
  uint64_t w = words_[k >> 1];
  return static_cast<uint32_t>((k & 1) ? w >> 32 : w);
}

void BitVector::setWord32(int k, uint32_t value) {
  uint64_t& w = words_[k >> 1];
  if (k & 1)
    w = (w & 0xffffffffULL) | (uint64_t{value} << 32);
  else
    w = (w & ~0xffffffffULL) | value;
  maskTail();
}

int BitArray::route(ZqStream& stream) {
  int bits = size();
  if (!xdr_int(stream.xdr(), &bits)) return 0;
  if (stream.isDecoding()) {
    if (bits < 0 || bits > MAX_ROUTED_BITS) {
      dprintfx(D_ALWAYS, "%s: Refused a bit array of %d bits on fd %d.\n", dprintf_command(), bits,
               stream.get_fd());
      return 0;
    }
    // Rounded up, so 33 bits ask for two words, and asked before the resize allocates anything.
    if (!stream.admitDecode(static_cast<uint64_t>(bits + 31) / 32, 4, 4)) return 0;
    resize(bits);
  }
  for (int k = 0, n = words32(); k < n; ++k) {
    u_int word = word32(k);
    if (!xdr_u_int(stream.xdr(), &word)) return 0;
    // Received bits past the size are dropped by setWord32().
    if (stream.isDecoding()) setWord32(k, word);
  }
  return 1;
}
