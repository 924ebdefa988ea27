// Our stand-in of the checkpoint product's library: it hands the callers the command line of
// its per-node server (vesk-run), and checkpoints a job (vesk_product::checkpointJob).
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

// The record's pointers lead into the two strings below, so all three are per thread and change
// together.
thread_local _vesk_failure_t failure;
thread_local std::string failureResult, failureText;

// Both texts are copied before their pointers are taken, since assigning may move a string's
// storage. Callers may therefore pass texts that die on return, as vesk_checkpoint does.
_vesk_failure_t* fail(const char* result, const std::string& text) {
  failureResult = result;
  failureText = text;
  failure.result = failureResult.c_str();
  failure.explanation = failureText.c_str();
  return &failure;
}

// The server program, in "vesk/" beside this library.
std::string serverPath() {
  // dladdr on this function's own address yields the file it was loaded from, and realpath follows
  // links: a library whose real file is /opt/v/libvesk.so gives /opt/v/vesk/vesk-run. When no file
  // is found, the bare program name is returned.
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&serverPath), &info) == 0 || info.dli_fname == nullptr)
    return "vesk-run";
  char resolved[4096];
  std::string lib = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  const size_t slash = lib.rfind('/');
  return (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/vesk/vesk-run";
}

// Each entry keeps its place because vesk-run finds its own index by counting commas: {"a", null,
// "c"} becomes "a,,c". A null list gives an empty string.
std::string joined(int count, const char** list) {
  std::string out;
  for (int i = 0; list && i < count; ++i) {
    if (i) out += ",";
    out += list[i] ? list[i] : "";
  }
  return out;
}

// args is taken by value so that the vector handed out points at writable strings owned here; they
// end with this call, so the callback must copy what it keeps. The closing null is not counted in
// the argc it gets.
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
  // The vector ends in "--" so that the program and its arguments can be appended; vesk-run takes
  // whatever follows it as the command.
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
  // No "--" and no addresses here: vesk-run reads each task's command from the argv file saved in
  // the checkpoint.
  std::vector<std::string> args{serverPath(), "--jobid", jobid,  "--physnet", physnet,
                                "--nodes", joined(count, nodes), "--restart", path};
  return launch(VESK_MODE_RESTART, count, nodes, nullptr, nullptr, args, callback, init_data);
}

_vesk_failure_t* vesk_checkpoint(const char* jobid, const char* directory, const char* option,
                                 int, int) {
  std::string result, why;
  // Null arguments become empty strings, which checkpointJob refuses with VESK_EJOBID or
  // VESK_EDIR. Only exactly "-k" ends the tasks after a successful checkpoint; another option, or
  // none, lets them go on.
  if (!checkpointJob(jobid ? jobid : "", directory ? directory : "", option && strcmp(option, "-k") == 0, result,
                     why))
    return fail(result.c_str(), why);
  return nullptr;
}

}  // extern "C"
