// Sockets as stream transports: TCP and local streams, local datagrams with the sender's
// kernel credentials, safe creation of local socket files, pipes, bounded connects.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lib/stream/ZqStream.h"
#include "zqapi/net/Socket.h"

namespace {

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_sock_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::string cmd = "rm -rf " + dir;
    (void)system(cmd.c_str());
  }
  std::string dir;
};

// One integer each way over a connected pair of transports.
void round_trip(StreamConnection* client, StreamConnection* server) {
  ZqStream c(client), s(server);
  std::thread peer([&] {
    s.decode();
    s.skiprecord();
    int v = 0;
    ASSERT_TRUE(s.route(v));
    v += 1;
    s.encode();
    ASSERT_TRUE(s.route(v));
    ASSERT_TRUE(s.endofrecord(1));
  });
  c.decode();
  c.skiprecord();
  c.encode();
  int v = 41;
  ASSERT_TRUE(c.route(v));
  ASSERT_TRUE(c.endofrecord(1));
  c.decode();
  int answer = 0;
  ASSERT_TRUE(c.route(answer));
  EXPECT_EQ(answer, 42);
  peer.join();
}

TEST_F(SocketTest, TcpOnAnEphemeralPortCarriesAStream) {
  string why;
  InternetSocket* l = InternetSocket::bind(0, SOCK_STREAM, "127.0.0.1", why);
  ASSERT_NE(l, nullptr) << why.data();
  EXPECT_GT(l->port(), 0);
  SocketConnection* c = connect_tcp("127.0.0.1", l->port(), 5, -1, why);
  ASSERT_NE(c, nullptr) << why.data();
  int err = 0;
  SocketConnection* s = l->accept(-1, 5000, err);
  ASSERT_NE(s, nullptr) << strerror(err);
  EXPECT_FALSE(s->isLocal());
  EXPECT_EQ(std::string(address_text(s->peerAddress(), s->peerAddressLength()).data()),
            "127.0.0.1");
  PeerCredentials pc;
  EXPECT_EQ(s->peerCredentials(pc), -1) << "no kernel credentials over TCP";
  // Small records leave at once on both ends.
  for (SocketConnection* end : {c, s}) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(end->get_fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
  }
  round_trip(c, s);
  delete l;
}

TEST_F(SocketTest, LocalStreamGivesTheKernelsCredentials) {
  std::string path = dir + "/d_sun";
  string why;
  UnixSocket* l = UnixSocket::bind(path.c_str(), SOCK_STREAM, 0700, why);
  ASSERT_NE(l, nullptr) << why.data();
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  SocketConnection* c = connect_unix(path.c_str(), 5, -1, why);
  ASSERT_NE(c, nullptr) << why.data();
  int err = 0;
  SocketConnection* s = l->accept(-1, 5000, err);
  ASSERT_NE(s, nullptr);
  PeerCredentials pc;
  ASSERT_EQ(s->peerCredentials(pc), 0);
  EXPECT_EQ(pc.uid, geteuid());
  EXPECT_EQ(pc.pid, getpid());
  round_trip(c, s);
  delete l;
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "close removes the socket file it made";
}

TEST_F(SocketTest, LocalSocketPathIsCreatedSafely) {
  string why;
  std::string target = dir + "/target", link = dir + "/link_sun";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(UnixSocket::bind(link.c_str(), SOCK_STREAM, 0700, why), nullptr);
  EXPECT_NE(std::string(why.data()).find("symbolic link"), std::string::npos);

  std::string plain = dir + "/plain_sun";
  FILE* f = fopen(plain.c_str(), "w");
  fclose(f);
  EXPECT_EQ(UnixSocket::bind(plain.c_str(), SOCK_STREAM, 0700, why), nullptr);
  EXPECT_EQ(access(plain.c_str(), F_OK), 0) << "a file that is no socket stays";

  // A live socket is not taken over; a stale one of ours (left by a crash) is replaced.
  std::string sock = dir + "/s_sun";
  UnixSocket* live = UnixSocket::bind(sock.c_str(), SOCK_STREAM, 0700, why);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(UnixSocket::bind(sock.c_str(), SOCK_STREAM, 0700, why), nullptr);
  EXPECT_NE(std::string(why.data()).find("in use"), std::string::npos);
  delete live;
  int raw = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(raw);
  UnixSocket* again = UnixSocket::bind(sock.c_str(), SOCK_STREAM, 0700, why);
  EXPECT_NE(again, nullptr) << why.data();
  delete again;

  // The socket is made under a name of its own, then renamed into place: a stale one left
  // under that name (a process of this number killed meanwhile) is replaced, nothing stays
  // under it, and a file there that is no socket of ours stops the bind.
  const std::string staged = sock + "." + std::to_string(getpid()) + ".new";
  raw = socket(AF_UNIX, SOCK_STREAM, 0);
  strcpy(a.sun_path, staged.c_str());
  ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(raw);
  UnixSocket* placed = UnixSocket::bind(sock.c_str(), SOCK_STREAM, 0700, why);
  ASSERT_NE(placed, nullptr) << why.data();
  EXPECT_NE(access(staged.c_str(), F_OK), 0) << "the name it was made under is gone";
  SocketConnection* served = connect_unix(sock.c_str(), 5, -1, why);
  EXPECT_NE(served, nullptr) << why.data();
  delete served;
  delete placed;
  ASSERT_EQ(symlink(target.c_str(), staged.c_str()), 0);
  EXPECT_EQ(UnixSocket::bind(sock.c_str(), SOCK_STREAM, 0700, why), nullptr);
  EXPECT_NE(access(sock.c_str(), F_OK), 0);
  unlink(staged.c_str());

  EXPECT_EQ(prepare_comm_directory(link.c_str(), why), -1);
  std::string made = dir + "/comm";
  EXPECT_EQ(prepare_comm_directory(made.c_str(), why), 0);
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SocketTest, LocalDatagramCarriesTheSendersCredentials) {
  std::string path = dir + "/g_sun";
  string why;
  UnixSocket* r = UnixSocket::bind(path.c_str(), SOCK_DGRAM, 0700, why);
  ASSERT_NE(r, nullptr) << why.data();
  UnixSocket* s = UnixSocket::sender(why);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  strcpy(to.sun_path, path.c_str());
  ASSERT_EQ(s->sendTo("hello", 5, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  char buf[16];
  sockaddr_storage from;
  socklen_t fromlen = sizeof from;
  PeerCredentials pc;
  int err = 0;
  ASSERT_EQ(r->receive(buf, sizeof buf, from, fromlen, pc, -1, err), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(pc.pid, getpid());
  EXPECT_EQ(pc.uid, geteuid());

  ASSERT_EQ(s->sendTo("0123456789abcdef0", 17, reinterpret_cast<sockaddr*>(&to), sizeof to), 17);
  EXPECT_EQ(r->receive(buf, sizeof buf, from, fromlen, pc, -1, err), -1);
  EXPECT_EQ(err, EMSGSIZE) << "a datagram larger than the buffer is refused whole";
  delete s;
  delete r;
}

TEST_F(SocketTest, PipeEndsCarryAStream) {
  StreamConnection* ends[2];
  ASSERT_EQ(make_pipe(ends), 0);
  ZqStream w(ends[1]), r(ends[0]);
  w.encode();
  string text("through a pipe");
  ASSERT_TRUE(w.route(text));
  ASSERT_TRUE(w.endofrecord(1));
  r.decode();
  r.skiprecord();
  string got;
  ASSERT_TRUE(r.route(got));
  EXPECT_STREQ(got.data(), "through a pipe");
}

// A connection read exactly ends each read at its record: what the peer sent after the
// request stays on the connection, for the process the connection is handed to (a task's
// [id, command] after the hand-over's [step id]), whether the request is read ahead or
// decoded directly, in one fragment or several.
TEST_F(SocketTest, AConnectionReadExactlyLeavesTheNextRecordToTheNextReader) {
  for (const bool ahead : {true, false}) {
    for (const size_t size : {size_t{10}, size_t{20000}}) {
      SCOPED_TRACE(std::to_string(size) + (ahead ? " read ahead" : " decoded"));
      std::string path = dir + "/ahead_sun";
      string why;
      UnixSocket* l = UnixSocket::bind(path.c_str(), SOCK_STREAM, 0700, why);
      ASSERT_NE(l, nullptr) << why.data();
      SocketConnection* c = connect_unix(path.c_str(), 5, -1, why);
      ASSERT_NE(c, nullptr) << why.data();
      int err = 0;
      SocketConnection* s = l->accept(-1, 5000, err);
      ASSERT_NE(s, nullptr);
      s->readRecordsExactly();
      {
        ZqStream w(c);
        w.encode();
        string first(std::string(size, 'a').c_str()), second("the next reader's");
        ASSERT_TRUE(w.route(first) && w.endofrecord(1));
        int id = 7;
        ASSERT_TRUE(w.route(id) && w.route(second) && w.endofrecord(1));
        // Both records are on the connection before anything is read.
        ZqStream r(s);
        r.setTimeout(5);
        if (ahead) {
          ASSERT_EQ(s->readAhead(1, 1 << 20), 1);
          EXPECT_EQ(s->recordsEnded(), 1);
        }
        r.decode();
        r.skiprecord();
        string back;
        ASSERT_TRUE(r.route(back) && r.skiprecord());
        EXPECT_EQ(back.length(), static_cast<int>(size));
        // The second record is still the kernel's, whole, for another reader of the descriptor.
        ZqStream other(new FdConnection(dup(s->get_fd()), true));
        other.setTimeout(5);
        other.decode();
        other.skiprecord();
        int got = 0;
        string text;
        EXPECT_TRUE(other.route(got) && other.route(text));
        EXPECT_EQ(got, 7);
        EXPECT_STREQ(text.data(), "the next reader's");
      }
      delete l;
    }
  }
}

TEST_F(SocketTest, ConnectFailsFastAndCanBeBrokenOff) {
  string why;
  InternetSocket* l = InternetSocket::bind(0, SOCK_STREAM, "127.0.0.1", why);
  int port = l->port();
  delete l;
  EXPECT_EQ(connect_tcp("127.0.0.1", port, 5, -1, why), nullptr);
  EXPECT_NE(std::string(why.data()).find("refused"), std::string::npos) << why.data();
  EXPECT_EQ(connect_unix((dir + "/none_sun").c_str(), 1, -1, why), nullptr);

  // A listener that is stopped wakes its accept at once.
  InternetSocket* quiet = InternetSocket::bind(0, SOCK_STREAM, "127.0.0.1", why);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  int err = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(quiet->accept(fds[0], -1, err), nullptr);
  EXPECT_EQ(err, ECANCELED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  close(fds[0]);
  close(fds[1]);
  delete quiet;
}

// A local listener whose queue of connections is full refuses a connect at once: the connect
// waits for room within its time-out, and never hands back a socket connected to nothing
// (whose receiver then has no credentials).
TEST_F(SocketTest, LocalConnectWaitsForRoomInAFullQueue) {
  std::string path = dir + "/full_sun";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, path.c_str());
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Room for one connection that is not accepted yet.
  ASSERT_EQ(listen(l, 0), 0);
  int first = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  string why;
  auto t0 = std::chrono::steady_clock::now();
  SocketConnection* none = connect_unix(path.c_str(), 1, -1, why);
  EXPECT_EQ(none, nullptr) << "a connect into a full queue is not a connection";
  EXPECT_NE(std::string(why.data()).find("stayed full"), std::string::npos) << why.data();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  delete none;

  // Room made while it waits: it connects, to the listener.
  SocketConnection* got = nullptr;
  string got_why;
  std::thread waiter([&] { got = connect_unix(path.c_str(), 10, -1, got_why); });
  int taken = accept(l, nullptr, nullptr);
  EXPECT_GE(taken, 0);
  pollfd p{l, POLLIN, 0};
  int second = poll(&p, 1, 15000) == 1 ? accept(l, nullptr, nullptr) : -1;
  waiter.join();
  ASSERT_NE(got, nullptr) << got_why.data();
  PeerCredentials pc;
  ASSERT_EQ(got->peerCredentials(pc), 0);
  EXPECT_EQ(pc.uid, geteuid()) << "connected to the listener, not to nothing";
  EXPECT_EQ(pc.pid, getpid());
  delete got;
  for (int fd : {taken, second, first, l}) close(fd);
}

}  // namespace
