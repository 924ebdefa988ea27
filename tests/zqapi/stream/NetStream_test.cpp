#include "lib/stream/ZqStream.h"

#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/util/SimpleVector.h"

namespace {

std::vector<char> be(std::initializer_list<uint32_t> words) {
  std::vector<char> out;
  for (uint32_t w : words)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(w >> shift));
  return out;
}

// One record whose body is the given words.
std::vector<char> record(std::initializer_list<uint32_t> words) {
  std::vector<char> out = be({0x80000000u | static_cast<uint32_t>(4 * words.size())});
  std::vector<char> body = be(words);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::unique_ptr<ZqStream> reader(const std::vector<char>& bytes) {
  auto s = std::make_unique<ZqStream>(
      new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
  s->decode();
  s->skiprecord();
  return s;
}

// A writer and a reader joined by memory (the reader starts once the writer is done) or by
// a pipe.
class Channel {
 public:
  explicit Channel(bool pipe) : pipe_(pipe) {
    if (pipe_) {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      out_ = std::make_unique<ZqStream>(new FdConnection(fds[1], true));
      in_ = std::make_unique<ZqStream>(new FdConnection(fds[0], true));
      in_->setTimeout(5);  // a broken test fails instead of hanging
    } else {
      memory_ = new MemoryConnection;
      out_ = std::make_unique<ZqStream>(memory_);
    }
    out_->encode();
  }
  ZqStream& out() { return *out_; }
  ZqStream& in() {
    if (!in_) {
      bytes_ = memory_->written();
      in_ = std::make_unique<ZqStream>(
          new MemoryConnection(bytes_.data(), static_cast<unsigned>(bytes_.size())));
    }
    return *in_;
  }

 private:
  bool pipe_;
  MemoryConnection* memory_ = nullptr;
  std::vector<char> bytes_;
  std::unique_ptr<ZqStream> out_, in_;
};

const std::string kLongText(10000, 'q');  // spans several 4096-byte buffers

}  // namespace

class RoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(RoundTrip, EveryPrimitiveComesBackAsSent) {
  Channel ch(GetParam());
  ZqStream& out = ch.out();
  std::vector<int> ints{INT_MIN, -1, 0, 1, INT_MAX};
  std::vector<unsigned> uints{0u, 1u, UINT_MAX};
  std::vector<int64_t> longs{INT64_MIN, -1, 0x0102030405060708LL, INT64_MAX};
  std::vector<uint64_t> ulongs{0u, UINT64_MAX, 1ULL << 40};
  std::vector<std::string> texts{"", "a", "abcd", std::string(23, 'x'), std::string(24, 'y'),
                                 kLongText};
  std::vector<std::string> blobs{"", std::string("\x01\x00\x02", 3), std::string(9000, '\0')};
  for (int v : ints) ASSERT_EQ(out.route(v), 1);
  for (unsigned v : uints) ASSERT_EQ(out.route(v), 1);
  for (int64_t v : longs) ASSERT_EQ(out.route(v), 1);
  for (uint64_t v : ulongs) ASSERT_EQ(out.route(v), 1);
  for (const std::string& t : texts) {
    string s(t.c_str());
    ASSERT_EQ(out.route(s), 1);
  }
  for (std::string& b : blobs) {
    datum d{b.data(), static_cast<int>(b.size())};
    ASSERT_EQ(out.route(&d), 1);
  }
  ASSERT_TRUE(out.endofrecord(1));
  int second = 42;
  ASSERT_EQ(out.route(second), 1);
  ASSERT_TRUE(out.endofrecord(1));

  ZqStream& in = ch.in();
  in.decode();
  ASSERT_TRUE(in.skiprecord());
  for (int v : ints) {
    int got = 7;
    ASSERT_EQ(in.route(got), 1);
    EXPECT_EQ(got, v);
  }
  for (unsigned v : uints) {
    unsigned got = 7;
    ASSERT_EQ(in.route(got), 1);
    EXPECT_EQ(got, v);
  }
  for (int64_t v : longs) {
    int64_t got = 7;
    ASSERT_EQ(in.route(got), 1);
    EXPECT_EQ(got, v);
  }
  for (uint64_t v : ulongs) {
    uint64_t got = 7;
    ASSERT_EQ(in.route(got), 1);
    EXPECT_EQ(got, v);
  }
  for (const std::string& t : texts) {
    string got("stale");
    ASSERT_EQ(in.route(got), 1);
    EXPECT_EQ(std::string(got.data()), t);
  }
  for (const std::string& b : blobs) {
    datum got{nullptr, 0};
    ASSERT_EQ(in.route(&got), 1);
    EXPECT_EQ(std::string(got.dptr ? got.dptr : "", static_cast<size_t>(got.dsize)), b);
    in.setFreeMode();
    EXPECT_EQ(in.route(&got), 1);
    EXPECT_EQ(got.dptr, nullptr);
    EXPECT_EQ(got.dsize, 0);
    in.decode();
  }
  ASSERT_TRUE(in.skiprecord());
  int got = 0;
  ASSERT_EQ(in.route(got), 1);
  EXPECT_EQ(got, 42);
}

TEST_P(RoundTrip, SkipRecordPassesWhatWasNotRead) {
  Channel ch(GetParam());
  for (int v : {1, 2, 3}) ASSERT_EQ(ch.out().route(v), 1);
  ASSERT_TRUE(ch.out().endofrecord(1));
  int four = 4;
  ASSERT_EQ(ch.out().route(four), 1);
  ASSERT_TRUE(ch.out().endofrecord(1));

  ZqStream& in = ch.in();
  in.decode();
  in.skiprecord();
  int got = 0;
  ASSERT_EQ(in.route(got), 1);
  EXPECT_EQ(got, 1);
  ASSERT_TRUE(in.skiprecord());
  ASSERT_EQ(in.route(got), 1);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(in.route(got), 0);  // nothing beyond the end of the record
}

// A record read ahead is then decoded from memory: the peer may be gone by then, and the read
// stops at the record's end without waiting for the next one (the peer waits for a reply).
TEST(NetRecordStreamReadAhead, TakesTheRestOfTheRecordAndNoMore) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_unique<ZqStream>(new FdConnection(fds[1], true));
  ZqStream in(new FdConnection(fds[0], true));
  in.setTimeout(5);  // a read that waited for the next record would fail
  out->encode();
  int first = 7;
  string text(kLongText.c_str());
  ASSERT_EQ(out->route(first), 1);
  ASSERT_EQ(out->route(text), 1);  // several fragments
  ASSERT_TRUE(out->endofrecord(1));

  in.decode();
  in.skiprecord();
  int got = 0;
  ASSERT_EQ(in.route(got), 1);
  EXPECT_EQ(got, 7);
  ASSERT_EQ(in.readAhead(1 << 20), 1);
  out.reset();  // the peer has gone
  string back;
  ASSERT_EQ(in.route(back), 1);
  EXPECT_EQ(std::string(back.data()), kLongText);
  EXPECT_EQ(in.route(got), 0);  // the end of the record
  EXPECT_EQ(in.readAhead(1 << 20), 1);  // the record is all here already
}

TEST(NetRecordStreamReadAhead, ARecordLongerThanTheLimitIsRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ZqStream out(new FdConnection(fds[1], true));
  ZqStream in(new FdConnection(fds[0], true));
  in.setTimeout(5);
  out.encode();
  int first = 1;
  string text(kLongText.c_str());
  ASSERT_EQ(out.route(first), 1);
  ASSERT_EQ(out.route(text), 1);
  ASSERT_TRUE(out.endofrecord(1));
  in.decode();
  in.skiprecord();
  int got = 0;
  ASSERT_EQ(in.route(got), 1);
  EXPECT_EQ(in.readAhead(1000), 0);
}

// A field that an older form leaves out at the end of its record: read when sent, -1 when the
// record ended before it, 0 when the peer's bytes stop inside the record (a peer gone is not
// an older form).
TEST(ZqStreamTrailing, AnEndedRecordIsTheOlderFormAndACutOneAFailure) {
  struct Case {
    const char* what;
    bool sent;  // the trailing int and text are in the record
    size_t cut; // bytes taken off the end of what was written
    int answer;
  } cases[] = {
      {"both sent", true, 0, 1},
      {"the record ends before them", false, 0, -1},
      {"the peer's bytes stop inside the record", true, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* memory = new MemoryConnection;
    {
      ZqStream out(memory);
      out.encode();
      int first = 5, code = 256;
      string machine("node7");
      ASSERT_EQ(out.route(first), 1);
      if (c.sent) ASSERT_TRUE(out.route(code) && out.route(machine));
      ASSERT_TRUE(out.endofrecord(1));
      std::vector<char> bytes = memory->written();
      bytes.resize(bytes.size() - c.cut);
      ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())));
      in.decode();
      in.skiprecord();
      int got = 0, code_back = -1;
      string machine_back("unset");
      ASSERT_EQ(in.route(got), 1);
      EXPECT_EQ(in.routeTrailing(code_back), c.answer);
      EXPECT_EQ(in.routeTrailing(machine_back), c.answer);
      if (c.answer == 1) {
        EXPECT_EQ(code_back, 256);
        EXPECT_STREQ(machine_back.data(), "node7");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RoundTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Pipe" : "Memory";
                         });

TEST(NetStreamWire, EncodingsAreXdrWords) {
  auto* memory = new MemoryConnection;
  ZqStream s(memory);
  int64_t wide = -2;
  string text("abcde");
  char bytes[] = {1, 2, 3};
  datum d{bytes, 3};
  ASSERT_EQ(s.route(wide), 1);
  ASSERT_EQ(s.route(text), 1);
  ASSERT_EQ(s.route(&d), 1);
  ASSERT_TRUE(s.endofrecord(1));
  EXPECT_EQ(memory->written(), record({0xFFFFFFFFu, 0xFFFFFFFEu, 5, 0x61626364u, 0x65000000u, 3,
                                       0x01020300u}));
}

// An encode only reads what it sends, so that a value every thread shares (a part's defaults)
// can be sent by several at once: values on a read-only page go out, in place in the buffer
// and through the handle's routine alike, without a write to them.
TEST(NetStreamWire, AnEncodeWritesNothingIntoTheValuesItSends) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* word = static_cast<int*>(mem);
  auto* wide = reinterpret_cast<int64_t*>(static_cast<char*>(mem) + 64);
  auto* unsignedWide = reinterpret_cast<uint64_t*>(static_cast<char*>(mem) + 128);
  *word = -7;
  *wide = -9;
  *unsignedWide = 5;
  ASSERT_EQ(mprotect(mem, static_cast<size_t>(page), PROT_READ), 0);
  EXPECT_EXIT(
      {
        ZqStream s(new MemoryConnection);
        // Enough to fill buffers: some values meet a buffer's end and take the routine.
        for (int i = 0; i < 2000; ++i)
          if (!s.route(*word) || !s.route(*wide) || !s.route(*unsignedWide)) _exit(2);
        _exit(s.endofrecord(1) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  munmap(mem, static_cast<size_t>(page));
}

// The XDR library's own record layer writing into memory: the reference for the stream's
// bytes on the wire.
class ClassicWriter {
 public:
  explicit ClassicWriter(unsigned size) {
    xdrrec_create(&xdr_, size, size, this, nullptr, write);
    xdr_.x_op = XDR_ENCODE;
  }
  ~ClassicWriter() { xdr_destroy(&xdr_); }
  XDR* xdr() { return &xdr_; }
  const std::vector<char>& bytes() const { return bytes_; }

 private:
  static int write(void* self, void* buffer, int length) {
    auto* w = static_cast<ClassicWriter*>(self);
    w->bytes_.insert(w->bytes_.end(), static_cast<char*>(buffer),
                     static_cast<char*>(buffer) + length);
    return length;
  }
  XDR xdr_;
  std::vector<char> bytes_;
};

// Integers, texts and arrays are written and read in place in the buffer when they lie whole
// in it: with small buffers and every offset of a lead-in, each crosses the end of a buffer and
// of a fragment somewhere, and the bytes stay those of the classic layer (which sends a
// buffer that bytes fill exactly at once, and keeps short records together in the buffer
// unless flushed), and read back as written.
TEST(NetStreamWire, InPlaceRoutesKeepTheClassicBytesAcrossEveryBoundary) {
  constexpr unsigned kBuffer = 128;  // 31 words after the fragment's header
  const std::vector<std::string> texts{"", "a", "abc", "abcd", "abcde", std::string(27, 't'),
                                       std::string(120, 'u'), std::string(300, 'v')};
  for (int lead = 0; lead < 70; ++lead) {
    for (const std::string& text : texts) {
      SCOPED_TRACE("lead " + std::to_string(lead) + ", text of " + std::to_string(text.size()));
      const bool flush = lead % 2 == 0;
      Vector<int> array(0, 5);
      for (int k = 0; k < 40; ++k) array.insert(1000 + k);
      const int64_t wide = 0x0102030405060708LL;

      auto* memory = new MemoryConnection;
      ZqStream out(memory, kBuffer, kBuffer);
      ClassicWriter classic(kBuffer);
      XDR* x = classic.xdr();
      for (int k = 0; k < lead; ++k) {
        ASSERT_EQ(out.route(k), 1);
        ASSERT_TRUE(xdr_int(x, &k));
      }
      int number = -lead;
      string s(text.c_str());
      int64_t w = wide;
      ASSERT_EQ(out.route(number), 1);
      ASSERT_EQ(out.route(s), 1);
      ASSERT_EQ(out.route(w), 1);
      ASSERT_EQ(out.route(array), 1);
      ASSERT_EQ(out.route(s), 1);  // the record's last item
      ASSERT_TRUE(out.endofrecord(flush));
      int after = 77;
      ASSERT_EQ(out.route(after), 1);
      ASSERT_TRUE(out.endofrecord(1));

      ASSERT_TRUE(xdr_int(x, &number));
      u_int length = static_cast<u_int>(text.size());
      ASSERT_TRUE(xdr_u_int(x, &length));
      ASSERT_TRUE(xdr_opaque(x, const_cast<char*>(text.data()), length));
      ASSERT_TRUE(xdr_int64_t(x, &w));
      int count = array.size(), increment = 5;
      ASSERT_TRUE(xdr_int(x, &count));
      ASSERT_TRUE(xdr_int(x, &increment));
      for (int k = 0; k < array.size(); ++k) ASSERT_TRUE(xdr_int(x, &array[k]));
      ASSERT_TRUE(xdr_u_int(x, &length));
      ASSERT_TRUE(xdr_opaque(x, const_cast<char*>(text.data()), length));
      ASSERT_TRUE(xdrrec_endofrecord(x, flush));
      ASSERT_TRUE(xdr_int(x, &after));
      ASSERT_TRUE(xdrrec_endofrecord(x, 1));
      ASSERT_EQ(memory->written(), classic.bytes());

      // Read back through buffers of another size, so that their ends fall elsewhere.
      const std::vector<char>& bytes = memory->written();
      ZqStream in(new MemoryConnection(bytes.data(), static_cast<unsigned>(bytes.size())), 100,
                  100);
      in.decode();
      ASSERT_TRUE(in.skiprecord());
      for (int k = 0; k < lead; ++k) {
        int got = -1;
        ASSERT_EQ(in.route(got), 1);
        ASSERT_EQ(got, k);
      }
      int gotNumber = 1;
      string gotText("stale");
      int64_t gotWide = 0;
      Vector<int> gotArray(0, 5);
      ASSERT_EQ(in.route(gotNumber), 1);
      ASSERT_EQ(in.route(gotText), 1);
      ASSERT_EQ(in.route(gotWide), 1);
      ASSERT_EQ(in.route(gotArray), 1);
      EXPECT_EQ(gotNumber, -lead);
      EXPECT_EQ(std::string(gotText.data()), text);
      EXPECT_EQ(gotWide, wide);
      ASSERT_EQ(gotArray.size(), array.size());
      for (int k = 0; k < array.size(); ++k) EXPECT_EQ(gotArray[k], array[k]);
      string last("stale");
      ASSERT_EQ(in.route(last), 1);
      EXPECT_EQ(std::string(last.data()), text);
      EXPECT_EQ(in.route(gotNumber), 0);  // nothing beyond the record's end
      ASSERT_TRUE(in.skiprecord());
      ASSERT_EQ(in.route(gotNumber), 1);
      EXPECT_EQ(gotNumber, 77);
    }
  }
}

TEST(NetStreamLimits, TextLengthsAreBoundedPerRecord) {
  struct Case {
    const char* name;
    uint64_t limit;
    std::vector<std::string> texts;
    int good;  // how many decode before the first refusal
  } cases[] = {
      {"at the limit", 10, {"0123456789"}, 1},
      {"one beyond", 10, {"0123456789a"}, 0},
      {"two that fit together", 12, {"abcdef", "ghijkl"}, 2},
      {"the second exceeds the rest", 11, {"abcdef", "ghijkl"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* memory = new MemoryConnection;
    {
      ZqStream out(memory);
      for (const std::string& t : c.texts) {
        string s(t.c_str());
        out.route(s);
      }
      out.endofrecord(1);
      string again(c.texts[0].c_str());
      out.route(again);
      out.endofrecord(1);
      auto in = reader(memory->written());
      in->setDecodeLimit(c.limit);
      int good = 0;
      for (size_t k = 0; k < c.texts.size(); ++k) {
        string got;
        if (!in->route(got)) break;
        ++good;
      }
      EXPECT_EQ(good, c.good);
      ASSERT_TRUE(in->skiprecord());  // a new record has the whole limit again
      string got;
      EXPECT_EQ(in->route(got), c.texts[0].size() <= c.limit ? 1 : 0);
    }
  }
}

// The reading end of a pipe positioned on a record that holds only a length word: nothing
// on a pipe tells how much more will come.
std::unique_ptr<ZqStream> pipeWithLength(unsigned length) {
  int fds[2];
  if (::pipe(fds) != 0) return nullptr;
  {
    ZqStream out(new FdConnection(fds[1], true));
    out.route(length);
    out.endofrecord(1);
  }
  auto in = std::make_unique<ZqStream>(new FdConnection(fds[0], true));
  in->setTimeout(5);
  in->decode();
  in->skiprecord();
  return in;
}

TEST(NetStreamLimits, ForgedLengthsFailBeforeAllocating) {
  // A length the record cannot hold.
  auto in = reader(record({0x7FFFFFF0u, 0x61626364u}));
  string text("kept");
  EXPECT_EQ(in->route(text), 0);
  EXPECT_STREQ(text.data(), "kept");

  auto blob = reader(record({0xFFFFFFF0u}));
  datum d{nullptr, 0};
  EXPECT_EQ(blob->route(&d), 0);
  EXPECT_EQ(d.dptr, nullptr);

  // On a pipe nothing tells how much will come: the decode limit holds.
  auto pin = pipeWithLength(100u << 20);
  EXPECT_EQ(pin->route(&d), 0);
  EXPECT_EQ(d.dptr, nullptr);
}

// A datum with a bound of its own (a file's chunk) is refused by its length word alone, even
// where the decode limit would let it be allocated; at the bound it is taken.
TEST(NetStreamLimits, ADatumAboveItsBoundIsRefusedBeforeAllocating) {
  auto pin = pipeWithLength(1u << 30);
  pin->setDecodeLimit(uint64_t(2) << 30);
  datum d{nullptr, 0};
  EXPECT_EQ(pin->route(&d, 64 * 1024), 0);
  EXPECT_EQ(d.dptr, nullptr);

  auto in = reader(record({4, 0x41424344u}));
  ASSERT_EQ(in->route(&d, 4), 1);
  EXPECT_EQ(std::string(d.dptr, 4), "ABCD");
  delete[] d.dptr;
}

TEST(NetStreamLimits, TextWithNulInsideIsRefused) {
  auto in = reader(record({3, 0x61006200u}));
  string text;
  EXPECT_EQ(in->route(text), 0);
}

TEST(NetStreamDatum, DecodingReplacesHeldBytesAndFreePassReleasesThem) {
  auto in = reader(record({2, 0x41420000u, 1, 0x43000000u}));
  datum d{nullptr, 0};
  ASSERT_EQ(in->route(&d), 1);
  EXPECT_EQ(std::string(d.dptr, 2), "AB");
  ASSERT_EQ(in->route(&d), 1);  // the first bytes are freed, not leaked
  EXPECT_EQ(std::string(d.dptr, 1), "C");
  in->setFreeMode();
  EXPECT_EQ(in->route(&d), 1);
  EXPECT_EQ(d.dptr, nullptr);
  EXPECT_EQ(in->route(static_cast<datum*>(nullptr)), 0);
}

TEST(NetStreamDatum, RecordRoutedIntoABufferIsReadBackFromIt) {
  auto* memory = new MemoryConnection;
  std::unique_ptr<datum> buffer;
  {
    ZqStream out(memory);
    string name("job map");
    int number = 0x3A000069;
    out.route(name);
    out.route(number);
    out.endofrecord(1);
    buffer.reset(memory->writtenDatum());
  }
  ZqStream in(new MemoryConnection(*buffer));
  in.decode();
  in.skiprecord();
  string name;
  int number = 0;
  ASSERT_EQ(in.route(name), 1);
  ASSERT_EQ(in.route(number), 1);
  EXPECT_STREQ(name.data(), "job map");
  EXPECT_EQ(number, 0x3A000069);
  in.setFreeMode();
  EXPECT_EQ(in.route(buffer.get()), 1);
  EXPECT_EQ(buffer->dptr, nullptr);
}

TEST(NetStreamState, ClosedStreamAnswersMinusOneAndFailsRoutes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ZqStream s(new FdConnection(fds[1], true));
  ::close(fds[0]);
  EXPECT_EQ(s.get_fd(), fds[1]);
  s.close();
  EXPECT_EQ(s.connection(), nullptr);
  char byte = 0;
  EXPECT_EQ(s.get_fd(), -1);
  EXPECT_EQ(s.read(&byte, 1), -1);
  EXPECT_EQ(s.write(&byte, 1), -1);
  EXPECT_EQ(s.send(&byte, 1), -1);
  EXPECT_EQ(s.sendto(&byte, 1), -1);
  EXPECT_EQ(s.recvfrom(&byte, 1), -1);
  int v = 1;
  s.route(v);
  EXPECT_FALSE(s.endofrecord(1));
  s.decode();
  EXPECT_EQ(s.route(v), 0);
}

TEST(NetStreamState, RoutingStateDefaults) {
  ZqStream s(new MemoryConnection);
  EXPECT_TRUE(s.isEncoding());
  EXPECT_EQ(s.remoteVersion(), 191);
  s.setRouteFlag(0x3100001Fu);
  EXPECT_EQ(s.transactionNumber(), 0x1F);
  EXPECT_EQ(s.routeFlag(), 0x3100001Fu);
  EXPECT_EQ(s.decodeLimit(), 16u << 20);
  EXPECT_EQ(s.timeout(), NetRecordStream::timeout_interval);
}
