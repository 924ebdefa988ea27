#pragma once
// Inside our stand-in of the checkpoint product: where the per-node server keeps its tasks'
// records, and the checkpoint image's layout, shared by the library and the server.
//
// The server ("vesk-run", installed beside the library in "vesk/") runs one task of a job and
// registers it as "<run dir>/<jobid>/task.<pid>": its host and node index, the task's process id, the
// task's state directory (the task keeps its state there; it finds it in VESK_STATE_DIR)
// and its argument vector, one line each. The run dir is VESK_RUN_DIR, else
// "/tmp/vesk-<uid>", and is the user's own (mode 0700).
//
// A checkpoint directory holds one "<node>.<n>/" per task ("argv" and a copy of "state/")
// and, written last and synced, "vesk.manifest" naming the job: a directory without it is not
// a complete checkpoint.
#include <string>
#include <vector>

namespace vesk_product {

struct TaskRecord {
  std::string host;
  int node = 0;  // the host's place in the job's node list, which a restart maps anew
  int pid = 0;
  std::string stateDir;
  std::vector<std::string> argv;
};

// The user's run directory, made 0700 when missing; empty when it is not the user's own.
std::string runDir();
// "<run dir>/<jobid>"; the job id must be a plain name.
bool validJobId(const std::string& jobid);
std::string jobDir(const std::string& jobid);
bool writeRecord(const std::string& path, const TaskRecord& r);
bool readRecord(const std::string& path, TaskRecord& r);
// Copies the tree from into to (made); regular files and directories only, links skipped.
bool copyTree(const std::string& from, const std::string& to);
// Writes path whole and syncs it.
bool writeFileSynced(const std::string& path, const std::string& text);
std::string hostName();
// The first place of this host in a comma-separated node list, and in name the entry found;
// 0 (and the host name) when it is not there.
int nodeIndex(const std::string& nodes, std::string* name = nullptr);

constexpr const char* kManifest = "vesk.manifest";

// Checkpoints every running task of the job into directory (which exists): each is stopped,
// its state and argument vector copied, the manifest written last and synced, then the tasks
// go on (or end with killAfter). Tasks stopped by a checkpointing process that dies half-way
// go on: a watcher lets them go when it is gone. VESK_CKPT_HOLD names a file while which
// exists (at most two minutes) a checkpoint waits with the tasks' state saved and no manifest
// yet, so that a test can end it there. false with a short result and its explanation.
bool checkpointJob(const std::string& jobid, const std::string& directory, bool killAfter, std::string& result,
                   std::string& why);

// Ends the job's tasks: SIGTERM to each task's process group, then, for what is still there
// after ten seconds, SIGKILL. With host given, only the tasks registered from that host. The
// number of tasks found (0: nothing to end).
int haltJob(const std::string& jobid, const std::string& host = "");

}  // namespace vesk_product
