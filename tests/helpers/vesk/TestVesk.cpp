// A test library in the checkpoint product's place: each call appends what it was given to
// the file VESK_TEST_RECORD, one "key=value" line each. VESK_TEST_FAIL makes a call fail;
// VESK_TEST_MODE and VESK_TEST_ARGS (blank-separated; empty for none) choose what the init
// callback gets; VESK_TEST_BLOCK names a FIFO that vesk_checkpoint waits on after writing a
// first file. Built without vesk_restart and vesk_checkpoint when VESK_TEST_NO_RESTART is set.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vesk/vesk.h"

namespace {

_vesk_failure_t failure{"VESK_TEST", "failure on request"};

void record(const std::string& line) {
  if (const char* path = getenv("VESK_TEST_RECORD")) {
    if (FILE* f = fopen(path, "a")) {
      fprintf(f, "%s\n", line.c_str());
      fclose(f);
    }
  }
}

const char* orNull(const char* s) { return s ? s : "(null)"; }

_vesk_failure_t* callBack(vesk_init_callback_t cb, int count, const char** nodes, int def_mode) {
  const char* m = getenv("VESK_TEST_MODE");
  const int mode = m ? atoi(m) : def_mode;
  const char* a = getenv("VESK_TEST_ARGS");
  std::istringstream words(a ? a : "srv -a b");
  std::vector<std::string> args;
  for (std::string w; words >> w;) args.push_back(w);
  std::vector<char*> argv;
  for (auto& w : args) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int rc = cb(static_cast<vesk_mode_t>(mode), count, nodes, "255.255.0.0", nodes,
                    static_cast<int>(args.size()), argv.data(), nullptr);
  record("callback=" + std::to_string(rc));
  // After a callback that handed the line on, standard output is closed.
  record(std::string("stdout=") + (write(1, "", 0) < 0 ? "closed" : "open"));
  return rc == 0 ? nullptr : &failure;
}

}  // namespace

extern "C" {

_vesk_failure_t* vesk_execute(const char* jobid, const char* physnet, int not_cooperative, int,
                              int count, const char** nodes, const char* vip_mask,
                              const char** vips, _vesk_cfg_t* cfg, vesk_init_callback_t cb,
                              void*, void*, void*, void*, void*) {
  record(std::string("execute=") + orNull(jobid) + " " + orNull(physnet) + " " +
         std::to_string(not_cooperative) + " " + orNull(vip_mask));
  for (int i = 0; i < count; ++i) record(std::string("node=") + nodes[i] + " " + vips[i]);
  record(std::string("log_file=") + orNull(cfg->log_file));
  if (getenv("VESK_TEST_FAIL")) return &failure;
  return callBack(cb, count, nodes, 0);
}

#ifndef VESK_TEST_NO_RESTART
_vesk_failure_t* vesk_restart(const char* jobid, const char* physnet, int count, const char** nodes,
                              const char* path, _vesk_cfg_t*, vesk_init_callback_t cb, void*,
                              void*, void*, void*, void*, void*, void*) {
  record(std::string("restart=") + orNull(jobid) + " " + orNull(physnet) + " " + orNull(path));
  char resolved[4096];
  if (path && realpath(path, resolved)) record(std::string("resolved=") + resolved);
  if (getenv("VESK_TEST_FAIL")) return &failure;
  return callBack(cb, count, nodes, 1);
}

_vesk_failure_t* vesk_checkpoint(const char* jobid, const char* directory, const char* option,
                                 int, int) {
  int entries = 0;
  if (DIR* d = opendir(directory)) {
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) ++entries;
    closedir(d);
  }
  record(std::string("checkpoint=") + orNull(jobid) + " " + orNull(directory) + " " +
         orNull(option) + " entries=" + std::to_string(entries));
  if (const char* fifo = getenv("VESK_TEST_BLOCK")) {
    const std::string first = std::string(directory) + "/part.1";
    close(open(first.c_str(), O_WRONLY | O_CREAT, 0600));
    int fd = open(fifo, O_RDONLY);  // waits for a writer that never comes
    char c;
    while (fd >= 0 && read(fd, &c, 1) > 0) {
    }
  }
  if (getenv("VESK_TEST_FAIL")) return &failure;
  const std::string image = std::string(directory) + "/image";
  close(open(image.c_str(), O_WRONLY | O_CREAT, 0600));
  return nullptr;
}
#endif

}  // extern "C"
