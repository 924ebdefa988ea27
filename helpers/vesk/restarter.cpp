// zq_vesk-restarter: the master task's program when a step restarts under the checkpoint
// product. Runs the command the product produced (VESK_INSERT) here, has the same command
// started on the step's other machines, and relays what all of them write to standard output
// until every one has reached end of file and the master task has ended. Exit status 0, or 1
// after any failure before the relay.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "helpers/vesk/VeskCommon.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/TaskInstance.h"
#include "lib/query/JobInfo.h"
#include "lib/query/JobManagement.h"
#include "lib/thread/FileDesc.h"
#include "lib/thread/Process.h"
#include "lib/trans/MpichSpawn.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"

namespace {

constexpr uint64_t kFlags = 0x80000001;

// The descriptors whose output is relayed. poll takes any descriptor number.
std::vector<int> watched;

void watch(int fd) { watched.push_back(fd); }

[[noreturn]] void failText(const std::string& label, const char* fmt, int value) {
  throw new ZqError(kFlags, 1, nullptr, fmt, label.c_str(), value);
}

void startRemoteTask(JobManagement* jm, Step* step, const char* machine, const char* command) {
  if (step == nullptr)
    throw new ZqError(kFlags, 1, nullptr, "startRemoteTask does not have a Step object.\n");
  if (machine == nullptr || *machine == '\0')
    throw new ZqError(kFlags, 1, nullptr, "startRemoteTask does not have a Machine object.\n");
  const std::string label = std::string("startRemoteTask(") + machine + ")";
  const char* l = label.c_str();
  ZqError* error = nullptr;
  dprintfx(1, "%s: Calling zq_spawn_connect.\n", l);
  const int fd = zq_spawn_connect(340, jm, step, machine, command, &error);
  dprintfx(1, "%s: zq_spawn_connect returns fd=%d.\n", l, fd);
  if (fd < 1) {
    if (error) throw error;
    failText(label, "%s: Unable to start remote task. zq_spawn_connect returns %d.\n", fd);
  }
  dprintfx(1, "%s: Calling zq_spawn_write.\n", l);
  int rc = zq_spawn_write(340, fd, jm, &error);
  dprintfx(1, "%s: zq_spawn_write returns %d.\n", l, rc);
  bool byRead = false;
  while (rc == 0) {
    dprintfx(1, "%s: Calling zq_spawn_read.\n", l);
    rc = zq_spawn_read(340, fd, jm, &error);
    dprintfx(1, "%s: zq_spawn_read returns %d.\n", l, rc);
    byRead = true;
  }
  if (rc != 1) {
    if (error) throw error;
    failText(label,
             byRead ? "%s: Unable to start remote task. zq_spawn_read returns %d.\n"
                    : "%s: Unable to start remote task. zq_spawn_write returns %d.\n",
             rc);
  }
  dprintfx(1, "%s: IO is complete.\n", l);
  watch(fd);
}

// Splits the command into words at blanks and tabs; no shell sees it.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

void writeAll(const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(1, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

void relay() {
  int highest = -1;
  for (int fd : watched) highest = fd > highest ? fd : highest;
  dprintfx(1, "Entering select loop with max_fd=%d.\n", highest + 1);
  std::vector<pollfd> fds;
  char buf[8192];
  while (!watched.empty()) {
    fds.clear();
    for (int fd : watched) fds.push_back({fd, POLLIN, 0});
    const int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      vesk::errorMessage("Call to select failed with rc=%d, errno=%d (%s).\n", n, errno,
                         strerror(errno));
      return;
    }
    std::vector<int> remaining;
    for (const pollfd& p : fds) {
      if (p.revents == 0) {
        remaining.push_back(p.fd);
        continue;
      }
      ssize_t got = read(p.fd, buf, sizeof buf - 1);
      if (got < 0 && errno == EINTR) {
        remaining.push_back(p.fd);
        continue;
      }
      if (got > 0) {
        const std::string prefix =
            std::string(vesk::cmdName) + ": <fd " + std::to_string(p.fd) + ">: ";
        writeAll(prefix.data(), prefix.size());
        writeAll(buf, static_cast<size_t>(got));
        remaining.push_back(p.fd);
        continue;
      }
      if (got < 0)
        vesk::errorMessage("Call to read on fd %d failed. errno=%d (%s).\n", p.fd, errno,
                           strerror(errno));
      close(p.fd);
    }
    watched.swap(remaining);
    if (watched.empty()) break;
    highest = -1;
    for (int fd : watched) highest = fd > highest ? fd : highest;
    dprintfx(1, "max_fd is now %d.\n", highest + 1);
  }
}

}  // namespace

int main() {
  vesk::cmdName = "zq_vesk-restarter";
  vesk::refuseRoot(1);
  vesk::setupPrinters();
  Job* job = nullptr;
  try {
    job = vesk::getJobInfo();
  } catch (ZqError* e) {
    vesk::printError(e);
    return 1;
  }
  JobManagement* jm = nullptr;
  const int rc = zq_init_job(&jm);
  if (rc != 0 || jm == nullptr) {
    vesk::errorMessage("Unable to obtain the JobManagement object. rc=%d.\n", rc);
    return 1;
  }
  UiLink<Step>* link = nullptr;
  Step* step = job->getFirstJobStep(link);
  if (step == nullptr) {
    vesk::errorMessage("Unable to obtain the Step object.\n");
    return 1;
  }
  if (step->drovaneJobId.length() == 0) {
    vesk::errorMessage("Unable to obtain the jobid.\n");
    return 1;
  }
  dprintfx(1, "jobid is %s\n", step->drovaneJobId.data());
  const char* insert = getenv("VESK_INSERT");
  const std::vector<std::string> argvWords = words(insert ? insert : "");
  if (insert == nullptr || argvWords.empty()) {
    vesk::errorMessage("Unable to obtain VESK_INSERT executable string.\n");
    return 1;
  }
  dprintfx(1, "VESK_INSERT string is %s.\n", insert);
  const std::string& path = argvWords[0];
  dprintfx(1, "Path from VESK_INSERT is %s.\n", path.c_str());
  std::vector<char*> argv;
  for (const auto& w : argvWords) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  auto* master = new Process;
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  const int orc = master->open(nullptr, fds, path.c_str(), argv.data());
  if (orc != 0) {
    vesk::errorMessage("Unable to restart master task. rc=%d.\n", orc);
    return 1;
  }
  // The relay owns the output descriptors; the objects keep only the input.
  const int out = dup(fds[1]->fd()), err = dup(fds[2]->fd());
  delete fds[1];
  delete fds[2];
  dprintfx(1, "master task stdout is on fd %d.\n", out);
  dprintfx(1, "master task stderr is on fd %d.\n", err);
  watch(out);
  watch(err);

  try {
    const char* previous = nullptr;
    UiLink<Node>* nlink = nullptr;
    for (Node* node = step->getFirstNode(nlink); node; node = step->getNextNode(nlink)) {
      UiLink<Task>* tlink = nullptr;
      for (Task* task = node->tasks.list.next(tlink); task; task = node->tasks.list.next(tlink)) {
        if (task->type == 1) continue;
        UiLink<TaskInstance>* ilink = nullptr;
        for (TaskInstance* ti = task->instances.list.next(ilink); ti;
             ti = task->instances.list.next(ilink)) {
          const char* machine = ti->machineName.data() ? ti->machineName.data() : "";
          if (previous == nullptr || strcmp(previous, machine) != 0)
            startRemoteTask(jm, step, machine, insert);
          previous = machine;
        }
      }
    }
  } catch (ZqError* e) {
    vesk::printError(e);
    return 1;
  }

  relay();
  delete fds[0];
  dprintfx(1, "Wait for master task to terminate.\n");
  master->wait_for_child();
  delete master;
  dprintfx(1, "Master task has terminated. Exiting.\n");
  delete jm;
  job->rel_ref("spool");
  return 0;
}
