// A child process changes a store in a loop and is killed (SIGKILL) at random points; after
// each kill every record must hold its old or its new value, whole.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/zqapi/store/StoreTestUtil.h"
#include "zqapi/store/JobQueue.h"

namespace {

using Model = std::map<std::string, std::string>;

struct Op {
  enum Kind { Store, Remove, Compress, Key } kind;
  std::string key, body;
};

// Deterministic from its place in the run, so that the parent knows what the child did.
Op opAt(uint32_t seed, int round, int j) {
  std::mt19937 rng(seed ^ (uint32_t(round) * 1000003u) ^ (uint32_t(j) * 7919u));
  int r = int(rng() % 100);
  Op op;
  op.key = "k" + std::to_string(rng() % 30);
  if (r < 62) {
    op.kind = Op::Store;
    size_t sizes[] = {0, rng() % 200, 4000 + rng() % 3000, 60000 + rng() % 20000, 300000};
    int pick = int(rng() % 100);
    size_t len = sizes[pick < 5 ? 0 : pick < 40 ? 1 : pick < 75 ? 2 : pick < 97 ? 3 : 4];
    op.body = "r" + std::to_string(round) + "j" + std::to_string(j) + ":";
    while (op.body.size() < len) op.body += char('A' + (op.body.size() * 31 + j) % 26);
    op.body.resize(len);
  } else if (r < 86) {
    op.kind = Op::Remove;
  } else if (r < 89) {
    op.kind = Op::Compress;
  } else {
    op.kind = Op::Key;
  }
  return op;
}

void applyOp(Model& m, const Op& op) {
  if (op.kind == Op::Store) m[op.key] = op.body;
  if (op.kind == Op::Remove) m.erase(op.key);
}

struct Message {
  char tag;
  int32_t value;
} __attribute__((packed));

[[noreturn]] void child(const std::string& base, uint32_t seed, int round, int out) {
  JobQueue q(base.c_str(), O_RDWR | O_CREAT, 0660, SpoolDir::noSync());
  for (int j = 0; j < 100000; ++j) {
    Op op = opAt(seed, round, j);
    int rc = 0;
    switch (op.kind) {
      case Op::Store: rc = q.store(op.key, 30, op.body); break;
      case Op::Remove: rc = q.remove(op.key) < 0 ? -1 : 0; break;
      case Op::Compress: rc = q.compress(); break;
      case Op::Key: rc = q.getCluster(); break;
    }
    Message m{rc < 0 ? 'F' : 'A', rc};
    if (write(out, &m, sizeof m) != ssize_t(sizeof m)) _exit(2);
    if (rc < 0) _exit(3);
  }
  _exit(4);
}

// Reads one message; false at the end of the pipe. A child that stops answering fails the
// test instead of hanging it.
bool readMessage(int fd, Message& m) {
  char* p = reinterpret_cast<char*>(&m);
  size_t got = 0;
  while (got < sizeof m) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 60000) != 1) {
      ADD_FAILURE() << "the child stopped answering";
      return false;
    }
    ssize_t n = read(fd, p + got, sizeof m - got);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

std::string describe(const Model& m) {
  std::string s;
  for (auto& [k, v] : m) s += k + "=" + std::to_string(v.size()) + "@" + v.substr(0, 12) + " ";
  return s;
}

}  // namespace

using StoreCrashTest = SpoolDir;

TEST_F(StoreCrashTest, KilledWriterLeavesOldOrNewRecords) {
  const uint32_t seed = 20240611;
  const int rounds = 40;
  std::mt19937 rng(seed);
  std::vector<Model> candidates{Model()};
  int max_key = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(base, seed, round, fds[1]);
    }
    close(fds[1]);
    int wanted = 1 + int(rng() % 40);
    int acked = 0;
    bool failed = false;
    Message m;
    while (acked < wanted && readMessage(fds[0], m)) {
      if (m.tag != 'A') failed = true;
      if (m.tag == 'A') ++acked;
      if (opAt(seed, round, acked - 1).kind == Op::Key) max_key = std::max(max_key, m.value);
    }
    kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    while (!failed && readMessage(fds[0], m)) {
      if (m.tag != 'A') failed = true;
      if (m.tag == 'A') ++acked;
      if (opAt(seed, round, acked - 1).kind == Op::Key) max_key = std::max(max_key, m.value);
    }
    close(fds[0]);
    ASSERT_FALSE(failed) << "a change failed in the child";
    ASSERT_TRUE(WIFSIGNALED(st)) << "the child ended by itself, status " << st;

    // Every change acknowledged is in; the one under way may or may not be.
    std::vector<Model> next;
    for (Model c : candidates) {
      for (int j = 0; j < acked; ++j) applyOp(c, opAt(seed, round, j));
      next.push_back(c);
      applyOp(c, opAt(seed, round, acked));
      next.push_back(c);
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    candidates = next;

    // Every other round the next child opens the store as the kill left it.
    if (round % 2 == 0 && round != rounds - 1) continue;
    JobQueue q(base.c_str(), O_RDWR, 0, noSync());
    EXPECT_EQ(q.openReport(), nullptr) << reportText(q);
    Model got = contents(q);
    bool matched = std::find(candidates.begin(), candidates.end(), got) != candidates.end();
    ASSERT_TRUE(matched) << "store holds: " << describe(got) << "\nexpected one of "
                         << candidates.size() << ", first: " << describe(candidates[0]);
    candidates = {got};
    int k = q.getCluster();
    EXPECT_GT(k, max_key) << "a job queue key was handed out twice";
    max_key = k;
  }
}
