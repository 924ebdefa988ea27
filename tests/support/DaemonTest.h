#pragma once
// Support for tests that run whole programs: a temporary cluster directory with a private
// munged, a daemon started from a configuration there, clients that speak the transaction
// header, and fake peers that listen on loopback. Everything stops by itself, bounded in
// time, when the test's objects go, even when the test failed.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/stream/ZqStream.h"
#include "zqapi/net/Munge.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/trans/TransHeader.h"

class MungeDaemon;
class InternetSocket;
class SocketConnection;

namespace zqtest {

// A TCP port that was free on every address a moment ago (a port free on 127.0.0.1 may be
// taken on 127.0.0.2), reserved against the other test programs of the run.
int freePort();

// Polls pred until it holds or seconds pass; for waits on another process or thread, whose
// progress no fake clock can drive.
template <class Pred>
bool within(int seconds, Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// How often what occurs in text (overlapping occurrences counted).
size_t count(const std::string& text, const std::string& what);
// Whether every IPv4 address name resolves to (through the local resolver) is a loopback one:
// tests that name this machine by its own name keep to loopback only there.
bool loopbackName(const std::string& name);
// This machine's name as gethostname gives it ("" when it has none).
std::string hostName();

// Runs "<command> <user>" on the user database (useradd, userdel, groupadd, groupdel); other
// test processes may hold its lock for a moment, so a failure is tried again (bounded). 0 on
// success (for userdel also when the user is gone). A user or group it adds is named to the
// guardian (Cleanup.h), which removes it should the test not.
int userDb(const std::string& command, const std::string& user);

// The whole text of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

// The build tree whose programs the tests run: ZQ_TEST_BINARY_DIR (ctest sets it), else the
// nearest directory above the running test binary that holds CMakeCache.txt (a binary run by
// hand). Empty when neither is found.
std::string binaryDir();

// Whether the process runs (or sleeps): false once it is gone or only a zombie left to reap.
// Any thread of it counts: its first thread shows as a zombie as soon as it has ended, while
// the others may still be ending (a killed process's last thread frees its memory before it
// closes the descriptors), and until the last one has, its sockets and ports are still held.
bool running(pid_t pid);

// A temporary directory holding comm/ (mode 0700) and a private munged whose socket this
// process uses for its own credentials. Removed, munged stopped, when the object goes.
class TestCluster {
 public:
  TestCluster();
  ~TestCluster();
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  bool ready() const;
  std::string error() const;
  const std::string& dir() const { return dir_; }
  std::string comm() const { return dir_ + "/comm"; }
  std::string mungeSocket() const;
  // Writes dir/name: the lines every test cluster needs (MACHINE_LIST = localhost,
  // MUNGE_SOCKET, COMM) followed by extra; its path.
  std::string writeConfig(const std::string& extra, const std::string& name = "Zorq_config");
  // Writes dir/name with text as it is; its path.
  std::string writeFile(const std::string& name, const std::string& text);

 private:
  std::string dir_;
  MungeDaemon* munged_ = nullptr;
};

// A built program of this tree (relative to ZQ_TEST_BINARY_DIR, "cm/Zorq_negotiator")
// started in the foreground with ZORQ_CONFIG pointing at config, its standard output and
// error going to a file. Killed and reaped when the object goes, unless it was reaped.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& program, const std::string& config,
                std::vector<std::string> args, const std::string& output_file);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Forks and executes; false when the program is missing or fork failed.
  bool start();
  // The program runs in a UTS namespace of its own under host name name (needs root): a
  // second daemon of one kind on this machine names itself apart. Before start().
  void setHostName(const std::string& name) { host_name_ = name; }
  pid_t pid() const { return pid_; }
  std::string output() const { return readFile(output_file_); }
  // Waits until the output holds text.
  bool waitOutput(const std::string& text, int seconds);
  bool signal(int sig);
  // Waits for the exit; the wait status, or -1 when it did not end in time.
  int waitExit(int seconds);
  bool running();

 private:
  std::string program_, config_, output_file_, host_name_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Clients. A proven header names host "localhost" (the test cluster's only machine); over
// TCP it carries a MUNGE credential from this process's munged, over the local socket the
// kernel proves the sender.
SocketConnection* connectTcp(int port, int timeout_s = 5);
SocketConnection* connectLocal(const std::string& path, int timeout_s = 5);
// A connection to port of 127.0.0.1 from the loopback address from, as a daemon on the
// machine of that address makes one; null when it cannot be made.
SocketConnection* connectTcpFrom(const char* from, int port);
bool listening(int port);
// Starts program (a path below the build tree) with config in the foreground under the
// cluster's COMM, its output in the cluster directory's file out, into `into`; true once it
// listens on port, within seconds.
bool startListening(std::unique_ptr<DaemonProcess>& into, TestCluster& cluster,
                    const std::string& program, const std::string& config,
                    const std::string& out, int port, int seconds = 20);
// Opens number on a fresh stream over c: the header and, with_credential set, the challenge
// exchange with the receiver (destination, "localhost" unless named, at the connection's
// port). Without it only the header is written (local sockets, or a sender that proves
// nothing).
bool sendHeader(ZqStream& s, int number, bool with_credential,
                int version = ZqStream::CURRENT_VERSION, const std::string& host = "localhost",
                const std::string& destination = "localhost");
// Sends number with an empty request and reads the one integer answered; -1 when the peer
// closed the connection instead, -2 when it could not be reached.
// The port the stream's connection reached (0 on a local socket).
int peerPort(ZqStream& s);
int askInt(SocketConnection* c, int number, bool with_credential);

// Runs ask in a child process that runs as uid and gid, an ordinary user (this process must be
// root); the integer ask answered there, or -100 when the child could not run or answer. The
// test cluster's munged is opened to other users for it.
int askAs(const TestCluster& cluster, uid_t uid, gid_t gid, const std::function<int()>& ask);

// Opens number on port of 127.0.0.1 (proven as this process's user) and sends the start of a
// request that never ends: a fragment that announces more bytes than follow. The stream,
// held open (null when it could not be opened); letting it go ends the request.
std::unique_ptr<ZqStream> trickle(int port, int number);

// For every number from 1 to last: a request of it that stalls (trickle) stays open while
// probe, a transaction that takes the daemon's execution lock, runs; the numbers whose stall
// kept the probe from its answer for seconds (or made it fail). Each stall ends before the
// next number.
std::vector<int> numbersThatHoldTheLock(int port, int last, const std::function<bool()>& probe,
                                        int seconds = 10);

// The transaction numbers a daemon's log (with D_FULLDEBUG) shows it served for user: those
// whose handler ran. A number its door refused is not among them.
std::set<int> servedFor(const std::string& log, const std::string& user);

// Opens count connections to port that never send a byte (closed when the object goes).
class SilentFlood {
 public:
  SilentFlood(int port, int count);
  ~SilentFlood();
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;
  int opened() const { return static_cast<int>(conns_.size()); }

 private:
  std::vector<SocketConnection*> conns_;
};

// A trap on port (127.0.0.1) while nobody listens there, as an unprivileged user could set one:
// it answers a sender of number as a receiver would and keeps the proof the sender gave it.
// This process is the sender. The proof, or "" when none came.
std::string catchProof(int port, int number);
// Sends number with an empty request whose opening carries proof (a caught one) in place of
// a fresh credential, and reads the one integer answered; -1 when the peer closed the
// connection instead.
int askIntWithProof(SocketConnection* c, int number, const std::string& proof);

// A fake daemon: a stream listener on a free loopback port whose connections are
// served one after another on a thread of its own. Each connection's header is read and the
// sender challenged and its credential checked (payload, not machine registry); then the
// handler gets the stream, positioned after the header record, with the header and the
// proven credential. Every accepted transaction number is recorded, also when no handler
// ran because the sender could not be proven.
// A cluster's key material as zqclusterauth lays it out, made in dir (an existing directory):
// cluster_key.pem, cluster_key.pub and an empty authorized_keys/; false when it cannot be
// made. authorizeCluster copies from's public key into dir's authorized_keys as name.
bool makeClusterKeys(const std::string& dir);
bool authorizeCluster(const std::string& dir, const std::string& name, const std::string& from);
// A new directory under /tmp (named from prefix) with one key directory per cluster, each
// trusting every other; "" when it cannot be made. The caller removes it.
std::string makeTrustingClusterKeys(const std::string& prefix, const std::vector<std::string>& clusters);

// For a fake peer's handler: reads the request record it is given (one element), drops it and
// turns the stream to the answer. False when no element came: there is nothing to answer.
bool dropRequest(ZqStream& s);

class FakePeer {
 public:
  using Handler =
      std::function<void(ZqStream& s, const TransHeader& h, const MungeCredential& cred)>;
  // On port of a loopback address (0: one of freePort()). sideBySide serves each connection
  // on a thread of its own, as the daemons do, so a held connection delays no other.
  explicit FakePeer(Handler handler, int port = 0, const char* address = "127.0.0.1",
                    bool sideBySide = false);
  ~FakePeer();
  // Ends the serving threads (the handler is not called after it returns); again is harmless.
  void stop();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  // From now on a connection that claims another cluster is proven with these keys (the
  // fake's own cluster and its cluster_auth directory); before any connection comes.
  void setClusterKeys(const ClusterKeys& keys) { cluster_keys_ = keys; }
  // The protocol version its challenges name (0: none, as an older peer's).
  void setVersion(int version) { version_ = version; }
  // Transaction numbers of the proven connections, in arrival order.
  std::vector<int> received();
  // The same connections' proven clusters ("" for a sender of this cluster).
  std::vector<std::string> receivedClusters();
  // Connections whose header or credential was refused.
  int refused() const { return refused_; }
  bool waitReceived(int number, int seconds);

 private:
  void serve();
  void serveOne(SocketConnection* c);
  Handler handler_;
  ClusterKeys cluster_keys_;
  bool side_by_side_ = false;
  std::vector<std::thread> served_;
  InternetSocket* socket_ = nullptr;
  int port_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex m_;
  std::vector<int> received_;
  std::vector<std::string> received_clusters_;
  std::atomic<int> refused_{0};
  std::atomic<int> version_{ZqStream::CURRENT_VERSION};
};

}  // namespace zqtest
