// The daemon frame with a test daemon: numbered transactions over TCP, the local socket and
// datagrams, answered; senders proven before any handler runs (kernel credentials locally,
// MUNGE credentials over TCP); bad input closes only its own connection; shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/frame/NetProcess.h"
#include "lib/thread/Clock.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "platform/munge/MungeDaemon.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/thread/TestSync.h"
#include "zqapi/net/Munge.h"
#include "zqapi/net/Socket.h"
#include "zqapi/trans/TransHeader.h"
#include "zqapi/util/HostName.h"

namespace {

enum { ECHO = 200, WHOAMI = 201, NOTE = 202, UNKNOWN = 299 };

std::atomic<int> handled{0};
Counter notes;
std::atomic<int> note_value{0};
std::atomic<int> note_uid{-1};

// Reads an integer and a text, answers the integer plus one and the text, and the peer
// version it saw.
class EchoCmd : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    ++handled;
    int v = 0;
    string text;
    status = stream().route(v) && stream().route(text);
    if (!status) return;
    v += 1;
    int version = remoteVersion();
    stream().encode();
    status = stream().route(v) && stream().route(text) && stream().route(version) &&
             stream().endofrecord(1);
  }
};

// Answers what the transport proved about the sender.
class WhoAmICmd : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    ++handled;
    const ProvenIdentity& id = identity();
    int method = id.method, uid = static_cast<int>(id.uid), gid = static_cast<int>(id.gid),
        pid = id.pid, same = id.machine == peer() ? 1 : 0;
    string user = id.user, host = id.host;
    stream().encode();
    status = stream().route(method) && stream().route(uid) && stream().route(gid) &&
             stream().route(pid) && stream().route(same) && stream().route(user) &&
             stream().route(host) && stream().endofrecord(1);
  }
};

// A one-way note (datagrams).
class NoteCmd : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    ++handled;
    int v = 0;
    status = stream().route(v);
    note_value = v;
    note_uid = static_cast<int>(identity().uid);
    notes.inc();
  }
};

class TestDaemon : public ZqNetProcess {
 public:
  TestDaemon() : ZqNetProcess(1) {}
  void initialize(int argc, char** argv) override {
    ZqNetProcess::initialize(argc, argv);
    registerCommand(ECHO, "Echo", CommandDriver<EchoCmd>::run);
    registerCommand(WHOAMI, "WhoAmI", CommandDriver<WhoAmICmd>::run);
    registerCommand(NOTE, "Note", CommandDriver<NoteCmd>::run, 0);
  }
  const char* myName() override { return "test_daemon"; }
  int netprocessStreamPort() override { return EPHEMERAL_PORT; }
  int netprocessDgramPort() override { return EPHEMERAL_PORT; }
  const char* netprocessUnixPath() override {
    if (unix_path_.length() == 0) unix_path_ = commDirectory() + "/test_sun";
    return unix_path_.data();
  }
  const char* netprocessUnixDgramPath() override {
    if (dgram_path_.length() == 0) dgram_path_ = commDirectory() + "/test_dgram";
    return dgram_path_.data();
  }

 private:
  string unix_path_, dgram_path_;
};

// Sends an integer and a text, reads the answer.
class EchoOut : public OutboundTransAction {
 public:
  EchoOut(int v, Counter& done) : OutboundTransAction(ECHO, SOCKET_STREAM), v_(v), done_(done) {}
  ~EchoOut() override { done_.inc(); }
  void do_command() override {
    ZqStream& s = *transactionStream();
    string text("hello");
    s.encode();
    status = s.route(v_) && s.route(text) && s.endofrecord(1);
    if (!status) return;
    s.decode();
    int a = 0, v = 0;
    status = s.route(a) && s.route(text) && s.route(v) && s.skiprecord();
    answer = a;
    version = v;
    echoed = text;
  }
  static inline std::atomic<int> answer{0};
  static inline std::atomic<int> version{0};
  static inline string echoed;

 private:
  int v_;
  Counter& done_;
};

class NoteOut : public OutboundTransAction {
 public:
  NoteOut(int v, SocketType t) : OutboundTransAction(NOTE, t), v_(v) {}
  void do_command() override {
    ZqStream& s = *transactionStream();
    s.encode();
    status = s.route(v_) && s.endofrecord(1);
  }

 private:
  int v_;
};

class FrameTest : public CaptureTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zq_frame_XXXXXX";
    dir = mkdtemp(tmpl);
    std::string md = dir + "/munge", other = dir + "/other";
    mkdir(md.c_str(), 0700);
    mkdir(other.c_str(), 0700);
    ours = new MungeDaemon(md);
    theirs = new MungeDaemon(other);
    std::string conf = dir + "/Zorq_config";
    FILE* f = fopen(conf.c_str(), "w");
    fprintf(f, "MACHINE_LIST = localhost\nMUNGE_SOCKET = %s\nCOMM = %s/comm\n",
            ours->socket().c_str(), dir.c_str());
    fclose(f);
    setenv("ZORQ_CONFIG", conf.c_str(), 1);
    setOfficialHostname("localhost");
  }
  static void TearDownTestSuite() {
    delete ours;
    delete theirs;
    unsetenv("ZORQ_CONFIG");
    std::string cmd = "rm -rf " + dir;
    (void)system(cmd.c_str());
  }

  void SetUp() override {
    install(D_ALWAYS);
    ASSERT_TRUE(ours->ready()) << ours->error();
    handled = 0;
    daemon = new TestDaemon;
    runner = std::thread([this] {
      std::string comm = dir + "/comm";
      char* argv[] = {const_cast<char*>("test_daemon"), const_cast<char*>("-f"),
                      const_cast<char*>("-c"), comm.data(), nullptr};
      status = daemon->main(4, argv);
    });
    ASSERT_TRUE(spin_until([&] {
      return daemon->streamListener().state == ListenInfo::SERVING &&
             daemon->dgramListener().state == ListenInfo::SERVING &&
             daemon->unixListener().state == ListenInfo::SERVING &&
             daemon->unixDgramListener().state == ListenInfo::SERVING;
    }));
    port = daemon->streamListener().port;
    localhost = Machine::find_machine("localhost");
    ASSERT_NE(localhost, nullptr) << "registered from MACHINE_LIST";
  }
  void TearDown() override {
    Clock::install(nullptr);
    if (HasFailure())
      for (const auto& l : lines()) fprintf(stderr, "log: %s", l.c_str());
    daemon->shutdown();
    if (runner.joinable()) runner.join();
    EXPECT_EQ(daemon->frameThreads(), 0);
    delete daemon;
    Machine::clear_registry();
    CaptureTest::TearDown();
  }

  int linesWith(const char* text) {
    auto l = lines();
    return static_cast<int>(std::count_if(l.begin(), l.end(), [&](const std::string& s) {
      return s.find(text) != std::string::npos;
    }));
  }

  // A raw TCP client: a header with the given token (and claimed host/version), then an
  // echo body. The answer, or -1 when the daemon closed the connection instead.
  int rawEcho(const string& token, const char* host = "localhost", int version = 191,
              int number = ECHO) {
    string why;
    SocketConnection* c = connect_tcp("127.0.0.1", port, 5, -1, why);
    if (c == nullptr) return -2;
    ZqStream s(c);
    s.decode();
    s.skiprecord();
    s.encode();
    unsigned magic = TransHeader::MAGIC, flag = static_cast<unsigned>(number);
    string h(host), t(token);
    int v = 5;
    string text("raw");
    if (!(s.route(magic) && s.route(flag) && s.route(version) && s.route(h) && s.route(t) &&
          s.endofrecord(1) && s.route(v) && s.route(text) && s.endofrecord(1)))
      return -1;
    s.decode();
    int answer = -1;
    if (!s.route(answer)) return -1;
    return answer;
  }
  string credential(const char* host = "localhost", int version = 191) {
    string cred, why;
    EXPECT_EQ(munge_make_credential(trans_credential_payload(version, host), cred, why), 0);
    return cred;
  }

  static std::string dir;
  static MungeDaemon* ours;
  static MungeDaemon* theirs;
  TestDaemon* daemon = nullptr;
  std::thread runner;
  int status = -1;
  int port = 0;
  Machine* localhost = nullptr;
};
std::string FrameTest::dir;
MungeDaemon* FrameTest::ours = nullptr;
MungeDaemon* FrameTest::theirs = nullptr;

TEST_F(FrameTest, EchoOverTcpThroughAMachineQueue) {
  static Counter done;
  MachineQueue* q = new MachineStreamQueue(nullptr, port);
  ASSERT_EQ(q->enQueue(new EchoOut(41, done), localhost), 1);
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(EchoOut::answer.load(), 42);
  EXPECT_STREQ(EchoOut::echoed.data(), "hello");
  EXPECT_EQ(EchoOut::version.load(), 191);
  EXPECT_EQ(localhost->transactionCounter().getData(TransActionCounter::RECEIVED), 1);
  EXPECT_EQ(localhost->transactionCounter().getData(TransActionCounter::DELIVERED), 1);
  EXPECT_EQ(localhost->getLastKnownVersion(), 191);
  q->shutdown();
  q->rel_ref(nullptr);
}

TEST_F(FrameTest, EchoOverTheLocalSocket) {
  static Counter done;
  MachineQueue* q = new MachineStreamQueue(daemon->netprocessUnixPath(), 0);
  ASSERT_EQ(q->enQueue(new EchoOut(9, done), localhost), 1);
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(EchoOut::answer.load(), 10);
  q->shutdown();
  q->rel_ref(nullptr);
}

TEST_F(FrameTest, HandlerSeesTheProvenIdentity) {
  struct Who {
    int method, uid, gid, pid, same;
    string user, host;
  };
  auto ask = [&](SocketConnection* c, const string& token, Who& w) {
    ZqStream s(c);
    s.decode();
    s.skiprecord();
    s.encode();
    unsigned magic = TransHeader::MAGIC, flag = WHOAMI;
    int version = 191;
    string h("localhost"), t(token);
    ASSERT_TRUE(s.route(magic) && s.route(flag) && s.route(version) && s.route(h) &&
                s.route(t) && s.endofrecord(1) && s.endofrecord(1));
    s.decode();
    ASSERT_TRUE(s.route(w.method) && s.route(w.uid) && s.route(w.gid) && s.route(w.pid) &&
                s.route(w.same) && s.route(w.user) && s.route(w.host));
  };
  string why;
  Who tcp{}, local{};
  ask(connect_tcp("127.0.0.1", port, 5, -1, why), credential(), tcp);
  EXPECT_EQ(tcp.method, ProvenIdentity::MUNGE);
  EXPECT_EQ(tcp.uid, static_cast<int>(geteuid()));
  EXPECT_EQ(tcp.gid, static_cast<int>(getegid()));
  EXPECT_EQ(tcp.same, 1) << "the handler's peer is the proven machine";
  EXPECT_STREQ(tcp.host.data(), "localhost");
  EXPECT_STREQ(tcp.user.data(), user_name_of(geteuid()).data());

  // The local socket needs no token: the kernel names the sender, pid included.
  ask(connect_unix(daemon->netprocessUnixPath(), 5, -1, why), string(), local);
  EXPECT_EQ(local.method, ProvenIdentity::LOCAL_PEER);
  EXPECT_EQ(local.uid, static_cast<int>(geteuid()));
  EXPECT_EQ(local.pid, static_cast<int>(getpid()));
  EXPECT_EQ(local.same, 1);
}

TEST_F(FrameTest, BadCredentialsAreRefusedBeforeAnyHandler) {
  EXPECT_EQ(rawEcho(credential()), 6) << "a good credential is served";
  EXPECT_EQ(handled.load(), 1);

  struct Case {
    const char* what;
    string token;
    const char* host;
    const char* logged;
  };
  string replay = credential();
  EXPECT_EQ(rawEcho(replay), 6);
  set_munge_socket_path(theirs->socket().c_str());
  string foreign = credential();
  set_munge_socket_path(ours->socket().c_str());
  Case cases[] = {
      {"missing", string(), "localhost", "credential missing"},
      {"replayed", replay, "localhost", "credential replayed"},
      {"other key", foreign, "localhost", "credential invalid"},
      {"garbage", string("MUNGE:nothing:"), "localhost", "credential malformed"},
      {"claims another host", credential("localhost"), "elsewhere", "does not name the header"},
      {"unknown host", credential("stranger"), "stranger", "not a machine of this cluster"},
  };
  for (const Case& c : cases) {
    int before = handled;
    EXPECT_EQ(rawEcho(c.token, c.host), -1) << c.what;
    EXPECT_EQ(handled.load(), before) << c.what << ": no handler ran";
    EXPECT_GE(linesWith(c.logged), 1) << c.what;
  }

  // Expired: the daemon's clock reads an hour later than the credential's birth.
  string aged = credential();
  FakeClock later(1000000, Clock::current()->wall_ms() + 3600 * 1000LL);
  Clock::install(&later);
  int before = handled;
  EXPECT_EQ(rawEcho(aged), -1);
  Clock::install(nullptr);
  EXPECT_EQ(handled.load(), before);
  EXPECT_GE(linesWith("credential expired"), 1);
  EXPECT_EQ(rawEcho(credential()), 6) << "the daemon goes on serving";
}

TEST_F(FrameTest, HeaderVersionBecomesThePeersVersion) {
  EXPECT_EQ(rawEcho(credential("localhost", 150), "localhost", 150), 6);
  EXPECT_EQ(localhost->getLastKnownVersion(), 150);
}

TEST_F(FrameTest, UnknownNumbersAndGarbageCloseOnlyTheirConnection) {
  EXPECT_EQ(rawEcho(credential(), "localhost", 191, UNKNOWN), -1);
  EXPECT_GE(linesWith("transaction 299 from localhost"), 1);
  EXPECT_EQ(rawEcho(credential(), "localhost", 191, 100000), -1) << "outside the table";

  string why;
  SocketConnection* c = connect_tcp("127.0.0.1", port, 5, -1, why);
  ASSERT_NE(c, nullptr);
  const char junk[] = "\x80\x00\x00\x08GARBAGE!";
  ASSERT_EQ(c->write(junk, sizeof junk - 1), static_cast<int>(sizeof junk - 1));
  char b;
  EXPECT_EQ(c->read(&b, 1), 0) << "the daemon closed it";
  delete c;
  EXPECT_GE(linesWith("not a transaction header"), 1);
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(rawEcho(credential()), 6);
}

TEST_F(FrameTest, DatagramsLocalAndUdp) {
  MachineQueue* local = new MachineDgramQueue(daemon->netprocessUnixDgramPath(), 0);
  ASSERT_EQ(local->enQueue(new NoteOut(7, SOCKET_DGRAM), localhost), 1);
  ASSERT_TRUE(notes.wait_for(1));
  EXPECT_EQ(note_value.load(), 7);
  EXPECT_EQ(note_uid.load(), static_cast<int>(geteuid()));

  MachineQueue* udp = new MachineDgramQueue(nullptr, daemon->dgramListener().port);
  ASSERT_EQ(udp->enQueue(new NoteOut(8, SOCKET_DGRAM), localhost), 1);
  ASSERT_TRUE(notes.wait_for(2));
  EXPECT_EQ(note_value.load(), 8);
  for (MachineQueue* q : {local, udp}) {
    q->shutdown();
    q->rel_ref(nullptr);
  }
}

TEST_F(FrameTest, ShutdownStopsListenersAndMainReturns) {
  daemon->shutdown();
  runner.join();
  runner = std::thread([] {});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(daemon->frameThreads(), 0);
  string why;
  EXPECT_EQ(connect_tcp("127.0.0.1", port, 2, -1, why), nullptr);
  EXPECT_EQ(access(daemon->netprocessUnixPath(), F_OK), -1) << "the socket file is gone";
}

TEST_F(FrameTest, SignalsReachTheirHandlers) {
  install(D_ALWAYS);
  kill(getpid(), SIGHUP);
  ASSERT_TRUE(spin_until([&] { return linesWith("SIGHUP: reading the configuration again") == 1; }));
  EXPECT_EQ(rawEcho(credential()), 6) << "still serving after the reread";
  kill(getpid(), SIGTERM);
  runner.join();
  runner = std::thread([] {});
  EXPECT_EQ(linesWith("Killed by SIGTERM"), 1);
  EXPECT_EQ(daemon->frameThreads(), 0);
}

TEST_F(FrameTest, FrameDefaults) {
  EXPECT_STREQ(daemon->commDirectory().data(), (dir + "/comm").c_str());
  const char* p = daemon->netprocessUnixPath();
  EXPECT_EQ(daemon->netprocessUnixPath(), p) << "built once";
  EXPECT_EQ(daemon->statusUpdateAck(7, nullptr), 7);
  EXPECT_STREQ(daemon->command(ECHO)->name.data(), "Echo");
  EXPECT_EQ(daemon->command(NOTE)->keepsControl, 0);
  EXPECT_EQ(daemon->command(UNKNOWN)->handler, nullptr);
  EXPECT_EQ(daemon->command(-1), nullptr);
  InetListenInfo info(9614);
  EXPECT_STREQ(info.identity().data(), "port 9614");
  info.port = 1;
  EXPECT_STREQ(info.identity().data(), "port 9614") << "made once";
  UnixListenInfo u("/x/y_sun");
  EXPECT_STREQ(u.identity().data(), "path /x/y_sun");
}

}  // namespace
