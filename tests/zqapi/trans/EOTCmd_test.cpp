// The end-of-transmission command over a real loopback TCP connection: it ends the record the
// transaction wrote, so the peer can read it, and touches the secure layer only on an SSL
// stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "lib/thread/Thread.h"
#include "lib/trans/TransAction.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/net/Socket.h"

namespace {

// A stream that claims a transport kind and counts the secure-layer shutdowns asked of it.
class KindStream : public ZqStream {
 public:
  KindStream(StreamConnection* c, int kind) : ZqStream(c), kind_(kind) {}
  int streamKind() const override { return kind_; }
  void sslShutdown() override { ++shutdowns; }
  int shutdowns = 0;

 private:
  int kind_;
};

class EOTCmdTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    install(D_ALWAYS | D_STREAM);
    string why;
    listener_.reset(InternetSocket::bind(0, SOCK_STREAM, "127.0.0.1", why));
    ASSERT_NE(listener_, nullptr) << why.data();
    client_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client_fd_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listener_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int err = 0;
    server_ = listener_->accept(-1, 5000, err);
    ASSERT_NE(server_, nullptr) << err;
  }

  // Writes one integer through a transaction-less stream, then lets an EOTCmd end the record;
  // answers the command's status.
  int sendWithEot(KindStream& out, int value) {
    out.encode();
    EXPECT_TRUE(out.route(value));
    auto* eot = new EOTCmd(SOCKET_STREAM);
    eot->get_ref(nullptr);
    int rc = eot->executeCommand(&out);
    eot->rel_ref(nullptr);
    return rc;
  }

  std::unique_ptr<InternetSocket> listener_;
  int client_fd_ = -1;
  SocketConnection* server_ = nullptr;  // owned by the reading stream
};

TEST_F(EOTCmdTest, PlainStreamEndsTheRecordAndLeavesSslAlone) {
  KindStream out(new FdConnection(client_fd_, true), NetStream::PLAIN_STREAM);
  ASSERT_EQ(sendWithEot(out, 4711), 1);
  EXPECT_EQ(out.shutdowns, 0);
  EXPECT_TRUE(contains(lines(), "bool_t NetStream::endofrecord(bool_t), fd = " +
                                    std::to_string(client_fd_) + "."));

  ZqStream in(server_);
  in.setTimeout(5);
  in.decode();
  ASSERT_TRUE(in.skiprecord());
  int got = 0;
  ASSERT_TRUE(in.route(got));
  EXPECT_EQ(got, 4711);
}

TEST_F(EOTCmdTest, SslStreamAlsoShutsTheSecureLayerDown) {
  KindStream out(new FdConnection(client_fd_, true), NetStream::SSL_STREAM);
  ASSERT_EQ(sendWithEot(out, 5), 1);
  EXPECT_EQ(out.shutdowns, 1);
  ZqStream in(server_);
  in.setTimeout(5);
  in.decode();
  int got = 0;
  ASSERT_TRUE(in.skiprecord() && in.route(got));
  EXPECT_EQ(got, 5);
}

TEST_F(EOTCmdTest, RunsWithoutTheExecutionLock) {
  Thread::gainControl();
  ASSERT_EQ(Thread::hasControl(), 1);
  KindStream out(new FdConnection(client_fd_, true), NetStream::PLAIN_STREAM);
  ASSERT_EQ(sendWithEot(out, 1), 1);
  EXPECT_EQ(Thread::hasControl(), 0);
  delete server_;
}

}  // namespace
