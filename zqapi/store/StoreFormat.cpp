/*
 * Turns records, journal heads, journal entries and close summaries into byte strings and checks
 * them when they are read back. Writers append fields at fixed offsets through put32 and put64,
 * and readers fetch them from the same offsets with get32 and get64, so each pair must change
 * together. One running checksum is chained over the separate pieces. The parsers that return text
 * give null for success and otherwise a fixed message. Reading a journal entry takes two steps:
 * parseEntryHead bounds the lengths, then entryWhole verifies the checksum once key and value are
 * at hand.
 */
#include "zqapi/store/StoreFormat.h"

#include <array>
#include <cstring>

namespace store_format {

namespace {

constexpr char kJournalMagic[8] = {'Z', 'Q', 'S', 'P', 'O', 'O', 'L', '\n'};
constexpr uint32_t kJournalVersion = 1;

// Precomputes the effect of eight shift-and-xor steps for every byte value, so that crc32cBytes
// needs one lookup per byte. The low bit goes first, hence the right shifts.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = make_table();

// Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(char(v >> (8 * i)));
}
// Each byte is widened to uint32_t before its shift; a plain int could not hold a high byte of
// 0x80 or more shifted by 24.
uint32_t get32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const unsigned char* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

}  // namespace

namespace {

// Works on the raw register. The inversion before and after belongs to crc32c, and crc32cWords
// keeps to the same convention, so the two are interchangeable.
uint32_t crc32cBytes(const unsigned char* p, size_t n, uint32_t crc) {
  while (n--) crc = kTable[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The processor's own CRC32C instruction, eight bytes a step: a start-up reads the whole
// journal through this, tens of megabytes for a large queue.
__attribute__((target("sse4.2"))) uint32_t crc32cWords(const unsigned char* p, size_t n,
                                                       uint32_t crc) {
  // Whole words first, then the rest byte by byte: 20 bytes take two word steps and four byte
  // steps. memcpy allows p to be unaligned.
  uint64_t c = crc;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    c = __builtin_ia32_crc32di(c, word);
  }
  crc = uint32_t(c);
  for (; n > 0; ++p, --n) crc = __builtin_ia32_crc32qi(crc, *p);
  return crc;
}
// The processor is asked once and the answer kept. crc32cWords may run only when this is true, as
// its instructions would otherwise be illegal.
bool hasCrcInstruction() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return has;
}
#endif

}  // namespace

// Passing an earlier result as crc continues that checksum: the inversion on entry undoes the one
// on the previous return. Checksumming a and then b this way equals checksumming the two joined,
// which lets callers cover key, head and body without copying them together.
uint32_t crc32c(const void* data, size_t n, uint32_t crc) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (hasCrcInstruction()) return ~crc32cWords(p, n, ~crc);
#endif
  return ~crc32cBytes(p, n, ~crc);
}

// Fields sit at offsets 0 (mark), 2 (version), 3 (flags), 4 (kind), 8 (sequence), 16 (body length)
// and 20 (checksum), with the body at 24. The body may be at most kMaxBody bytes, since unframe
// refuses more.
std::string frame(std::string_view key, uint32_t kind, uint64_t seq, std::string_view body) {
  std::string out;
  out.reserve(kFrameSize + body.size());
  out.push_back('Z');
  out.push_back('R');
  out.push_back(char(kFrameVersion));
  out.push_back(0);
  put32(out, kind);
  put64(out, seq);
  put32(out, uint32_t(body.size()));
  // The key is not stored in the frame but does enter the checksum, so a value found under a
  // different key fails in unframe. out holds exactly the 20 head bytes when it is added.
  uint32_t crc = crc32c(key.data(), key.size());
  crc = crc32c(out.data(), out.size(), crc);
  crc = crc32c(body.data(), body.size(), crc);
  put32(out, crc);
  out.append(body);
  return out;
}

const char* unframe(std::string_view key, std::string_view value, Frame& f) {
  if (value.size() < kFrameSize) return "value shorter than its frame";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
  if (p[0] != 'Z' || p[1] != 'R') return "no record frame";
  if (p[2] != kFrameVersion) return "unknown record format version";
  uint64_t len = get32(p + 16);
  if (len > kMaxBody) return "record length beyond the limit";
  // The length must account for the value exactly: a value of 34 bytes needs a stored length of
  // 10. The size test at the top keeps this subtraction from wrapping.
  if (len != value.size() - kFrameSize) return "record length does not match the value";
  uint32_t crc = crc32c(key.data(), key.size());
  crc = crc32c(p, 20, crc);
  crc = crc32c(p + kFrameSize, len, crc);
  if (crc != get32(p + 20)) return "record checksum mismatch";
  // f is filled only after the last check, so a refused value leaves it unchanged. The body is a
  // view and lives no longer than the bytes behind value.
  f.kind = get32(p + 4);
  f.seq = get64(p + 8);
  f.body = value.substr(kFrameSize);
  return nullptr;
}

// The layout is magic 8, version 4, zero 4, base_seq 8, zero 4 and checksum 4, together
// kJournalHeadSize. The checksum comes last and covers the 28 bytes before it.
std::string journalHead(uint64_t base_seq) {
  std::string out(kJournalMagic, sizeof kJournalMagic);
  put32(out, kJournalVersion);
  put32(out, 0);
  put64(out, base_seq);
  put32(out, 0);
  put32(out, crc32c(out.data(), out.size()));
  return out;
}

const char* parseJournalHead(const void* head, uint64_t& base_seq) {
  const unsigned char* p = static_cast<const unsigned char*>(head);
  if (std::memcmp(p, kJournalMagic, sizeof kJournalMagic) != 0) return "not a spool store journal";
  // The checksum is tested before the version, so an unknown version is reported only for a head
  // that is otherwise intact.
  if (crc32c(p, kJournalHeadSize - 4) != get32(p + kJournalHeadSize - 4))
    return "journal head checksum mismatch";
  if (get32(p + 8) != kJournalVersion) return "unknown journal format version";
  base_seq = get64(p + 16);
  return nullptr;
}

std::string entry(Op op, uint64_t seq, std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(kEntryHeadSize + key.size() + value.size());
  put32(out, kEntryMagic);
  out.push_back(char(op));
  out.append(3, '\0');
  put32(out, uint32_t(key.size()));
  put32(out, uint32_t(value.size()));
  put64(out, seq);
  // Taken while out holds just the first 24 head bytes; entryWhole covers the same range as
  // kEntryHeadSize - 4.
  uint32_t crc = crc32c(out.data(), out.size());
  crc = crc32c(key.data(), key.size(), crc);
  crc = crc32c(value.data(), value.size(), crc);
  put32(out, crc);
  out.append(key);
  out.append(value);
  return out;
}

// The length fields of h are filled before they are judged, so h may be used only after a null
// return. The bounds depend on the operation: a stored value has at least its frame, a delete has
// a key alone, a close has a summary alone.
const char* parseEntryHead(const void* head, EntryHead& h) {
  const unsigned char* p = static_cast<const unsigned char*>(head);
  if (get32(p) != kEntryMagic) return "no journal entry";
  if (p[5] || p[6] || p[7]) return "journal entry head damaged";
  h.key_len = get32(p + 8);
  h.value_len = get32(p + 12);
  h.seq = get64(p + 16);
  h.crc = get32(p + 24);
  switch (p[4]) {
    case uint8_t(Op::Store):
      if (h.key_len == 0 || h.key_len > kMaxKey + 1 || h.value_len < kFrameSize ||
          h.value_len > kMaxEntryValue)
        return "journal entry lengths out of bounds";
      break;
    case uint8_t(Op::Delete):
      if (h.key_len == 0 || h.key_len > kMaxKey + 1 || h.value_len != 0)
        return "journal entry lengths out of bounds";
      break;
    case uint8_t(Op::Close):
      if (h.key_len != 0 || h.value_len != kCloseSummarySize)
        return "journal entry lengths out of bounds";
      break;
    default:
      return "unknown journal entry";
  }
  h.op = Op(p[4]);
  return nullptr;
}

// head must be the same raw bytes that parseEntryHead read, and key and value must have the
// lengths it found.
bool entryWhole(const EntryHead& h, const void* head, std::string_view key, std::string_view value) {
  uint32_t crc = crc32c(head, kEntryHeadSize - 4);
  crc = crc32c(key.data(), key.size(), crc);
  crc = crc32c(value.data(), value.size(), crc);
  return crc == h.crc;
}

// Seven fields of 8 bytes make up kCloseSummarySize. Signed times travel as their 64-bit pattern,
// and decodeClose casts them back, so negative ones survive.
std::string encodeClose(const CloseSummary& s) {
  std::string out;
  put64(out, s.size);
  put64(out, uint64_t(s.mtime_sec));
  put64(out, uint64_t(s.mtime_nsec));
  put64(out, uint64_t(s.ctime_sec));
  put64(out, uint64_t(s.ctime_nsec));
  put64(out, s.inode);
  put64(out, s.records);
  return out;
}

bool decodeClose(std::string_view v, CloseSummary& s) {
  if (v.size() != kCloseSummarySize) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(v.data());
  s.size = get64(p);
  s.mtime_sec = int64_t(get64(p + 8));
  s.mtime_nsec = int64_t(get64(p + 16));
  s.ctime_sec = int64_t(get64(p + 24));
  s.ctime_nsec = int64_t(get64(p + 32));
  s.inode = get64(p + 40);
  s.records = get64(p + 48);
  return true;
}

}  // namespace store_format
