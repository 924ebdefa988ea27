// Our stand-in of the checkpoint product's library: it hands the callers the command line of
// its per-node server (vesk-run), and checkpoints a job by stopping each registered task,
// copying its state and argument vector into the checkpoint directory and writing the
// manifest last. Tasks stopped by a checkpoint that dies half-way go on: a watcher lets them
// go when the checkpointing process is gone. VESK_CKPT_HOLD names a file while which exists
// (at most two minutes) a checkpoint waits with the tasks' state saved and the manifest not
// yet written, so that a test can end it there.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vesk/VeskProduct.h"
#include "platform/vesk/vesk.h"

namespace {

using namespace vesk_product;

thread_local _vesk_failure_t failure;
thread_local std::string failureResult, failureText;

_vesk_failure_t* fail(const char* result, const std::string& text) {
  failureResult = result;
  failureText = text;
  failure.result = failureResult.c_str();
  failure.explanation = failureText.c_str();
  return &failure;
}

// The server program, in "vesk/" beside this library.
std::string serverPath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&serverPath), &info) == 0 || info.dli_fname == nullptr)
    return "vesk-run";
  char resolved[4096];
  std::string lib = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  const size_t slash = lib.rfind('/');
  return (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/vesk/vesk-run";
}

std::string joined(int count, const char** list) {
  std::string out;
  for (int i = 0; list && i < count; ++i) {
    if (i) out += ",";
    out += list[i] ? list[i] : "";
  }
  return out;
}

_vesk_failure_t* launch(vesk_mode_t mode, int count, const char** nodes, const char* mask,
                        const char** vips, std::vector<std::string> args,
                        vesk_init_callback_t callback, void* init_data) {
  if (callback == nullptr) return fail("VESK_EINVAL", "no init callback was given");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (callback(mode, count, nodes, mask, vips, static_cast<int>(args.size()), argv.data(),
               init_data) != 0)
    return fail("VESK_EINIT", "the init callback refused the servers' arguments");
  return nullptr;
}

// A child that sends SIGCONT to the tasks' groups unless the checkpoint tells it, over the
// pipe it returns, that it let them go itself; -1 when none could be made.
int watchStoppedTasks(const std::vector<TaskRecord>& tasks) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    close(fds[1]);
    // Holds nothing of the caller's open: its output ends when the caller's does.
    for (int fd = 0; fd < 1024; ++fd)
      if (fd != fds[0]) close(fd);
    char done = 0;
    ssize_t n;
    while ((n = read(fds[0], &done, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1)
      for (const auto& t : tasks) kill(-t.pid, SIGCONT);
    _exit(0);
  }
  close(fds[0]);
  return fds[1];
}

void releaseWatcher(int fd) {
  if (fd < 0) return;
  const char done = 1;
  if (write(fd, &done, 1) != 1) {
  }
  close(fd);
}

// Waits while the hold file exists, up to two minutes.
void holdWhileAsked() {
  const char* hold = getenv("VESK_CKPT_HOLD");
  if (hold == nullptr || *hold == '\0') return;
  for (int i = 0; i < 1200 && access(hold, F_OK) == 0; ++i) usleep(100000);
}

}  // namespace

extern "C" {

_vesk_failure_t* vesk_execute(const char* jobid, const char* physnet, int not_cooperative, int,
                              int count, const char** nodes, const char* vip_mask,
                              const char** vips, _vesk_cfg_t*, vesk_init_callback_t callback,
                              void* init_data, void*, void*, void*, void*) {
  if (jobid == nullptr || !validJobId(jobid)) return fail("VESK_EJOBID", "the job id is not a plain name");
  if (physnet == nullptr || *physnet == '\0') return fail("VESK_EPHYSNET", "no physical network");
  if (count < 1 || nodes == nullptr) return fail("VESK_ENODES", "no nodes");
  std::vector<std::string> args{serverPath(), "--jobid", jobid, "--physnet", physnet,
                                "--nodes", joined(count, nodes), "--vips", joined(count, vips)};
  if (not_cooperative) args.emplace_back("--not-cooperative");
  args.emplace_back("--");
  return launch(VESK_MODE_EXECUTE, count, nodes, vip_mask, vips, args, callback, init_data);
}

_vesk_failure_t* vesk_restart(const char* jobid, const char* physnet, int count, const char** nodes,
                              const char* path, _vesk_cfg_t*, vesk_init_callback_t callback,
                              void* init_data, void*, void*, void*, void*, void*, void*) {
  if (jobid == nullptr || !validJobId(jobid)) return fail("VESK_EJOBID", "the job id is not a plain name");
  if (physnet == nullptr || *physnet == '\0') return fail("VESK_EPHYSNET", "no physical network");
  if (path == nullptr) return fail("VESK_ENOCKPT", "no checkpoint");
  const std::string manifest = std::string(path) + "/" + kManifest;
  if (access(manifest.c_str(), R_OK) != 0)
    return fail("VESK_ENOCKPT", std::string(path) + " holds no complete checkpoint");
  std::vector<std::string> args{serverPath(), "--jobid", jobid,  "--physnet", physnet,
                                "--nodes", joined(count, nodes), "--restart", path};
  return launch(VESK_MODE_RESTART, count, nodes, nullptr, nullptr, args, callback, init_data);
}

_vesk_failure_t* vesk_checkpoint(const char* jobid, const char* directory, const char* option,
                                 int, int) {
  if (jobid == nullptr || !validJobId(jobid)) return fail("VESK_EJOBID", "the job id is not a plain name");
  if (directory == nullptr || *directory == '\0') return fail("VESK_EDIR", "no checkpoint directory");
  const bool kill_after = option && strcmp(option, "-k") == 0;
  const std::string job = jobDir(jobid);
  DIR* d = job.empty() ? nullptr : opendir(job.c_str());
  if (d == nullptr) return fail("VESK_ENOJOB", std::string("job ") + jobid + " has no running task");
  std::vector<TaskRecord> tasks;
  while (struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "task.", 5) != 0 || strstr(e->d_name, ".tmp")) continue;
    TaskRecord r;
    if (readRecord(job + "/" + e->d_name, r) && kill(r.pid, 0) == 0) tasks.push_back(r);
  }
  closedir(d);
  if (tasks.empty()) return fail("VESK_ENOJOB", std::string("job ") + jobid + " has no running task");
  // Every task is held still while its state is taken, then let go (or ended with "-k").
  const int watcher = watchStoppedTasks(tasks);
  for (const auto& t : tasks) kill(-t.pid, SIGSTOP);
  std::string manifest = std::string("job ") + jobid + "\n";
  bool ok = true;
  for (size_t i = 0; i < tasks.size() && ok; ++i) {
    const std::string sub = std::to_string(tasks[i].node) + "." + std::to_string(i);
    const std::string dir = std::string(directory) + "/" + sub;
    std::string argv;
    for (const auto& a : tasks[i].argv) argv += a + "\n";
    ok = mkdir(dir.c_str(), 0700) == 0 && copyTree(tasks[i].stateDir, dir + "/state") &&
         writeFileSynced(dir + "/argv", std::to_string(tasks[i].node) + "\n" + argv);
    manifest += "task " + sub + "\n";
  }
  if (ok) holdWhileAsked();
  ok = ok && writeFileSynced(std::string(directory) + "/" + kManifest, manifest);
  for (const auto& t : tasks) {
    if (ok && kill_after) kill(-t.pid, SIGKILL);
    kill(-t.pid, SIGCONT);
  }
  releaseWatcher(watcher);
  if (!ok) return fail("VESK_EIO", std::string("the checkpoint could not be written to ") + directory);
  return nullptr;
}

}  // extern "C"
