#pragma once
// Test hosts in network namespaces that the test makes: namespace 0 is the hub, joined to each
// other one by a veth pair of its own (subnet <net>.<i>.0/24; the hub forwards between them),
// each process of a host started in its namespace with a host name of its own (a UTS
// namespace) that is its address. Traffic stays on these links; everything is removed when the
// object goes. Needs root and `ip netns`.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildEnv.h"
#include "tests/support/Cleanup.h"
#include "tests/support/DaemonTest.h"

namespace zqtest {

inline bool runQuiet(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A child of the test in the network namespace ns, with host name host; body runs there, its
// standard output and error appended to out, and its result ends the child.
inline pid_t spawnInNamespace(const std::string& ns, const std::string& host, const std::string& out,
                              const std::function<int()>& body) {
  const std::string path = "/run/netns/" + ns;
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0 || unshare(CLONE_NEWUTS) != 0 ||
      sethostname(host.c_str(), host.size()) != 0)
    _exit(120);
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (o >= 0) {
    dup2(o, 1);
    dup2(o, 2);
  }
  _exit(body());
}

// How a program run by runInNamespace ended: its exit status (-1 when it did not end in time
// or was only started) and what it wrote.
struct Ran {
  int status = -1;
  std::string out;
};

// Runs argv (argv[0] looked up in PATH) in namespace ns under host name host, in directory cwd
// with ZORQ_CONFIG set to config, its output appended to out; waits for it up to seconds and
// kills it past them. With started given it only starts it and gives its pid there. before,
// when given, runs in the child first (false: the child ends with 125).
inline Ran runInNamespace(const std::string& ns, const std::string& host, const std::string& config,
                          const std::string& cwd, const std::vector<std::string>& argv, const std::string& out,
                          int seconds, pid_t* started = nullptr, const std::function<bool()>& before = nullptr) {
  ChildEnv env({"ZORQ_CONFIG=" + config});
  std::vector<std::string> words = argv;
  std::vector<char*> args = childArgv(words);
  const pid_t p = spawnInNamespace(ns, host, out, [&] {
    if (before && !before()) return 125;
    if (chdir(cwd.c_str()) != 0) return 126;
    execvpe(args[0], args.data(), env.envp());
    return 127;
  });
  Ran r;
  if (started) {
    *started = p;
    return r;
  }
  int status = 0;
  if (!within(seconds, [&] { return waitpid(p, &status, WNOHANG) == p; })) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  } else {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  r.out = readFile(out);
  return r;
}

// Runs fn on a thread of its own in network namespace ns, and waits for it: what it makes there
// (listening sockets, the threads that serve them) stays in that namespace. false when the
// namespace could not be entered (fn not run).
inline bool inNamespace(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

struct NetNamespaces {
  // count namespaces named <tag><pid>_<i>, on the subnets <net>.<i> (net: two octets, e.g.
  // "10.214").
  NetNamespaces(int count, const std::string& tag, const std::string& net) : net_(net) {
    const std::string id = std::to_string(getpid() % 100000);
    ok = true;
    for (int i = 0; i < count && ok; ++i) {
      const std::string ns = tag + id + "_" + std::to_string(i);
      names.push_back(ns);
      cleanupNamespace(ns);
      ok = runQuiet("ip netns add " + ns) && runQuiet("ip -n " + ns + " link set lo up");
    }
    for (int i = 1; i < count && ok; ++i) {
      const std::string a = tag + "a" + id + "x" + std::to_string(i);
      const std::string b = tag + "b" + id + "x" + std::to_string(i);
      const std::string subnet = net_ + "." + std::to_string(i);
      ok = runQuiet("ip link add " + a + " netns " + names[0] + " type veth peer name " + b + " netns " +
                    names[i]) &&
           runQuiet("ip -n " + names[0] + " addr add " + subnet + ".1/24 dev " + a) &&
           runQuiet("ip -n " + names[i] + " addr add " + subnet + ".2/24 dev " + b) &&
           runQuiet("ip -n " + names[0] + " link set " + a + " up") &&
           runQuiet("ip -n " + names[i] + " link set " + b + " up") &&
           runQuiet("ip -n " + names[i] + " route add default via " + subnet + ".1");
    }
    if (ok && count > 2) ok = runQuiet("ip netns exec " + names[0] + " sysctl -w net.ipv4.ip_forward=1");
  }
  ~NetNamespaces() {
    for (const std::string& ns : names) runQuiet("ip netns delete " + ns);
  }
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;
  // The address of namespace i.
  std::string address(int i) const { return i == 0 ? net_ + ".1.1" : net_ + "." + std::to_string(i) + ".2"; }
  // One more network that every namespace but the hub is on, a bridge in the hub joining
  // them: namespace i gets <prefix>.<i>/24 (prefix: three octets, e.g. "10.224.0"). false
  // when it could not be made.
  bool addSharedNetwork(const std::string& prefix) {
    const std::string id = std::to_string(getpid() % 100000), bridge = "zqbr" + id;
    bool made = ok && runQuiet("ip -n " + names[0] + " link add " + bridge + " type bridge") &&
                runQuiet("ip -n " + names[0] + " link set " + bridge + " up");
    for (size_t i = 1; i < names.size() && made; ++i) {
      // The host's side keeps a short name: an alias of it ("<name>:<n>") must fit an
      // interface name.
      const std::string a = "zqsa" + id + "x" + std::to_string(i), b = "zs" + id + "_" + std::to_string(i);
      made = runQuiet("ip link add " + a + " netns " + names[0] + " type veth peer name " + b + " netns " + names[i]) &&
             runQuiet("ip -n " + names[0] + " link set " + a + " master " + bridge + " up") &&
             runQuiet("ip -n " + names[i] + " addr add " + prefix + "." + std::to_string(i) + "/24 dev " + b) &&
             runQuiet("ip -n " + names[i] + " link set " + b + " up");
    }
    return made;
  }

  bool ok = false;
  std::vector<std::string> names;

 private:
  std::string net_;
};

}  // namespace zqtest
