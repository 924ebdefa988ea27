// The daemon frame with a test daemon: numbered transactions over TCP, the local socket and
// datagrams, answered; senders proven before any handler runs (kernel credentials locally,
// MUNGE credentials over TCP); bad input closes only its own connection; shutdown.
#include <gtest/gtest.h>
#include <munge.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/Thread.h"
#include "lib/frame/NetProcess.h"
#include "lib/hier/Hierarchical.h"
#include "lib/thread/Clock.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "platform/munge/MungeDaemon.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/thread/TestSync.h"
#include "zqapi/net/Munge.h"
#include "zqapi/net/Socket.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/trans/TransHeader.h"
#include "zqapi/util/HostName.h"

namespace {

enum { ECHO = 200, WHOAMI = 201, NOTE = 202, ECHO_UNLOCKED = 203, UNKNOWN = 299 };

std::atomic<int> handled{0};
// The kernel's id of the thread that served the last echo.
std::atomic<long> echo_thread{0};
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
    echo_thread = static_cast<long>(::gettid());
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
    registerCommand(ECHO_UNLOCKED, "EchoUnlocked", CommandDriver<EchoCmd>::run,
                    CommandEntry::RELEASES_READ_WHOLE);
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

// What a raw TCP client puts in its header and proof; a proof maker gets the header and
// the daemon's challenge.
using ProofMaker = std::function<string(const TransHeader&, const string& challenge)>;
struct Opening {
  const char* host = "localhost";
  const char* destination = "localhost";
  int version = 191;
  int number = ECHO;
  int port = 0;  // 0: the daemon's
  ProofMaker proof;  // null: a good credential
};
string goodProof(const TransHeader& h, const string& challenge) {
  string cred, why;
  EXPECT_EQ(munge_make_credential(sender_payload(h, challenge), cred, why), 0) << why.data();
  return cred;
}

// A credential over payload that only uid may decode.
string restrictedProof(const string& payload, uid_t uid) {
  munge_ctx_t ctx = munge_ctx_create();
  string path = munge_socket_path();
  munge_ctx_set(ctx, MUNGE_OPT_SOCKET, path.data());
  munge_ctx_set(ctx, MUNGE_OPT_UID_RESTRICTION, uid);
  char* out = nullptr;
  EXPECT_EQ(munge_encode(&out, ctx, payload.data(), payload.length()), EMUNGE_SUCCESS);
  string cred(out ? out : "");
  free(out);
  munge_ctx_destroy(ctx);
  return cred;
}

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
    fprintf(f, "MACHINE_LIST = localhost 127.0.0.2\nMUNGE_SOCKET = %s\nCOMM = %s/comm\n",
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

  // Opens a transaction as o says on a fresh TCP connection: header, the daemon's challenge,
  // the proof. False when the daemon closed the connection first.
  bool open(ZqStream& s, const Opening& o) {
    s.decode();
    s.skiprecord();
    TransHeader h;
    h.route_flag = static_cast<unsigned>(o.number);
    h.version = o.version;
    h.host = o.host;
    h.destination = o.destination;
    h.port = o.port ? o.port : port;
    h.nonce = fresh_challenge();
    TransChallenge c;
    string why;
    if (!write_trans_header(s, h, why) || !read_trans_challenge(s, c, why)) return false;
    string token = o.proof ? o.proof(h, c.nonce) : goodProof(h, c.nonce);
    return write_trans_proof(s, token, why) != 0;
  }
  // An echo through a raw opening: the answer, or -1 when the daemon closed the connection.
  int rawEcho(const Opening& o = Opening()) {
    string why;
    SocketConnection* c = connect_tcp("127.0.0.1", port, 5, -1, why);
    if (c == nullptr) return -2;
    ZqStream s(c);
    return echoOver(s, o);
  }
  // The same on a connection made before.
  int echoOver(ZqStream& s, const Opening& o = Opening()) {
    int v = 5;
    string text("raw");
    if (!open(s, o)) return -1;
    s.encode();
    if (!(s.route(v) && s.route(text) && s.endofrecord(1))) return -1;
    s.decode();
    int answer = -1;
    if (!s.route(answer)) return -1;
    return answer;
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
  auto ask = [&](SocketConnection* c, bool tcp, Who& w) {
    ZqStream s(c);
    if (tcp) {
      Opening o;
      o.number = WHOAMI;
      ASSERT_TRUE(open(s, o));
    } else {
      s.decode();
      s.skiprecord();
      TransHeader h;
      h.route_flag = WHOAMI;
      h.host = "localhost";
      string why;
      ASSERT_TRUE(write_trans_header(s, h, why));
    }
    s.encode();
    ASSERT_TRUE(s.endofrecord(1));
    s.decode();
    ASSERT_TRUE(s.route(w.method) && s.route(w.uid) && s.route(w.gid) && s.route(w.pid) &&
                s.route(w.same) && s.route(w.user) && s.route(w.host));
  };
  string why;
  Who tcp{}, local{};
  ask(connect_tcp("127.0.0.1", port, 5, -1, why), true, tcp);
  EXPECT_EQ(tcp.method, ProvenIdentity::MUNGE);
  EXPECT_EQ(tcp.uid, static_cast<int>(geteuid()));
  EXPECT_EQ(tcp.gid, static_cast<int>(getegid()));
  EXPECT_EQ(tcp.same, 1) << "the handler's peer is the proven machine";
  EXPECT_STREQ(tcp.host.data(), "localhost");
  EXPECT_STREQ(tcp.user.data(), user_name_of(geteuid()).data());

  // The local socket needs no token: the kernel names the sender, pid included.
  ask(connect_unix(daemon->netprocessUnixPath(), 5, -1, why), false, local);
  EXPECT_EQ(local.method, ProvenIdentity::LOCAL_PEER);
  EXPECT_EQ(local.uid, static_cast<int>(geteuid()));
  EXPECT_EQ(local.pid, static_cast<int>(getpid()));
  EXPECT_EQ(local.same, 1);
}

TEST_F(FrameTest, BadProofsAreRefusedBeforeAnyHandler) {
  EXPECT_EQ(rawEcho(), 6) << "a good credential is served";
  EXPECT_EQ(handled.load(), 1);

  // A proof that a trap on the port caught: made for another challenge, never decoded.
  TransHeader trapped;
  trapped.route_flag = ECHO;
  trapped.host = "localhost";
  trapped.destination = "localhost";
  trapped.port = port;
  string caught = goodProof(trapped, fresh_challenge());
  // One that the daemon has decoded before.
  string used;
  Opening keep;
  keep.proof = [&](const TransHeader& h, const string& c) { return used = goodProof(h, c); };
  EXPECT_EQ(rawEcho(keep), 6);

  auto fixed = [](string token) { return [token](const TransHeader&, const string&) { return token; }; };
  auto over = [](const char* host) {
    return [host](const TransHeader& h, const string& c) {
      TransHeader other = h;
      other.host = host;
      return goodProof(other, c);
    };
  };
  struct Case {
    const char* what;
    Opening o;
    const char* logged;
  };
  auto with = [](ProofMaker p, const char* host = "localhost", const char* dest = "localhost",
                 int to_port = 0) {
    Opening o;
    o.proof = std::move(p);
    o.host = host;
    o.destination = dest;
    o.port = to_port;
    return o;
  };
  Case cases[] = {
      {"caught by a trap", with(fixed(caught)), "does not answer this connection's challenge"},
      {"replayed", with(fixed(used)), "credential replayed"},
      {"missing", with(fixed(string())), "credential missing"},
      {"other key", with([&](const TransHeader& h, const string& c) {
         set_munge_socket_path(theirs->socket().c_str());
         string t = goodProof(h, c);
         set_munge_socket_path(ours->socket().c_str());
         return t;
       }),
       "credential invalid"},
      {"garbage", with(fixed(string("MUNGE:nothing:"))), "credential malformed"},
      {"for another uid to decode", with([](const TransHeader& h, const string& c) {
         return restrictedProof(sender_payload(h, c), geteuid() + 4242);
       }),
       "credential not for this user"},
      {"claims another host", with(over("localhost"), "elsewhere"),
       "does not answer this connection's challenge"},
      {"unknown host", with(nullptr, "stranger"), "not a machine of this cluster"},
      {"address not the machine's", with(nullptr, "127.0.0.2"),
       "address 127.0.0.1 does not belong to 127.0.0.2"},
      {"another destination", with(nullptr, "localhost", "127.0.0.2"), "not this machine"},
      {"another port", with(nullptr, "localhost", "localhost", port + 1), "names port"},
  };
  for (const Case& c : cases) {
    int before = handled;
    EXPECT_EQ(rawEcho(c.o), -1) << c.what;
    EXPECT_EQ(handled.load(), before) << c.what << ": no handler ran";
    EXPECT_GE(linesWith(c.logged), 1) << c.what;
  }

  // The daemon's munged goes away between its challenge and the sender's proof.
  Opening down;
  down.proof = [&](const TransHeader& h, const string& c) {
    string t = goodProof(h, c);
    set_munge_socket_path((dir + "/no-munged").c_str());
    return t;
  };
  int served = handled;
  EXPECT_EQ(rawEcho(down), -1);
  set_munge_socket_path(ours->socket().c_str());
  EXPECT_EQ(handled.load(), served);
  EXPECT_GE(linesWith("credential not checkable (munged unreachable)"), 1);

  // Expired: the daemon's clock reads an hour later than the credential's birth.
  Opening aged;
  aged.proof = [](const TransHeader& h, const string& c) {
    string t = goodProof(h, c);
    static FakeClock later(1000000, Clock::current()->wall_ms() + 3600 * 1000LL);
    Clock::install(&later);
    return t;
  };
  int before = handled;
  EXPECT_EQ(rawEcho(aged), -1);
  Clock::install(nullptr);
  EXPECT_EQ(handled.load(), before);
  EXPECT_GE(linesWith("credential expired"), 1);
  EXPECT_EQ(rawEcho(), 6) << "the daemon goes on serving";
}

// The receiver proves itself first: a sender whose receiver does not answer its challenge
// with a credential over it sends no proof and no transaction.
TEST_F(FrameTest, SenderSendsNothingToAReceiverThatDoesNotProveItself) {
  string why;
  InternetSocket* trap = InternetSocket::bind(0, SOCK_STREAM, "127.0.0.1", why);
  ASSERT_NE(trap, nullptr) << why.data();
  std::atomic<int> proofs{0}, headers{0};
  std::thread serve([&] {
    for (int i = 0; i < 2; ++i) {
      int err = 0;
      SocketConnection* c = trap->accept(-1, 5000, err);
      if (c == nullptr) return;
      ZqStream s(c);
      TransHeader h;
      string w;
      if (read_trans_header(s, h, w) != HeaderRead::Ok) continue;
      ++headers;
      // Answers with a good credential over the wrong challenge, then a second time over
      // another destination.
      TransHeader other = h;
      if (i == 0)
        other.nonce = fresh_challenge();
      else
        other.destination = "elsewhere";
      TransChallenge ch;
      ch.nonce = fresh_challenge();
      if (munge_make_credential(receiver_payload(other), ch.token, w) != 0) continue;
      write_trans_challenge(s, ch, w);
      string token;
      if (read_trans_proof(s, token, w)) ++proofs;
    }
  });
  static Counter done;
  MachineQueue* q = new MachineStreamQueue(nullptr, trap->port());
  q->setRetryPolicy(MachineQueue::RetryPolicy{2, 0, 0});
  ASSERT_EQ(q->enQueue(new EchoOut(1, done), localhost), 1);
  ASSERT_TRUE(done.wait_for(1));
  serve.join();
  EXPECT_EQ(headers.load(), 2);
  EXPECT_EQ(proofs.load(), 0) << "no credential of ours reached the trap";
  EXPECT_GE(linesWith("does not answer this connection's challenge"), 1);
  q->shutdown();
  q->rel_ref(nullptr);
  delete trap;
}

// A flood of connections that never prove themselves, silent or sending a header record
// whose fragments never end, keeps neither a proven sender out nor the local socket.
TEST_F(FrameTest, SilentAndGarbageConnectionsNeverKeepAProvenSenderOut) {
  string why;
  std::vector<SocketConnection*> flood;
  for (int i = 0; i < 1000; ++i) {
    SocketConnection* c = connect_tcp("127.0.0.1", port, 5, -1, why);
    ASSERT_NE(c, nullptr) << i << ": " << why.data();
    flood.push_back(c);
  }
  EXPECT_EQ(rawEcho(), 6) << "a proven sender gets in past 1000 silent connections";
  std::vector<SocketConnection*> local;
  for (int i = 0; i < 600; ++i) local.push_back(connect_unix(daemon->netprocessUnixPath(), 5, -1, why));
  EXPECT_EQ(rawEcho(), 6) << "and past 600 silent local ones";
  for (SocketConnection* c : local) delete c;

  // Fragments that never end: the header's byte limit closes the connection.
  SocketConnection* g = connect_tcp("127.0.0.1", port, 5, -1, why);
  ASSERT_NE(g, nullptr);
  std::vector<char> fragment(16384 + 4, 'x');
  fragment[0] = 0x00;  // not the last fragment, 16384 bytes
  fragment[1] = 0x00;
  fragment[2] = 0x40;
  fragment[3] = 0x00;
  int sent = 0;
  while (sent < 4096 && g->write(fragment.data(), fragment.size()) > 0) ++sent;
  EXPECT_LT(sent, 4096) << "64 MiB of one header record were taken";
  delete g;
  EXPECT_EQ(rawEcho(), 6);
  for (SocketConnection* c : flood) delete c;
}

// A newer connection from an address at its limit of openings closes the oldest one that has
// sent nothing, never a sender in the middle of its proof (a busy daemon's clients are all
// half-proven at once, each waiting for a credential, and on one machine they share one
// address): with no silent one to close, every opening stays.
TEST_F(FrameTest, NewerConnectionsCloseSilentOpeningsBeforeHalfProvenOnes) {
  struct HalfProven {
    std::unique_ptr<ZqStream> s;
    TransHeader h;
    TransChallenge c;
  };
  struct Case {
    int proving;
    bool silent;
  };
  const Case cases[] = {
      {NetProcess::MAX_OPENINGS_PER_SOURCE - 1, true},
      {NetProcess::MAX_OPENINGS_PER_SOURCE, false},
      {NetProcess::MAX_OPENINGS_PER_SOURCE + 3, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.proving << " proving, silent " << k.silent);
    string why;
    std::vector<HalfProven> proving(static_cast<size_t>(k.proving));
    for (HalfProven& p : proving) {
      SocketConnection* c = connect_tcp("127.0.0.1", port, 5, -1, why);
      ASSERT_NE(c, nullptr) << why.data();
      p.s = std::make_unique<ZqStream>(c);
      p.s->decode();
      p.s->skiprecord();
      p.h.route_flag = ECHO;
      p.h.version = 191;
      p.h.host = "localhost";
      p.h.destination = "localhost";
      p.h.port = port;
      p.h.nonce = fresh_challenge();
      ASSERT_TRUE(write_trans_header(*p.s, p.h, why) && read_trans_challenge(*p.s, p.c, why))
          << why.data();
    }
    std::unique_ptr<SocketConnection> silent;
    if (k.silent) {
      silent.reset(connect_tcp("127.0.0.1", port, 5, -1, why));
      ASSERT_NE(silent, nullptr);
    }
    // One past the limit: it gets in, and so does every sender that was proving itself.
    EXPECT_EQ(rawEcho(), 6);
    for (size_t i = 0; i < proving.size(); ++i) {
      ZqStream& s = *proving[i].s;
      ASSERT_TRUE(write_trans_proof(s, goodProof(proving[i].h, proving[i].c.nonce), why));
      int v = 5, answer = -1;
      string text("half");
      s.encode();
      ASSERT_TRUE(s.route(v) && s.route(text) && s.endofrecord(1));
      s.decode();
      EXPECT_TRUE(s.route(answer) && answer == 6) << "opening " << i << " was closed";
    }
  }
}

// A burst of senders from one address, each connected before any has written its header (a
// loaded machine's senders come to it late), is served whole: none is closed for a newer one
// as silent, not even past the address's limit of openings.
TEST_F(FrameTest, ABurstOfConnectionsFromOneAddressIsServedWhole) {
  const int n = NetProcess::MAX_OPENINGS_PER_SOURCE * 3;
  const int before = daemon->frameThreads();
  string why;
  std::vector<std::unique_ptr<ZqStream>> burst;
  for (int i = 0; i < n; ++i) {
    SocketConnection* c = connect_tcp("127.0.0.1", port, 5, -1, why);
    ASSERT_NE(c, nullptr) << why.data();
    burst.push_back(std::make_unique<ZqStream>(c));
  }
  // The daemon has taken each one in (a thread each) before any of them speaks.
  spin_until([&] { return daemon->frameThreads() >= before + n; });
  for (int i = 0; i < n; ++i) EXPECT_EQ(echoOver(*burst[static_cast<size_t>(i)]), 6) << "sender " << i;
}

// An address at its limit of openings loses one that has sent nothing for SILENT_AFTER_MS,
// not one a millisecond younger.
TEST_F(FrameTest, AnOpeningSilentForItsGraceIsClosedForANewerOne) {
  FakeClock clock;
  Clock::install(&clock);
  const int before = daemon->frameThreads();
  string why;
  std::vector<std::unique_ptr<SocketConnection>> silent;
  auto connectOne = [&] {
    SocketConnection* c = connect_tcp("127.0.0.1", port, 5, -1, why);
    EXPECT_NE(c, nullptr) << why.data();
    silent.emplace_back(c);
    const int want = before + static_cast<int>(silent.size());
    return spin_until([&] { return daemon->frameThreads() >= want; });
  };
  auto closed = [](SocketConnection& c, int wait_ms) {
    pollfd p{c.get_fd(), POLLIN, 0};
    char b;
    return ::poll(&p, 1, wait_ms) == 1 && ::recv(c.get_fd(), &b, 1, MSG_DONTWAIT) == 0;
  };
  for (int i = 0; i < NetProcess::MAX_OPENINGS_PER_SOURCE; ++i) ASSERT_TRUE(connectOne());
  clock.advance(NetProcess::SILENT_AFTER_MS - 1);
  // The new one is admitted, and its admission closed nothing (it happens before its thread
  // counts).
  ASSERT_TRUE(connectOne());
  for (auto& c : silent) EXPECT_FALSE(closed(*c, 0));
  clock.advance(1);
  SocketConnection* newest = connect_tcp("127.0.0.1", port, 5, -1, why);
  ASSERT_NE(newest, nullptr);
  EXPECT_TRUE(closed(*silent.front(), 10000)) << "the oldest silent opening stays";
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(closed(*silent[i], 0)) << i;
  delete newest;
  silent.clear();
  Clock::install(nullptr);
}

// A one-shot delivery (a start order's fan-out) whose connection is dropped before the
// receiver proved itself tries again soon, a few times: the receiver ran nothing. One that
// fails after its opening is never sent again: the receiver may have acted on it.
TEST_F(FrameTest, OneShotDeliveryTriesAgainOnlyWhileItsOpeningFails) {
  struct Case {
    int dropped;    // connections the receiver closes before its challenge
    bool answered;  // whether the receiver answers the request once opened
    int delivered;
    int connections;
  };
  const Case cases[] = {
      {0, true, 1, 1}, {1, true, 1, 2}, {2, true, 1, 3}, {3, true, 0, 3}, {0, false, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.dropped << " dropped, answered " << k.answered);
    string why;
    std::unique_ptr<InternetSocket> trap(InternetSocket::bind(0, SOCK_STREAM, "127.0.0.1", why));
    ASSERT_NE(trap, nullptr) << why.data();
    static Counter done;
    auto* tx = new EchoOut(41, done);
    tx->get_ref(nullptr);
    int delivered = -1;
    std::thread sender([&] {
      // As the daemons' fan-out threads do: a delivery never holds the execution lock.
      TransAction::setDispatchControl(0);
      delivered = deliver_now(tx, localhost, nullptr, trap->port(), 5);
    });
    for (int i = 0; i < k.connections; ++i) {
      int err = 0;
      std::unique_ptr<SocketConnection> c(trap->accept(-1, 10000, err));
      // (The sender is joined below whatever fails here.)
      if (c == nullptr) {
        ADD_FAILURE() << "no connection " << i << ": " << strerror(err);
        break;
      }
      if (i < k.dropped) continue;
      ZqStream s(c.release());
      TransHeader h;
      TransChallenge ch;
      ch.nonce = fresh_challenge();
      string token;
      bool opened = read_trans_header(s, h, why) == HeaderRead::Ok &&
                    munge_make_credential(receiver_payload(h), ch.token, why) == 0 &&
                    write_trans_challenge(s, ch, why) && read_trans_proof(s, token, why);
      EXPECT_TRUE(opened) << why.data();
      if (!opened || !k.answered) break;
      int v = 0, version = 191;
      string text;
      EXPECT_TRUE(s.route(v) && s.route(text) && s.skiprecord());
      s.encode();
      v += 1;
      EXPECT_TRUE(s.route(v) && s.route(text) && s.route(version) && s.endofrecord(1));
    }
    sender.join();
    EXPECT_EQ(delivered, k.delivered);
    // Every attempt connected before deliver_now returned: none waits now.
    pollfd p{trap->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "one connection too many";
    tx->rel_ref(nullptr);
  }
}

// An unproven connection has a short deadline of its own for its header.
TEST_F(FrameTest, SilentConnectionIsClosedAtTheHeaderDeadline) {
  FakeClock clock;
  Clock::install(&clock);
  string why;
  SocketConnection* c = connect_tcp("127.0.0.1", port, 5, -1, why);
  ASSERT_NE(c, nullptr);
  // Drives the fake clock a second at a time, each time giving the daemon a moment to close
  // the connection: it closes far before the 300 s of a read's time-out.
  int64_t advanced = 0;
  bool closed = false;
  while (!closed && advanced < 400 * 1000) {
    clock.advance(1000);
    advanced += 1000;
    pollfd p{c->get_fd(), POLLIN, 0};
    char b;
    closed = ::poll(&p, 1, 20) == 1 && ::recv(c->get_fd(), &b, 1, MSG_DONTWAIT) == 0;
  }
  Clock::install(nullptr);
  EXPECT_TRUE(closed);
  EXPECT_LE(advanced, 60 * 1000);
  EXPECT_GE(linesWith("no transaction header in time"), 1);
  delete c;
}

// A sender that trickles its request holds no lock meanwhile: the frame reads the request
// whole before the handler takes the execution lock.
TEST_F(FrameTest, TricklingSenderDoesNotHoldOthersBack) {
  string why;
  SocketConnection* t = connect_tcp("127.0.0.1", port, 5, -1, why);
  ASSERT_NE(t, nullptr);
  ZqStream slow(t);
  ASSERT_TRUE(open(slow, Opening()));
  // The request record's first bytes only: its mark and half of the integer.
  const unsigned char part[] = {0x80, 0x00, 0x00, 0x08, 0x00, 0x00};
  ASSERT_EQ(t->write(part, sizeof part), static_cast<int>(sizeof part));

  std::atomic<int> answer{-9};
  std::thread other([&] { answer = rawEcho(); });
  bool served = spin_until([&] { return answer.load() != -9; });
  EXPECT_TRUE(served) << "another sender waited for the trickler";
  // The rest: the integer 5 and an empty text.
  const unsigned char rest[] = {0x00, 0x05, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(t->write(rest, sizeof rest), static_cast<int>(sizeof rest));
  other.join();
  EXPECT_EQ(answer.load(), 6);
  slow.decode();
  int a = 0;
  EXPECT_TRUE(slow.route(a));
  EXPECT_EQ(a, 6) << "the trickler is answered too";
}

// Runs f on a thread of its own as the ordinary user nobody (the raw calls change that
// thread's ids alone); f's answer, or -100 when the ids could not be changed.
int asNobody(const std::function<int()>& f) {
  int answer = -100;
  std::thread t([&] {
    if (syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, 65534, 65534, 65534) == 0 &&
        syscall(SYS_setresuid, 65534, 65534, 65534) == 0)
      answer = f();
  });
  t.join();
  return answer;
}

// A user who is neither a daemon nor an administrator has a share of the proven connections,
// and so have the users of one address: at its share the next connection of that user is
// closed at once, while root is served; once one of them ends, the user is served again.
TEST_F(FrameTest, AnOrdinaryUsersConnectionsBeyondItsShareAreClosedAtOnce) {
  for (const std::string& d : {dir, dir + "/munge"}) ASSERT_EQ(chmod(d.c_str(), 0711), 0);
  const struct {
    int perUser, perSource;
    const char* line;
  } cases[] = {{2, 128, "user nobody, closed: too many connections of the user"},
               {128, 2, "user nobody, closed: too many connections from the address"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(spin_until([&] { return daemon->bytesReadAhead() == 0; }));
    daemon->setConnectionShares(c.perUser, c.perSource);
    std::vector<std::unique_ptr<ZqStream>> held;
    // Two requests that stall after their first bytes hold the share.
    ASSERT_EQ(asNobody([&] {
                for (int i = 0; i < 2; ++i) {
                  string why;
                  SocketConnection* t = connect_tcp("127.0.0.1", port, 5, -1, why);
                  if (t == nullptr) return -1;
                  held.push_back(std::make_unique<ZqStream>(t));
                  const unsigned char part[] = {0x80, 0x00, 0x00, 0x08, 0x00, 0x00};
                  if (!open(*held.back(), Opening()) || t->write(part, sizeof part) != 6) return -1;
                }
                return 0;
              }),
              0);
    // Both are proven and being read.
    ASSERT_TRUE(spin_until([&] { return daemon->bytesReadAhead() >= 2 * 16384; }));
    const int before = linesWith(c.line);
    EXPECT_EQ(asNobody([&] { return rawEcho(); }), -1) << "one past the share";
    EXPECT_EQ(linesWith(c.line), before + 1);
    EXPECT_EQ(rawEcho(), 6) << "root keeps its room";
    held.pop_back();
    EXPECT_TRUE(spin_until([&] { return asNobody([&] { return rawEcho(); }) == 6; }))
        << "within the share again";
  }
  daemon->setConnectionShares(NetProcess::DEFAULT_CONNECTIONS_PER_USER,
                              NetProcess::DEFAULT_CONNECTIONS_PER_SOURCE);
}

// A request that the frame reads ahead must arrive within 10 s and a second per 64 KiB its
// record announces, not the transaction's 300 s.
TEST_F(FrameTest, ARequestThatDoesNotArriveIsClosedAtItsFittedDeadline) {
  FakeClock clock;
  Clock::install(&clock);
  const struct {
    unsigned announced;
    int64_t deadline_ms;
  } cases[] = {{8, NetProcess::REQUEST_WAIT_MS}, {4 * NetProcess::REQUEST_RATE, NetProcess::REQUEST_WAIT_MS + 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    ASSERT_TRUE(spin_until([&] { return daemon->bytesReadAhead() == 0; }));
    string why;
    SocketConnection* t = connect_tcp("127.0.0.1", port, 5, -1, why);
    ASSERT_NE(t, nullptr);
    ZqStream slow(t);
    ASSERT_TRUE(open(slow, Opening()));
    const unsigned char part[] = {0x80, static_cast<unsigned char>(c.announced >> 16),
                                  static_cast<unsigned char>(c.announced >> 8),
                                  static_cast<unsigned char>(c.announced), 0x00, 0x00};
    ASSERT_EQ(t->write(part, sizeof part), static_cast<int>(sizeof part));
    const int before = linesWith("closed: its request did not arrive");
    // The frame has begun to read the request (its deadline counts from there).
    ASSERT_TRUE(spin_until([&] { return daemon->bytesReadAhead() > 0; }));
    auto closed = [&] {
      pollfd p{t->get_fd(), POLLIN, 0};
      char b;
      return ::poll(&p, 1, 20) == 1 && ::recv(t->get_fd(), &b, 1, MSG_DONTWAIT) == 0;
    };
    clock.advance(c.deadline_ms - 1000);
    EXPECT_FALSE(closed()) << "before its deadline";
    int64_t advanced = 0;
    bool ended = false;
    while (!(ended = closed()) && advanced < 300 * 1000) {
      clock.advance(500);
      advanced += 500;
    }
    EXPECT_TRUE(ended);
    EXPECT_LE(advanced, 3000);
    EXPECT_TRUE(spin_until([&] { return linesWith("closed: its request did not arrive") == before + 1; }));
  }
  Clock::install(nullptr);
}

// A number open to every user refuses a request record announced above its bound at once,
// before its bytes come; one at the bound is read and served.
TEST_F(FrameTest, ARequestAboveItsNumbersBoundIsRefusedAtOnce) {
  const size_t bound = NetProcess::REQUEST_AHEAD_BYTES;
  for (size_t announced : {bound, bound + 4}) {
    SCOPED_TRACE(announced);
    string why;
    SocketConnection* t = connect_tcp("127.0.0.1", port, 5, -1, why);
    ASSERT_NE(t, nullptr);
    ZqStream s(t);
    ASSERT_TRUE(open(s, Opening()));
    // The echo's integer 5 and a text that fills the record: its length and its bytes.
    std::vector<unsigned char> record(4 + announced, 'x');
    const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(announced)), five = htonl(5),
                   length = htonl(static_cast<uint32_t>(announced - 8));
    memcpy(record.data(), &mark, 4);
    memcpy(record.data() + 4, &five, 4);
    memcpy(record.data() + 8, &length, 4);
    const int before = linesWith("closed: its request is longer than 1048576 bytes");
    if (announced == bound) {
      ASSERT_EQ(t->write(record.data(), static_cast<unsigned>(record.size())), static_cast<int>(record.size()));
      s.decode();
      int answer = 0;
      EXPECT_TRUE(s.route(answer));
      EXPECT_EQ(answer, 6);
    } else {
      // The mark alone: nothing more is waited for.
      ASSERT_EQ(t->write(record.data(), 16), 16);
      EXPECT_TRUE(spin_until([&] { return linesWith("closed: its request is longer than 1048576 bytes") == before + 1; }));
    }
  }
}

// A number whose request is read whole but which runs without the execution lock is served,
// its trickled request and all, while another thread holds the lock.
TEST_F(FrameTest, ReadWholeNumberRunsBesideAHeldExecutionLock) {
  string why;
  SocketConnection* t = connect_tcp("127.0.0.1", port, 5, -1, why);
  ASSERT_NE(t, nullptr);
  ZqStream slow(t);
  Opening o;
  o.number = ECHO_UNLOCKED;
  ASSERT_TRUE(open(slow, o));
  const unsigned char part[] = {0x80, 0x00, 0x00, 0x08, 0x00, 0x00};
  ASSERT_EQ(t->write(part, sizeof part), static_cast<int>(sizeof part));
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    Thread::gainControl();
    holding = true;
    while (!release.load()) std::this_thread::yield();
    Thread::loseControl();
  });
  while (!holding.load()) std::this_thread::yield();
  const int before = handled.load();
  const unsigned char rest[] = {0x00, 0x05, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(t->write(rest, sizeof rest), static_cast<int>(sizeof rest));
  bool answered = spin_until([&] { return handled.load() > before; });
  EXPECT_TRUE(answered) << "the handler waited for the execution lock";
  release = true;
  holder.join();
  slow.decode();
  int a = 0;
  EXPECT_TRUE(slow.route(a));
  EXPECT_EQ(a, 6);
}

// A connection's thread stays for the next connection a while: connections one after the
// other are served by one thread, which goes once it has waited idle long enough; a sender
// that holds its connection makes a thread of its own for the others.
TEST_F(FrameTest, ConnectionsAfterEachOtherShareOneThreadUntilItIdlesOut) {
  FakeClock clock;
  Clock::install(&clock);
  const int listeners = daemon->frameThreads();
  auto idle = [&](int n) { return spin_until([&] { return daemon->idleConnectionThreads() == n; }); };
  std::set<long> served;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rawEcho(), 6);
    served.insert(echo_thread.load());
    ASSERT_TRUE(idle(1));
  }
  EXPECT_EQ(served.size(), 1u) << "a new thread per connection";
  EXPECT_EQ(daemon->frameThreads(), listeners + 1);

  string why;
  SocketConnection* t = connect_tcp("127.0.0.1", port, 5, -1, why);
  ASSERT_NE(t, nullptr);
  ZqStream held(t);
  ASSERT_TRUE(open(held, Opening()));
  EXPECT_TRUE(idle(0)) << "the idle thread took the held connection";
  EXPECT_EQ(rawEcho(), 6) << "a thread of its own for the next sender";
  EXPECT_NE(served.count(echo_thread.load()), 1u);
  ::shutdown(t->get_fd(), SHUT_RDWR);  // the stream closes it at the end
  EXPECT_TRUE(idle(2));
  EXPECT_EQ(daemon->frameThreads(), listeners + 2);

  // However late each began to wait, the fake time runs past its wait.
  EXPECT_TRUE(spin_until([&] {
    clock.advance(1000);
    return daemon->frameThreads() == listeners;
  })) << "idle threads end";
  Clock::install(nullptr);
  EXPECT_EQ(rawEcho(), 6) << "and a new connection gets a new one";
}

// A trap run by an ordinary user answers the challenge correctly with its own credential:
// the sender sees who made it and sends nothing.
TEST_F(FrameTest, SenderSendsNothingToAReceiverOfAnOrdinaryUser) {
  string why;
  InternetSocket* trap = InternetSocket::bind(0, SOCK_STREAM, "127.0.0.1", why);
  ASSERT_NE(trap, nullptr) << why.data();
  // The ordinary user reaches munged through directories it may only traverse.
  for (const std::string& d : {dir, dir + "/munge"}) ASSERT_EQ(chmod(d.c_str(), 0711), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int got_proof = 2;
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
      int err = 0;
      got_proof = 3;
      if (SocketConnection* c = trap->accept(-1, 20000, err)) {
        ZqStream s(c);
        TransHeader h;
        TransChallenge ch;
        ch.nonce = fresh_challenge();
        string w, token;
        got_proof = read_trans_header(s, h, w) == HeaderRead::Ok &&
                            munge_make_credential(receiver_payload(h), ch.token, w) == 0 &&
                            write_trans_challenge(s, ch, w) && read_trans_proof(s, token, w)
                        ? 1
                        : 0;
      }
    }
    _exit(got_proof);
  }
  static Counter done;
  MachineQueue* q = new MachineStreamQueue(nullptr, trap->port());
  q->setRetryPolicy(MachineQueue::RetryPolicy{1, 0, 0});
  ASSERT_EQ(q->enQueue(new EchoOut(1, done), localhost), 1);
  ASSERT_TRUE(done.wait_for(1));
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: our proof reached the trap; 2, 3: the trap did not run";
  EXPECT_GE(linesWith("the receiver runs as nobody, not as a user of the cluster's daemons"), 1);
  q->shutdown();
  q->rel_ref(nullptr);
  delete trap;
}

// A receiver that never answers the challenge holds a sender's queue only briefly.
TEST_F(FrameTest, SenderGivesUpOnASilentReceiverSoon) {
  string why;
  InternetSocket* trap = InternetSocket::bind(0, SOCK_STREAM, "127.0.0.1", why);
  ASSERT_NE(trap, nullptr) << why.data();
  FakeClock clock;
  Clock::install(&clock);
  static Counter done;
  MachineQueue* q = new MachineStreamQueue(nullptr, trap->port());
  q->setRetryPolicy(MachineQueue::RetryPolicy{1, 0, 0});
  ASSERT_EQ(q->enQueue(new EchoOut(1, done), localhost), 1);
  int err = 0;
  SocketConnection* held = trap->accept(-1, 5000, err);  // accepted, never answered
  ASSERT_NE(held, nullptr);
  // A second at a time, each giving the queue a moment: far less than the 300 s time-out.
  int64_t advanced = 0;
  while (!done.wait_briefly(1) && advanced < 400 * 1000) {
    clock.advance(1000);
    advanced += 1000;
  }
  Clock::install(nullptr);
  EXPECT_LE(advanced, 60 * 1000);
  EXPECT_GE(linesWith("no answer in time"), 1);
  delete held;
  q->shutdown();
  q->rel_ref(nullptr);
  delete trap;
}

TEST_F(FrameTest, HeaderVersionBecomesThePeersVersion) {
  Opening o;
  o.version = 150;
  EXPECT_EQ(rawEcho(o), 6);
  EXPECT_EQ(localhost->getLastKnownVersion(), 150);
}

TEST_F(FrameTest, UnknownNumbersAndGarbageCloseOnlyTheirConnection) {
  Opening o;
  o.number = UNKNOWN;
  EXPECT_EQ(rawEcho(o), -1);
  EXPECT_GE(linesWith("transaction 299 from localhost"), 1);
  o.number = 100000;
  EXPECT_EQ(rawEcho(o), -1) << "outside the table";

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
  EXPECT_EQ(rawEcho(), 6);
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

  // Raw datagrams, each with a fresh credential over its own fields: one whose sequence is
  // not above the last seen from its sender (below it, or the same number again), and ones
  // for another port or host, are refused.
  const int dport = daemon->dgramListener().port;
  auto datagram = [&](int value, long long seq, int to_port, const char* dest) {
    auto* mem = new MemoryConnection;
    ZqStream s(mem);
    TransHeader h;
    h.route_flag = NOTE;
    h.host = "localhost";
    h.destination = dest;
    h.port = to_port;
    h.nonce = string(seq);
    string why;
    EXPECT_EQ(munge_make_credential(datagram_payload(h), h.token, why), 0);
    EXPECT_TRUE(write_trans_header(s, h, why) && s.route(value) && s.endofrecord(1));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(dport));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    InternetSocket* u = InternetSocket::sender(AF_INET, why);
    ASSERT_NE(u, nullptr);
    u->sendTo(mem->written().data(), mem->written().size(), reinterpret_cast<sockaddr*>(&to),
              sizeof to);
    delete u;
  };
  const long long seq = next_datagram_sequence();
  ASSERT_GT(seq, 0) << "numbered from the daemon's store";
  struct Case {
    int value;
    long long seq;
    int port;
    const char* destination;
    bool served;
  } cases[] = {
      {9, 1, dport, "localhost", false},
      {10, seq, dport + 1, "localhost", false},
      {11, seq, dport, "127.0.0.2", false},
      {12, seq, dport, "localhost", true},
      {13, seq, dport, "localhost", false},
      {14, seq + 1, dport, "localhost", true},
  };
  // The listener serves them in the order sent; the last one is served.
  int served = notes.get();
  for (const Case& c : cases) {
    datagram(c.value, c.seq, c.port, c.destination);
    served += c.served ? 1 : 0;
  }
  ASSERT_TRUE(notes.wait_for(served));
  EXPECT_EQ(note_value.load(), 14);
  EXPECT_EQ(notes.get(), served) << "no refused datagram was served";
  EXPECT_GE(linesWith("not above the last one seen"), 2);
  EXPECT_GE(linesWith("names port"), 1);
  EXPECT_GE(linesWith("not this machine"), 1);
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
  EXPECT_EQ(rawEcho(), 6) << "still serving after the reread";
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
