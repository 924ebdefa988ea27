#pragma once
// Byte layouts of the spool stores (docs/stores.md): the frame that every stored value
// carries, and the entries of a store's journal (its ".dir" file). Numbers are
// little-endian; checksums are CRC-32C.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace store_format {

uint32_t crc32c(const void* data, size_t n, uint32_t crc = 0);

// Bounds on what a store holds; a stored length beyond them is damage, not an allocation.
constexpr size_t kMaxKey = 1024;             // a caller's key, in bytes
constexpr size_t kMaxBody = size_t(64) << 20;  // a record's body, in bytes

// Frame of a stored value: "ZR", version, flags (0), record kind, sequence number of the
// change that wrote it, body length, checksum over key, frame head and body; then the body.
constexpr size_t kFrameSize = 24;
constexpr uint8_t kFrameVersion = 1;

struct Frame {
  uint32_t kind = 0;
  uint64_t seq = 0;
  std::string_view body;  // points into the value unframe() checked
};

std::string frame(std::string_view key, uint32_t kind, uint64_t seq, std::string_view body);
// Checks a value read back under key; null when it is whole (f filled), else what is wrong.
const char* unframe(std::string_view key, std::string_view value, Frame& f);

// Journal file: a head naming the format and the sequence number the file starts from,
// then entries appended one change at a time.
constexpr size_t kJournalHeadSize = 32;
std::string journalHead(uint64_t base_seq);
// Null and base_seq set when head (at least kJournalHeadSize bytes) is a valid head.
const char* parseJournalHead(const void* head, uint64_t& base_seq);

enum class Op : uint8_t { Store = 1, Delete = 2, Close = 3 };

// Entry: magic, op, 3 zero bytes, key length, value length, sequence number, checksum over
// the 24 bytes before it and the key and value; then key and value.
constexpr size_t kEntryHeadSize = 28;
constexpr uint32_t kEntryMagic = 0x454a515a;  // "ZQJE"
// The largest value an entry may carry (a frame around the largest body).
constexpr size_t kMaxEntryValue = kFrameSize + kMaxBody;

struct EntryHead {
  Op op = Op::Store;
  uint32_t key_len = 0;
  uint32_t value_len = 0;
  uint64_t seq = 0;
  uint32_t crc = 0;
  size_t size() const { return kEntryHeadSize + key_len + value_len; }
};

std::string entry(Op op, uint64_t seq, std::string_view key, std::string_view value);
// Reads an entry head (kEntryHeadSize bytes); null when its fields are possible, else what
// is wrong. The checksum is checked by entryWhole once key and value are read.
const char* parseEntryHead(const void* p, EntryHead& h);
bool entryWhole(const EntryHead& h, const void* head, std::string_view key, std::string_view value);

// What a clean close records of the ".pag" file, so that the next open can trust it.
struct CloseSummary {
  uint64_t size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  uint64_t inode = 0;
  uint64_t records = 0;
  bool operator==(const CloseSummary&) const = default;
};
constexpr size_t kCloseSummarySize = 56;
std::string encodeClose(const CloseSummary& s);
bool decodeClose(std::string_view v, CloseSummary& s);

}  // namespace store_format
