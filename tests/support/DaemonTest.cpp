#include "tests/support/DaemonTest.h"
#include "tests/support/BuildTree.h"
#include "tests/support/ChildEnv.h"

#include <dirent.h>
#include <sys/syscall.h>

#include <thread>

#include <sched.h>

#include <pwd.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <fstream>
#include <sstream>

#include "lib/object/Element.h"
#include "lib/thread/Cgroup.h"
#include "platform/munge/MungeDaemon.h"
#include "tests/support/Cleanup.h"
#include "zqapi/net/Socket.h"

namespace zqtest {

namespace {

// Test ports come from below the kernel's ephemeral range, so that no outgoing connection of
// a daemon can take one between the choice and the bind, and each is reserved for the life of
// this process by a lock file, so that tests running side by side never choose the same one.
constexpr int kFirstTestPort = 20000;
constexpr int kTestPorts = 12000;
constexpr size_t kHeldPorts = 1024;

// Free on every address: a test may listen on the port at 127.0.0.2 as well as at 127.0.0.1,
// and a bind to the wildcard address fails while any address holds the port.
bool bindsNow(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int kernelPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace

std::string binaryDir() {
  if (const char* set = getenv("ZQ_TEST_BINARY_DIR"); set != nullptr && set[0] != '\0') return set;
  return buildTreeAboveBinary();
}

int freePort() {
  static std::mutex lock;
  static std::deque<int> held;  // lock files of the ports this process reserved
  static unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                         static_cast<unsigned>(time(nullptr));
  std::lock_guard<std::mutex> guard(lock);
  const std::string dir = "/tmp/zq_test_ports";
  mkdir(dir.c_str(), 01777);
  for (int tries = 0; tries < 200; ++tries) {
    const int port = kFirstTestPort + static_cast<int>(rand_r(&seed) % kTestPorts);
    const std::string path = dir + "/" + std::to_string(port);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindsNow(port)) {
      close(fd);
      continue;
    }
    held.push_back(fd);
    if (held.size() > kHeldPorts) {
      close(held.front());
      held.pop_front();
    }
    return port;
  }
  return kernelPort();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string hostName() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

bool loopbackName(const std::string& name) {
  struct addrinfo hints{};
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return false;
  bool loopback = true;
  for (struct addrinfo* a = res; a; a = a->ai_next)
    loopback = loopback &&
               ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24 == 127;
  freeaddrinfo(res);
  return loopback;
}

int userDb(const std::string& command, const std::string& user) {
  int rc = -1;
  for (int tries = 0; tries < 50 && rc != 0; ++tries) {
    if (tries > 0) usleep(100000);
    rc = system((command + " " + user + " >/dev/null 2>&1").c_str());
    if (rc != 0 && command == "userdel" && getpwnam(user.c_str()) == nullptr) return 0;
    // A step of the test's user may outlive a test that failed early: userdel refuses a user
    // with processes, so they go first.
    if (rc != 0 && command == "userdel" && system(("pkill -KILL -U " + user + " >/dev/null 2>&1").c_str()) != 0) {
    }
  }
  // What the test made goes with its guardian should the test not remove it.
  if (rc == 0 && command.rfind("useradd", 0) == 0) cleanupUser(user);
  if (rc == 0 && command.rfind("groupadd", 0) == 0) cleanupGroup(user);
  return rc;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool running(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string stat = readFile(tasks + "/" + e->d_name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (state != 'Z' && state != 'X') {
      any = true;
      break;
    }
  }
  closedir(d);
  return any;
}

TestCluster::TestCluster() {
  char tmpl[] = "/tmp/zq_test_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  cleanupDirectory(dir_);
  std::string md = dir_ + "/munge";
  mkdir(md.c_str(), 0700);
  mkdir(comm().c_str(), 0700);
  munged_ = new MungeDaemon(md);
  if (munged_->ready()) set_munge_socket_path(munged_->socket().c_str());
}

TestCluster::~TestCluster() {
  set_munge_socket_path(nullptr);
  delete munged_;
  // The steps' cgroups that the execute-node daemons of this cluster made (a daemon killed by
  // the test leaves them): what runs there ends, and they go.
  Cgroup::Mount mount;
  if (!dir_.empty() && Cgroup::findHierarchy(mount)) {
    const std::string top = Cgroup::ownDirectory(mount);
    const std::string ours = "zorq" + Cgroup::plainName(dir_);
    if (DIR* d = opendir(top.c_str())) {
      std::vector<std::string> found;
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(ours, 0) == 0 && (name[ours.size()] == '_' || name[ours.size()] == '.'))
          found.push_back(top + "/" + name);
      }
      closedir(d);
      for (const std::string& base : found) {
        Cgroup c;
        if (c.open(base) != 0) continue;
        c.kill();
        c.waitEmpty(10000);
        c.remove();
      }
    }
  }
  if (!dir_.empty()) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
}

bool TestCluster::ready() const { return munged_ && munged_->ready(); }

std::string TestCluster::error() const {
  if (dir_.empty()) return "cannot make a temporary directory";
  return munged_ ? munged_->error() : "no munged";
}

std::string TestCluster::mungeSocket() const { return munged_ ? munged_->socket() : ""; }

std::string TestCluster::writeConfig(const std::string& extra, const std::string& name) {
  return writeFile(name, "MACHINE_LIST = localhost\nMUNGE_SOCKET = " + mungeSocket() +
                             "\nCOMM = " + comm() + "\n" + extra);
}

std::string TestCluster::writeFile(const std::string& name, const std::string& text) {
  std::string path = dir_ + "/" + name;
  std::ofstream(path) << text;
  return path;
}

DaemonProcess::DaemonProcess(const std::string& program, const std::string& config,
                             std::vector<std::string> args, const std::string& output_file)
    : program_(program), config_(config), output_file_(output_file), args_(std::move(args)) {}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !reaped_) {
    // Its daemons, their starters and jobs go with it: a master killed alone leaves them.
    const std::vector<int> below = descendantsOf(pid_);
    kill(pid_, SIGKILL);
    for (int pid : below) kill(pid, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool DaemonProcess::start() {
  const std::string bin = binaryDir();
  if (bin.empty()) return false;
  std::string path = bin + "/" + program_;
  if (access(path.c_str(), X_OK) != 0) return false;
  std::string name = program_.substr(program_.rfind('/') + 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ChildEnv env({"ZORQ_CONFIG=" + config_});
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    if (!host_name_.empty() &&
        (unshare(CLONE_NEWUTS) != 0 || sethostname(host_name_.c_str(), host_name_.size()) != 0))
      _exit(125);
    int fd = open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    execve(path.c_str(), argv.data(), env.envp());
    _exit(127);
  }
  return true;
}

bool DaemonProcess::waitOutput(const std::string& text, int seconds) {
  return within(seconds, [&] { return output().find(text) != std::string::npos; });
}

bool DaemonProcess::signal(int sig) { return pid_ > 0 && !reaped_ && kill(pid_, sig) == 0; }

int DaemonProcess::waitExit(int seconds) {
  if (pid_ <= 0) return -1;
  int status = -1;
  if (!within(seconds, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
  reaped_ = true;
  return status;
}

bool DaemonProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

SocketConnection* connectTcp(int port, int timeout_s) {
  string why;
  return connect_tcp("127.0.0.1", port, timeout_s, -1, why);
}

SocketConnection* connectLocal(const std::string& path, int timeout_s) {
  string why;
  return connect_unix(path.c_str(), timeout_s, -1, why);
}

SocketConnection* connectTcpFrom(const char* from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  return new SocketConnection(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

bool listening(int port) {
  SocketConnection* c = connectTcp(port, 1);
  delete c;
  return c != nullptr;
}

bool startListening(std::unique_ptr<DaemonProcess>& into, TestCluster& cluster,
                    const std::string& program, const std::string& config,
                    const std::string& out, int port, int seconds) {
  into = std::make_unique<DaemonProcess>(program, config,
                                         std::vector<std::string>{"-f", "-c", cluster.comm()},
                                         cluster.dir() + "/" + out);
  return into->start() && within(seconds, [&] { return listening(port); });
}

bool sendHeader(ZqStream& s, int number, bool with_credential, int version,
                const std::string& host, const std::string& destination) {
  // A fresh stream has no record to skip, but the decoder must be positioned first.
  s.decode();
  s.skiprecord();
  s.encode();
  TransHeader h;
  h.route_flag = static_cast<unsigned>(number);
  h.version = version;
  h.host = host.c_str();
  string why;
  if (!with_credential) return write_trans_header(s, h, why) != 0;
  h.destination = destination.c_str();
  h.port = peerPort(s);
  h.nonce = fresh_challenge();
  TransChallenge c;
  string token;
  return write_trans_header(s, h, why) && read_trans_challenge(s, c, why) &&
         check_receiver(h, c, why) &&
         munge_make_credential(sender_payload(h, c.nonce), token, why) == 0 &&
         write_trans_proof(s, token, why);
}

int peerPort(ZqStream& s) {
  auto* c = dynamic_cast<SocketConnection*>(s.connection());
  if (c == nullptr || c->isLocal()) return 0;
  const sockaddr* a = c->peerAddress();
  if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
  if (a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
  return 0;
}

int askInt(SocketConnection* c, int number, bool with_credential) {
  if (c == nullptr) return -2;
  ZqStream s(c);
  // The empty request, ended as every sender ends its request before it waits.
  if (!sendHeader(s, number, with_credential)) return -1;
  s.encode();
  if (!s.endofrecord(1)) return -1;
  s.decode();
  int answer = 0;
  return s.route(answer) ? answer : -1;
}

std::unique_ptr<ZqStream> trickle(int port, int number) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return nullptr;
  auto s = std::make_unique<ZqStream>(c);
  // A fragment that announces 4096 bytes and brings 2.
  const unsigned char part[] = {0x80, 0x00, 0x10, 0x00, 0x00, 0x00};
  if (!sendHeader(*s, number, true) || c->write(part, sizeof part) != static_cast<int>(sizeof part))
    return nullptr;
  return s;
}

std::vector<int> numbersThatHoldTheLock(int port, int last, const std::function<bool()>& probe,
                                        int seconds) {
  std::vector<int> held;
  for (int n = 1; n <= last; ++n) {
    std::unique_ptr<ZqStream> slow = trickle(port, n);
    if (!slow) continue;  // closed at once: nothing is held
    std::atomic<int> done{0};
    std::thread asker([&] { done = probe() ? 1 : 2; });
    const bool answered = within(seconds, [&] { return done.load() != 0; });
    slow.reset();
    asker.join();
    if (!answered || done.load() != 1) held.push_back(n);
  }
  return held;
}

std::set<int> servedFor(const std::string& log, const std::string& user) {
  // The frame's line as a handler starts: "transaction N (Name) from host, user U (uid n)."
  std::set<int> out;
  const std::string tail = ", user " + user + " (uid ";
  for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
    const size_t line = log.rfind('\n', at);
    const size_t from = log.find("transaction ", line == std::string::npos ? 0 : line);
    if (from == std::string::npos || from > at) continue;
    out.insert(atoi(log.c_str() + from + 12));
  }
  return out;
}

SilentFlood::SilentFlood(int port, int count) {
  for (int i = 0; i < count; ++i)
    if (SocketConnection* c = connectTcp(port)) conns_.push_back(c);
}

SilentFlood::~SilentFlood() {
  for (SocketConnection* c : conns_) delete c;
}

int askAs(const TestCluster& cluster, uid_t uid, gid_t gid, const std::function<int()>& ask) {
  // The way to the socket: the directories only traversable, the socket itself open.
  for (const std::string& d : {cluster.dir(), cluster.dir() + "/munge"})
    if (chmod(d.c_str(), 0711) != 0) return -100;
  // On a thread of its own whose ids alone change (the raw calls are per thread, unlike the C
  // library's), not in a forked child: a child of this threaded process could wait for ever
  // on a lock another thread held at the fork.
  int answer = -100;
  std::thread asker([&] {
    if (syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, gid, gid, gid) == 0 &&
        syscall(SYS_setresuid, uid, uid, uid) == 0)
      answer = ask();
  });
  asker.join();
  return answer;
}

std::string catchProof(int port, int number) {
  string why;
  InternetSocket* trap = InternetSocket::bind(port, SOCK_STREAM, "127.0.0.1", why);
  if (trap == nullptr) return "";
  std::thread sender([port, number] {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return;
    ZqStream s(c);
    sendHeader(s, number, true);
  });
  std::string caught;
  int err = 0;
  if (SocketConnection* c = trap->accept(-1, 5000, err)) {
    ZqStream s(c);
    TransHeader h;
    MungeCredential cred;
    // The trap's own credential answers the challenge; it never decodes the proof, so
    // munged has not seen it.
    TransChallenge ch;
    ch.nonce = fresh_challenge();
    string token;
    if (read_trans_header(s, h, why) == HeaderRead::Ok &&
        munge_make_credential(receiver_payload(h), ch.token, why) == 0 &&
        write_trans_challenge(s, ch, why) && read_trans_proof(s, token, why))
      caught = token.data();
  }
  sender.join();
  delete trap;
  return caught;
}

int askIntWithProof(SocketConnection* c, int number, const std::string& proof) {
  if (c == nullptr) return -2;
  ZqStream s(c);
  s.decode();
  s.skiprecord();
  TransHeader h;
  h.route_flag = static_cast<unsigned>(number);
  h.host = "localhost";
  h.destination = "localhost";
  h.port = peerPort(s);
  h.nonce = fresh_challenge();
  TransChallenge ch;
  string why;
  if (!write_trans_header(s, h, why) || !read_trans_challenge(s, ch, why) ||
      !write_trans_proof(s, string(proof.c_str()), why))
    return -1;
  s.decode();
  int answer = 0;
  return s.route(answer) ? answer : -1;
}

bool dropRequest(ZqStream& s) {
  s.decode();
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || e == nullptr) return false;
  Element::free_elem(e);
  s.skiprecord();
  s.encode();
  return true;
}

FakePeer::FakePeer(Handler handler, int port, const char* address, bool sideBySide)
    : handler_(std::move(handler)), side_by_side_(sideBySide) {
  string why;
  // An ephemeral port of one loopback address may be taken at another (the tests listen at
  // 127.0.0.2 on a peer's port): a port chosen free on every address is taken instead.
  for (int tries = 0; socket_ == nullptr && tries < (port == 0 ? 5 : 1); ++tries)
    socket_ = InternetSocket::bind(port == 0 ? freePort() : port, SOCK_STREAM, address, why);
  if (socket_ == nullptr || pipe(wake_) != 0) return;
  port_ = socket_->port();
  thread_ = std::thread([this] { serve(); });
}

FakePeer::~FakePeer() {
  stop();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
  delete socket_;
}

void FakePeer::stop() {
  if (thread_.joinable()) {
    char c = 'x';
    if (write(wake_[1], &c, 1) != 1) perror("FakePeer wake");
    thread_.join();
  }
  for (std::thread& t : served_) t.join();
  served_.clear();
}

void FakePeer::serve() {
  for (;;) {
    int err = 0;
    SocketConnection* c = socket_->accept(wake_[0], -1, err);
    if (c == nullptr) {
      if (err == ECANCELED) return;
      continue;
    }
    if (side_by_side_)
      served_.emplace_back([this, c] { serveOne(c); });
    else
      serveOne(c);
  }
}

void FakePeer::serveOne(SocketConnection* c) {
  ZqStream s(c);
  TransHeader h;
  string why;
  MungeCredential cred;
  string cluster;
  const HeaderRead r = read_trans_header(s, h, why);
  const bool proven =
      r == HeaderRead::Ok && (claimed_cluster(h).length() > 0
                                  ? challenge_cluster_sender(s, h, cluster_keys_, cluster, why, version_)
                                  : challenge_sender(s, h, cred, why, version_));
  if (!proven) {
    ++refused_;
  } else {
    {
      std::lock_guard<std::mutex> lk(m_);
      received_.push_back(static_cast<int>(h.route_flag & 0xFFFFFF));
      received_clusters_.push_back(cluster.data());
    }
    if (handler_) handler_(s, h, cred);
  }
}

std::vector<int> FakePeer::received() {
  std::lock_guard<std::mutex> lk(m_);
  return received_;
}

std::vector<std::string> FakePeer::receivedClusters() {
  std::lock_guard<std::mutex> lk(m_);
  return received_clusters_;
}

bool FakePeer::waitReceived(int number, int seconds) {
  return within(seconds, [&] {
    std::lock_guard<std::mutex> lk(m_);
    for (int n : received_)
      if (n == number) return true;
    return false;
  });
}

}  // namespace zqtest

namespace zqtest {

bool makeClusterKeys(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048u), EVP_PKEY_free);
  if (!key) return false;
  auto write = [&](const std::string& path, bool priv, mode_t mode) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const int ok = priv ? PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                        : PEM_write_PUBKEY(f, key.get());
    return fclose(f) == 0 && ok == 1 && chmod(path.c_str(), mode) == 0;
  };
  return write(dir + "/cluster_key.pem", true, 0600) && write(dir + "/cluster_key.pub", false, 0644) &&
         (mkdir((dir + "/authorized_keys").c_str(), 0700) == 0 || errno == EEXIST);
}

bool authorizeCluster(const std::string& dir, const std::string& name, const std::string& from) {
  const std::string key = readFile(from + "/cluster_key.pub");
  if (key.empty()) return false;
  const std::string path = dir + "/authorized_keys/" + name + ".pub";
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = fputs(key.c_str(), f) >= 0;
  return fclose(f) == 0 && ok && chmod(path.c_str(), 0644) == 0;
}

std::string makeTrustingClusterKeys(const std::string& prefix, const std::vector<std::string>& clusters) {
  std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  const std::string dir = tmpl;
  bool ok = true;
  for (const std::string& c : clusters)
    ok = ok && mkdir((dir + "/" + c).c_str(), 0755) == 0 && makeClusterKeys(dir + "/" + c);
  for (const std::string& c : clusters)
    for (const std::string& o : clusters)
      if (c != o) ok = ok && authorizeCluster(dir + "/" + c, o, dir + "/" + o);
  if (!ok) {
    const std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
    return "";
  }
  return dir;
}

}  // namespace zqtest
