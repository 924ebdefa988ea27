#include "lib/trans/MachineQueue.h"

#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/thread/Clock.h"
#include "lib/thread/Thread.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/Machine.h"
#include "zqapi/log/Debug.h"
#include "zqapi/net/Socket.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/identity/Proof.h"

namespace {

// Never destroyed: a queue's own thread may drop the last reference while the process exits.
std::mutex& g_all_m = *new std::mutex;
std::vector<MachineQueue*>& g_all = *new std::vector<MachineQueue*>;

const char* const QUEUE_SIG = "MachineQueue::MachineQueue(const char*, int, SocketType)";

// The largest payload of one UDP datagram.
constexpr size_t MAX_UDP_DATAGRAM = 65507;

// How long shutdownAll waits for the delivery threads, all together.
constexpr int64_t SHUTDOWN_ALL_WAIT_MS = 10 * 1000;

// The queue whose delivery thread this is (null on every other thread).
thread_local MachineQueue* tls_own_queue = nullptr;

}  // namespace

MachineQueue::MachineQueue(const char* path, int port, SocketType type)
    : path_(path ? path : ""),
      port_(port),
      type_(type),
      family_(path && path[0] ? AF_UNIX : AF_INET),
      eot_(new EOTCmd(type)) {
  eot_->get_ref(nullptr);
  trans_log_ref(QUEUE_SIG, eot_->display_ref(), 1);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  get_ref(QUEUE_SIG);
  std::lock_guard<std::mutex> g(g_all_m);
  g_all.push_back(this);
}

MachineQueue::~MachineQueue() {
  {
    std::lock_guard<std::mutex> g(g_all_m);
    g_all.erase(std::remove(g_all.begin(), g_all.end(), this), g_all.end());
  }
  eot_->rel_ref(nullptr);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

string MachineQueue::identity() {
  std::lock_guard<std::mutex> g(m_);
  if (family_ == AF_UNIX) return string("path ") + path_;
  return string("port ") + string(port_);
}

int MachineQueue::get_ref(const char* label) {
  int n;
  {
    std::lock_guard<std::mutex> g(ref_m_);
    n = ++refs_;
  }
  dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n",
           label ? label : "NULL", identity().data(), n);
  return n;
}

int MachineQueue::rel_ref(const char* label) {
  // Named before the count drops: once it has, another holder may delete the queue.
  string name = identity();
  int n;
  {
    std::lock_guard<std::mutex> g(ref_m_);
    n = --refs_;
  }
  dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n",
           label ? label : "NULL", name.data(), n);
  if (n < 0) abort();
  if (n == 0) delete this;
  return n;
}

void MachineQueue::setQueueParameters(const char* service, int port, SocketType type) {
  std::lock_guard<std::mutex> g(m_);
  service_ = service ? service : "";
  port_ = port;
  type_ = type;
  path_ = "";
  family_ = AF_INET;
}

void MachineQueue::initQueue() {
  std::unique_lock<std::mutex> lk(m_);
  if (stopping_ || (thread_started_ && !thread_ended_)) return;
  thread_started_ = true;
  thread_ended_ = false;
  lk.unlock();
  get_ref("virtual void MachineQueue::initQueue()");
  int rc = Thread::start(Thread::default_attrs, &MachineQueue::threadMain, this, 0,
                         "MachineQueue");
  if (rc < 0) {
    lk.lock();
    thread_ended_ = true;
    lk.unlock();
    cv_.notify_all();
    rel_ref("virtual void MachineQueue::initQueue()");
  }
}

void MachineQueue::threadMain(void* self) {
  auto* q = static_cast<MachineQueue*>(self);
  // A delivery may wait minutes for a silent peer: holding the execution lock meanwhile would
  // stall every transaction of the program, so deliveries run without it.
  TransAction::setDispatchControl(0);
  tls_own_queue = q;
  q->run();
  tls_own_queue = nullptr;
  q->rel_ref("static void MachineQueue::threadMain(void*)");
}

int MachineQueue::enQueue(OutboundTransAction* tx, Machine* machine) {
  if (tx == nullptr) return 0;
  bool usable;
  {
    std::lock_guard<std::mutex> g(m_);
    usable = !stopping_ && (type_ == SOCKET_NONE ||
                            (machine != nullptr && (family_ == AF_UNIX || port_ > 0)));
  }
  tx->get_ref(nullptr);
  if (usable) {
    tx->setTarget(machine);
    tx->enqueued(this);
    std::unique_lock<std::mutex> lk(m_);
    if (!stopping_) {
      waiting_.push_back(Entry{tx, machine, 0});
      lk.unlock();
      cv_.notify_all();
      initQueue();
      return 1;
    }
    lk.unlock();
    tx->dequeued();
  }
  dprintfx(D_ALWAYS, "Transaction %d not queued on %s for %s: the queue %s.\n", tx->number(),
           identity().data(), machine ? machine->name().data() : "no machine",
           usable ? "is shut down" : "has no destination or is shut down");
  // A transaction nobody else holds is freed here, as a delivered one would be.
  tx->rel_ref(nullptr);
  return 0;
}

void MachineQueue::reAim(Machine* machine) {
  if (machine == nullptr) return;
  std::lock_guard<std::mutex> g(m_);
  for (Entry& e : waiting_) {
    e.machine = machine;
    e.tx->setTarget(machine);
  }
}

void MachineQueue::block() {
  std::lock_guard<std::mutex> g(m_);
  blocked_ = true;
}

void MachineQueue::unBlockQueue(Machine* machine) {
  reAim(machine);
  {
    std::lock_guard<std::mutex> g(m_);
    blocked_ = false;
  }
  cv_.notify_all();
}

int MachineQueue::isBlocked() {
  std::lock_guard<std::mutex> g(m_);
  return blocked_ ? 1 : 0;
}

void MachineQueue::drain() {
  initQueue();
  std::unique_lock<std::mutex> lk(m_);
  uint64_t goal = rounds_ + waiting_.size() + (in_flight_ ? 1 : 0);
  const uint64_t failed = drain_failures_;
  draining_ = true;
  cv_.notify_all();
  Clock::current()->wait_until(lk, cv_, Clock::FOREVER, [&] {
    return stopping_ || blocked_ || thread_ended_ || rounds_ >= goal || drain_failures_ != failed ||
           (waiting_.empty() && in_flight_ == nullptr);
  });
  draining_ = false;
}

int MachineQueue::cancelTransactions() {
  std::deque<Entry> gone;
  {
    std::lock_guard<std::mutex> g(m_);
    gone.swap(waiting_);
  }
  for (Entry& e : gone) {
    e.tx->cancel();
    letGo(e.tx);
  }
  cv_.notify_all();
  return static_cast<int>(gone.size());
}

int MachineQueue::remove(OutboundTransAction* tx) {
  std::unique_lock<std::mutex> lk(m_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(),
                         [tx](const Entry& e) { return e.tx == tx; });
  if (it == waiting_.end()) return 0;
  waiting_.erase(it);
  lk.unlock();
  cv_.notify_all();
  letGo(tx);
  return 1;
}

void MachineQueue::shutdown() {
  {
    std::lock_guard<std::mutex> g(m_);
    stopping_ = true;
    if (active_fd_ >= 0) ::shutdown(active_fd_, SHUT_RDWR);
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      ssize_t r = ::write(wake_fd_, &one, sizeof one);
      (void)r;
    }
  }
  cv_.notify_all();
  // Without a running thread nobody else lets the waiting transactions go.
  std::deque<Entry> gone;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!thread_started_ || thread_ended_) gone.swap(waiting_);
  }
  for (Entry& e : gone) letGo(e.tx);
}

int MachineQueue::stopped() {
  std::lock_guard<std::mutex> g(m_);
  return !thread_started_ || thread_ended_ ? 1 : 0;
}

int MachineQueue::waitStopped(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lk(m_);
  return Clock::current()->wait_until(lk, cv_, Clock::deadline_in(timeout_ms),
                                      [&] { return !thread_started_ || thread_ended_; })
             ? 1
             : 0;
}

void MachineQueue::setRetryPolicy(const RetryPolicy& policy) {
  std::lock_guard<std::mutex> g(m_);
  policy_ = policy;
  if (policy_.first_delay_s < 0) policy_.first_delay_s = 0;
  if (policy_.max_delay_s < policy_.first_delay_s) policy_.max_delay_s = policy_.first_delay_s;
}

MachineQueue::RetryPolicy MachineQueue::retryPolicy() {
  std::lock_guard<std::mutex> g(m_);
  return policy_;
}

void MachineQueue::setTimeouts(int connect_s, int io_s) {
  std::lock_guard<std::mutex> g(m_);
  connect_timeout_s_ = connect_s;
  io_timeout_s_ = io_s;
}

int MachineQueue::ioTimeout() {
  std::lock_guard<std::mutex> g(m_);
  return io_timeout_s_;
}

int MachineQueue::connectTimeout() {
  std::lock_guard<std::mutex> g(m_);
  return connect_timeout_s_;
}

bool MachineQueue::stopping() {
  std::lock_guard<std::mutex> g(m_);
  return stopping_;
}

string MachineQueue::localPath() {
  std::lock_guard<std::mutex> g(m_);
  return family_ == AF_UNIX ? path_ : string();
}

int MachineQueue::queuedCount() {
  std::lock_guard<std::mutex> g(m_);
  return static_cast<int>(waiting_.size());
}

void MachineQueue::shutdownAll() {
  std::vector<MachineQueue*> all;
  {
    // A queue whose count already reached 0 is being destroyed: leave it alone.
    std::lock_guard<std::mutex> g(g_all_m);
    for (MachineQueue* q : g_all) {
      std::lock_guard<std::mutex> r(q->ref_m_);
      if (q->refs_ > 0) {
        ++q->refs_;
        all.push_back(q);
      }
    }
  }
  for (MachineQueue* q : all) q->shutdown();
  // The process is about to end: a delivery thread still running would touch what its exit
  // frees. Each is waited for, except the calling one; the bound is real time, since a
  // test's clock may stand still meanwhile.
  SystemClock real;
  const int64_t deadline = real.now_ms() + SHUTDOWN_ALL_WAIT_MS;
  for (MachineQueue* q : all) {
    bool ended = true;
    if (q != tls_own_queue) {
      std::unique_lock<std::mutex> lk(q->m_);
      while (!(ended = !q->thread_started_ || q->thread_ended_))
        if (real.wait_until(lk, q->cv_, deadline)) break;
      ended = !q->thread_started_ || q->thread_ended_;
    }
    if (!ended) dprintfx(D_ALWAYS, "The delivery thread of queue %s did not stop.\n", q->identity().data());
    q->rel_ref("static void MachineQueue::shutdownAll()");
  }
}

void MachineQueue::setActiveFd(int fd) {
  std::lock_guard<std::mutex> g(m_);
  active_fd_ = fd;
  if (fd >= 0 && stopping_) ::shutdown(fd, SHUT_RDWR);
}

int64_t MachineQueue::delayFor(int failures) const {
  int64_t d = policy_.first_delay_s;
  for (int i = 1; i < failures && d < policy_.max_delay_s; ++i) d *= 2;
  return std::min<int64_t>(d, policy_.max_delay_s) * 1000;
}

void MachineQueue::letGo(OutboundTransAction* tx) {
  tx->dequeued();
  tx->rel_ref(nullptr);
}

void MachineQueue::run() {
  Clock* clock = nullptr;
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    while (!stopping_) {
      clock = Clock::current();
      if (!waiting_.empty() && !blocked_) {
        if (draining_ || clock->now_ms() >= next_try_ms_) break;
        clock->wait_until(lk, cv_, next_try_ms_);
      } else {
        clock->wait_until(lk, cv_, Clock::FOREVER);
      }
    }
    if (stopping_) break;
    Entry e = waiting_.front();
    waiting_.pop_front();
    in_flight_ = e.tx;
    lk.unlock();

    e.tx->start();
    if (e.machine) e.machine->transactionCounter().incrData(TransActionCounter::SENT);
    int ok = e.tx->purged() ? 0 : deliver(e.tx, e.machine);
    Thread::loseControl();

    lk.lock();
    in_flight_ = nullptr;
    ++rounds_;
    if (ok) {
      failures_ = 0;
      next_try_ms_ = 0;
      lk.unlock();
      if (e.machine) e.machine->transactionCounter().incrData(TransActionCounter::DELIVERED);
      letGo(e.tx);
      lk.lock();
    } else {
      ++failures_;
      ++e.attempts;
      bool give_up = stopping_ || e.tx->purged();
      int limit = policy_.max_attempts;
      lk.unlock();
      if (!give_up) give_up = e.tx->reInit(e.attempts) == 0 || (limit > 0 && e.attempts >= limit);
      lk.lock();
      if (!give_up && !stopping_) {
        int64_t delay = delayFor(failures_);
        next_try_ms_ = Clock::current()->now_ms() + delay;
        waiting_.push_front(e);
        // A failure ends the drain: tried again at once, the same destination fails again
        // (a stop that drains would retry without a pause until the drain's count is spent).
        const bool drained = draining_;
        if (drained) {
          draining_ = false;
          ++drain_failures_;
        }
        lk.unlock();
        e.tx->requeue();
        if (drained)
          dprintfx(D_ALWAYS, "Transaction %d to %s not delivered at the drain of the queue.\n",
                   e.tx->number(), e.machine ? e.machine->name().data() : identity().data());
        else
          dprintfx(D_CATALOG | D_ALWAYS, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n",
                   dprintf_command(), static_cast<int>(delay / 1000));
        lk.lock();
      } else {
        lk.unlock();
        dprintfx(D_ALWAYS, "Transaction %d to %s given up after %d attempt(s).\n",
                 e.tx->number(), e.machine ? e.machine->name().data() : identity().data(),
                 e.attempts);
        if (e.machine) e.machine->transactionCounter().incrData(TransActionCounter::GIVEN_UP);
        letGo(e.tx);
        lk.lock();
      }
    }
    cv_.notify_all();
  }
  std::deque<Entry> rest;
  rest.swap(waiting_);
  lk.unlock();
  // Let go before the end is told: whoever waits for it may free what they reach.
  for (Entry& e : rest) letGo(e.tx);
  lk.lock();
  thread_ended_ = true;
  lk.unlock();
  cv_.notify_all();
}

ZqStream* MachineQueue::connect(Machine* machine, string& why) {
  int timeout = connectTimeout();
  SocketConnection* conn;
  string path;
  int port;
  {
    std::lock_guard<std::mutex> g(m_);
    path = path_;
    port = port_;
  }
  if (family_ == AF_UNIX)
    conn = connect_unix(path.data(), timeout, wake_fd_, why);
  else
    conn = connect_stream(machine->connectAddresses(port), timeout, wake_fd_, why);
  if (conn == nullptr) return nullptr;
  auto* s = new ZqStream(conn);
  // The record layer reads only after a first skip; doing it now reads nothing, so a
  // transaction can switch to decoding for its answer without knowing.
  s->decode();
  s->skiprecord();
  s->encode();
  int io = ioTimeout();
  if (io > 0) s->setTimeout(io);
  s->setPeerAddress(conn->peerAddress(), conn->peerAddressLength());
  int v = machine ? machine->getLastKnownVersion() : Machine::VERSION_UNKNOWN;
  if (v != Machine::VERSION_UNKNOWN) s->setRemoteVersion(v);
  return s;
}

int MachineQueue::sendHeader(ZqStream& stream, OutboundTransAction* tx, string& why) {
  Machine* m = tx->peerMachine();
  int port;
  {
    std::lock_guard<std::mutex> g(m_);
    port = port_;
  }
  if (tx->peerCluster().length() > 0 && family_ != AF_UNIX)
    return open_cluster_transaction(stream, tx->routeFlag(), m ? m->name().data() : "", port,
                                    tx->peerCluster(), why);
  return open_transaction(stream, tx->routeFlag(), m ? m->name().data() : "", port,
                          family_ == AF_UNIX, why);
}

int MachineQueue::deliver(OutboundTransAction* tx, Machine* machine) {
  string why;
  ZqStream* s = connect(machine, why);
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "Cannot connect to %s (%s) for transaction %d: %s\n",
             machine ? machine->name().data() : "?", identity().data(), tx->number(), why.data());
    return 0;
  }
  setActiveFd(s->get_fd());
  const int known = s->remoteVersion();
  int ok = sendHeader(*s, tx, why);
  // The receiver's challenge named its version: what is known of the machine from now on.
  if (ok && machine && s->remoteVersion() != known) machine->setLastKnownVersion(s->remoteVersion());
  if (!ok) {
    dprintfx(D_ALWAYS, "Cannot send the header of transaction %d to %s: %s\n", tx->number(),
             machine->name().data(), why.data());
  } else {
    ok = tx->executeCommand(s) ? 1 : 0;
    if (ok)
      eot_->executeCommand(s);
    else
      dprintfx(D_ALWAYS, "Transaction %d to %s (%s) failed.\n", tx->number(),
               machine->name().data(), identity().data());
  }
  setActiveFd(-1);
  delete s;
  return ok;
}

int MachineDgramQueue::deliver(OutboundTransAction* tx, Machine* machine) {
  auto* mem = new MemoryConnection;
  ZqStream s(mem);
  string why;
  string path = localPath();
  bool local = path.length() > 0;
  int ok = write_datagram_header(s, tx->routeFlag(), machine ? machine->name().data() : "",
                                 port(), local, why);
  if (ok) ok = tx->executeCommand(&s) ? 1 : 0;
  if (ok) ok = s.endofrecord(1) ? 1 : 0;
  if (!ok) {
    dprintfx(D_ALWAYS, "Cannot build the datagram of transaction %d: %s\n", tx->number(),
             why.data());
    return 0;
  }
  const std::vector<char>& bytes = mem->written();
  ssize_t sent = -1;
  if (local) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const char* p = path.data();
    if (strlen(p) >= sizeof a.sun_path) return 0;
    strcpy(a.sun_path, p);
    if (UnixSocket* u = UnixSocket::sender(why)) {
      sent = u->sendTo(bytes.data(), bytes.size(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      delete u;
    }
  } else {
    if (bytes.size() > MAX_UDP_DATAGRAM) {
      dprintfx(D_ALWAYS, "Transaction %d is too long for one datagram (%zu bytes).\n",
               tx->number(), bytes.size());
      return 0;
    }
    for (const auto& a : machine->connectAddresses(port())) {
      InternetSocket* u = InternetSocket::sender(a.ss_family, why);
      if (u == nullptr) continue;
      socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      sent = u->sendTo(bytes.data(), bytes.size(), reinterpret_cast<const sockaddr*>(&a), len);
      delete u;
      if (sent >= 0) break;
    }
  }
  if (sent != static_cast<ssize_t>(bytes.size())) {
    dprintfx(D_ALWAYS, "Cannot send the datagram of transaction %d to %s: %s\n", tx->number(),
             machine ? machine->name().data() : path.data(), strerror(errno));
    return 0;
  }
  return 1;
}

int MachineLocalQueue::deliver(OutboundTransAction* tx, Machine*) {
  return tx->executeCommand(nullptr) ? 1 : 0;
}
