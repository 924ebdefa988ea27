/*
 * Checks the connections beneath ZqStream over real descriptors (pipes, a socket pair, loopback
 * UDP, an unlinked temporary file) and over a buffer in memory. A ZqStream takes an FdConnection
 * and moves values through it with route, which answers 0 on failure; the reading tests call
 * decode and then skiprecord before the first route. The flag given to FdConnection settles who
 * closes the descriptor: with true the tests leave that to the connection, with false they keep
 * it.
 */
#include "lib/stream/StreamConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "lib/stream/ZqStream.h"
#include "lib/util/SimpleVector.h"

namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int fd[2];
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The one test in which real time passes: a peer that sends nothing.
TEST(FdConnection, SilentPeerTimesOut) {
  Pipe p;
  // The write end stays open in p, so the reader meets silence and not end of input.
  ZqStream in(new FdConnection(p.fd[0], false));
  in.setTimeout(1);
  in.decode();
  in.skiprecord();
  const auto start = std::chrono::steady_clock::now();
  int v = 0;
  EXPECT_EQ(in.route(v), 0);
  const double waited = secondsSince(start);
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 4.0);
  EXPECT_EQ(in.connection()->error(), ETIMEDOUT);
}

TEST(FdConnection, EndOfInputFailsAtOnce) {
  Pipe p;
  {
    ZqStream out(new FdConnection(p.fd[1], true));
    // The stream now closes the write end, so Pipe must forget it or the same number would be
    // closed twice.
    p.fd[1] = -1;
    int v = 5;
    out.route(v);  // never ends its record
  }
  ZqStream in(new FdConnection(p.fd[0], false));
  in.setTimeout(30);
  in.decode();
  in.skiprecord();
  const auto start = std::chrono::steady_clock::now();
  int v = 0;
  EXPECT_EQ(in.route(v), 0);
  // Far below the 30 second time-out, so the failure came from end of input and not from waiting.
  EXPECT_LT(secondsSince(start), 10.0);
}

TEST(FdConnection, VanishedSocketPeerIsAnErrorNotASignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  FdConnection c(sv[0], true);
  char byte = 'x';
  EXPECT_EQ(c.write(&byte, 1), -1);
  EXPECT_EQ(c.error(), EPIPE);
}

TEST(FdConnection, DatagramsAnswerTheStoredPeer) {
  auto bound = [](sockaddr_in& a) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Binding to port 0 lets the system choose a free port; this call writes the choice back into
    // a.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return fd;
  };
  sockaddr_in a_addr, b_addr;
  ZqStream a(new FdConnection(bound(a_addr), true));
  ZqStream b(new FdConnection(bound(b_addr), true));
  a.setTimeout(5);
  b.setTimeout(5);
  a.setPeerAddress(reinterpret_cast<sockaddr*>(&b_addr), sizeof b_addr);
  ASSERT_EQ(a.sendto("ping", 4), 4);
  char buf[8] = {};
  ASSERT_EQ(b.recvfrom(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(b.sendto("pong", 4), 4);  // back to where the ping came from
  ASSERT_EQ(a.recvfrom(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST(FdConnection, FileKnowsWhatRemainsAndBoundsCounts) {
  char path[] = "/tmp/zq_stream_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  {
    ZqStream out(new FdConnection(fd, false));
    unsigned words[] = {5000, 5, 1, 2};  // claims 5000 elements, holds 2
    for (unsigned& w : words) out.route(w);
    out.endofrecord(1);
  }
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  FdConnection probe(fd, false);
  // Four 4-byte words make 16 bytes and the record framing adds 4, counted from the rewound
  // offset.
  EXPECT_EQ(probe.remaining(), 20);

  // Well inside the decode limit, but more than the file holds.
  ZqStream in(new FdConnection(fd, true));
  in.decode();
  in.skiprecord();
  Vector<int> v(0, 5);
  v.insert(9);
  // The refused count leaves the vector as it was, with its one element and capacity of 5.
  EXPECT_EQ(v.route(in), 0);
  EXPECT_EQ(v.size(), 1);
  EXPECT_EQ(v.capacity(), 5);
}

TEST(MemoryConnection, ReadsToTheEndThenAnswersZero) {
  MemoryConnection m("abc", 3);
  char buf[8];
  EXPECT_EQ(m.remaining(), 3);
  EXPECT_EQ(m.read(buf, 2), 2);
  EXPECT_EQ(m.read(buf, 8), 1);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(m.read(buf, 8), 0);
  EXPECT_EQ(m.get_fd(), -1);
  EXPECT_EQ(m.recvfrom(buf, 1, nullptr, nullptr), -1);
}
