// vesk-run: the per-node server of our stand-in checkpoint product. Started by the launcher
// line the library hands out:
//   vesk-run --jobid J --physnet P --nodes ... --vips ... [--not-cooperative] -- program args
//   vesk-run --jobid J --physnet P --nodes ... --restart CHECKPOINT
// and, as the session runner of a serial step (one task, this host's place 0):
//   vesk-run --jobid J -- program args
//   vesk-run --jobid J --directory CHECKPOINT
// It runs the program as a task of the job, registered so that vesk_checkpoint finds it, and
// exits with the task's status. On a restart it runs every task the checkpoint saved for this
// host's place in the node list (now perhaps another machine's), each with its saved state;
// a place that another server of the job restores on this host already is left to it. A
// task finds its place's name in VESK_NODE.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/vesk/VeskProduct.h"

namespace {

using namespace vesk_product;

// Removes a task's state directory (the product's own, under the user's run directory).
void removeState(const std::string& dir) {
  if (dir.empty()) return;
  nftw(dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); },
       16, FTW_DEPTH | FTW_PHYS);
}

struct Running {
  pid_t pid;
  std::string record, stateDir;
};

// Starts argv with its state in stateDir and registers it; pid -1 on failure.
Running start(const std::string& job, int node, const std::string& nodeName,
              const std::vector<std::string>& argv, const std::string& stateDir) {
  Running r{-1, "", stateDir};
  // The task runs only once it is registered: a halt or a checkpoint that comes as soon as
  // the task shows itself finds it (the end of the gate's pipe lets it go).
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    close(gate[1]);
    char c;
    while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(gate[0]);
    setpgid(0, 0);
    setenv("VESK_STATE_DIR", stateDir.c_str(), 1);
    setenv("VESK_NODE", nodeName.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    fprintf(stderr, "vesk-run: cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  close(gate[0]);
  if (pid < 0) {
    close(gate[1]);
    return r;
  }
  setpgid(pid, pid);
  r.pid = pid;
  r.record = job + "/task." + std::to_string(pid);
  TaskRecord rec{hostName(), node, pid, stateDir, argv};
  writeRecord(r.record, rec);
  close(gate[1]);
  return r;
}

std::string newStateDir(const std::string& job) {
  std::string tmpl = job + "/state.XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

int waitAll(std::vector<Running>& tasks) {
  int status = 0;
  for (auto& t : tasks) {
    int ws = 0;
    while (waitpid(t.pid, &ws, 0) < 0 && errno == EINTR) {
    }
    unlink(t.record.c_str());
    removeState(t.stateDir);
    const int s = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (status == 0) status = s;
  }
  return status;
}

int usage() {
  fprintf(stderr, "usage: vesk-run --jobid J [--physnet P] (--restart DIR | --directory DIR | ... -- program args)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string jobid, restart, nodes;
  std::vector<std::string> program;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) program.emplace_back(argv[i]);
      break;
    }
    if (a == "--not-cooperative") continue;
    if (i + 1 >= argc) return usage();
    if (a == "--jobid") jobid = argv[++i];
    else if (a == "--restart" || a == "--directory") restart = argv[++i];
    else if (a == "--nodes") nodes = argv[++i];
    else if (a == "--physnet" || a == "--vips") ++i;
    else return usage();
  }
  const std::string job = jobDir(jobid);
  if (job.empty()) {
    fprintf(stderr, "vesk-run: no run directory for job \"%s\"\n", jobid.c_str());
    return 2;
  }
  std::string nodeName;
  const int node = nodeIndex(nodes, &nodeName);
  std::vector<Running> tasks;
  if (restart.empty()) {
    if (program.empty()) return usage();
    tasks.push_back(start(job, node, nodeName, program, newStateDir(job)));
  } else {
    // One server restores a place: a second one started for it here has nothing to do.
    const std::string lock = job + "/restore." + std::to_string(node);
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      fprintf(stderr, "vesk-run: cannot open %s: %s\n", lock.c_str(), strerror(errno));
      return 1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      fprintf(stderr, "vesk-run: place %d (%s) is restored by another server here\n", node, nodeName.c_str());
      return 0;
    }
    std::ifstream manifest(restart + "/" + kManifest);
    if (!manifest) {
      fprintf(stderr, "vesk-run: %s holds no complete checkpoint\n", restart.c_str());
      return 1;
    }
    for (std::string line; std::getline(manifest, line);) {
      if (line.rfind("task ", 0) != 0) continue;
      const std::string saved = restart + "/" + line.substr(5);
      std::ifstream in(saved + "/argv");
      std::string saved_node;
      std::vector<std::string> args;
      if (!std::getline(in, saved_node) || atoi(saved_node.c_str()) != node) continue;
      for (std::string a; std::getline(in, a);) args.push_back(a);
      const std::string state = newStateDir(job);
      if (args.empty() || state.empty() || !copyTree(saved + "/state", state)) {
        fprintf(stderr, "vesk-run: cannot restore %s\n", saved.c_str());
        return 1;
      }
      tasks.push_back(start(job, node, nodeName, args, state));
    }
  }
  for (const auto& t : tasks)
    if (t.pid < 0) {
      fprintf(stderr, "vesk-run: cannot start a task\n");
      return 1;
    }
  return waitAll(tasks);
}
