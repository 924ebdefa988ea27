/*
 * Implements the helpers that the object tests use to build, split and replay XDR records in
 * memory, and to fake a transaction with a chosen peer version. Wire collects what a test encodes
 * and takes the record apart into words, while readerOf goes the other way and frames handwritten
 * words as a record to decode.
 */
#include "tests/zqapi/object/ObjectTestSupport.h"

namespace objtest {

int Item::alive = 0;
long Item::matchCalls = 0;
int Tag::alive = 0;
std::vector<LocatedItem*> LocatedItem::registry;
int LocatedItem::lookups = 0;
bool AllocatedItem::refuse = false;

// The alive and matchCalls counters are not reset here, so a test should compare them with a value
// taken earlier. Clearing the registry drops the pointers without deleting the items.
void registerTestRecords() {
  ContextFactory& f = context_factory();
  f.add_context_allocator(kItemKind, []() -> Context* { return new Item; });
  f.add_context_allocator(kLocatedKind, []() -> Context* { return new LocatedItem; });
  f.add_context_allocator(kAllocatedKind, []() -> Context* { return new AllocatedItem; });
  f.add_context_allocator(kTagKind, []() -> Context* { return new Tag; });
  LocatedItem::registry.clear();
  LocatedItem::lookups = 0;
  AllocatedItem::refuse = false;
}

// "abcde" gives 5, 0x61626364, 0x65000000, and an empty text gives just 0. The cast to unsigned
// char keeps bytes above 0x7F from being sign-extended over the rest of the word.
std::vector<uint32_t> str(const char* text) {
  std::vector<uint32_t> out{static_cast<uint32_t>(strlen(text))};
  for (size_t i = 0; i < strlen(text); i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) {
      unsigned char c = i + k < strlen(text) ? static_cast<unsigned char>(text[i + k]) : 0;
      word = word << 8 | c;
    }
    out.push_back(word);
  }
  return out;
}

std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Wire::Wire() : memory_(new MemoryConnection), out_(memory_) { out_.encode(); }

std::vector<uint32_t> Wire::words() {
  EXPECT_TRUE(out_.endofrecord(1));
  bytes_ = memory_->written();
  std::vector<uint32_t> body;
  size_t at = 0;
  auto word = [&](size_t p) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(bytes_[p + k]);
    return v;
  };
  for (bool last = false; !last && at + 4 <= bytes_.size();) {
    // The top bit marks the last fragment and the other 31 bits give its length, so 0x80000008 is
    // a final fragment of 8 bytes.
    uint32_t header = word(at);
    last = (header & 0x80000000u) != 0;
    size_t length = header & 0x7fffffffu;
    at += 4;
    for (size_t k = 0; k + 4 <= length && at + k + 4 <= bytes_.size(); k += 4)
      body.push_back(word(at + k));
    at += length;
  }
  return body;
}

std::unique_ptr<ZqStream> Wire::reader() {
  // words() ends the record, so it runs here only if the test has not called it already.
  if (bytes_.empty()) words();
  auto s = std::make_unique<ZqStream>(
      new MemoryConnection(bytes_.data(), static_cast<unsigned>(bytes_.size())));
  s->decode();
  s->skiprecord();
  return s;
}

std::unique_ptr<ZqStream> readerOf(const std::vector<uint32_t>& body, size_t cut) {
  std::vector<char> bytes;
  auto put = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(v >> shift));
  };
  // Written from the full body size before the cut, so a cut record promises more bytes than
  // follow.
  put(0x80000000u | static_cast<uint32_t>(4 * body.size()));
  for (uint32_t v : body) put(v);
  bytes.resize(bytes.size() - std::min(cut, bytes.size()));
  auto s = std::make_unique<ZqStream>(
      new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  s->decode();
  s->skiprecord();
  return s;
}

namespace {
int g_version = -1;
char g_transaction;  // stands for a transaction: only the reader below looks at it
int readVersion(TransAction*) { return g_version; }
}  // namespace

PeerScope::PeerScope(int version) {
  g_version = version;
  previous_ = set_peer_version_reader(readVersion);
  Thread::self()->set_transaction(reinterpret_cast<TransAction*>(&g_transaction));
}

PeerScope::~PeerScope() {
  Thread::self()->set_transaction(nullptr);
  set_peer_version_reader(previous_);
}

}  // namespace objtest
