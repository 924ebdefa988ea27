#include "helpers/vesk/VeskCommon.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "lib/query/JobInfo.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"

namespace vesk {

const char* cmdName = "zq_vesk";
Printer* errorPrinter = nullptr;
void* libvesk_handle = nullptr;
Functions vesk_func;

namespace {

constexpr uint64_t kErr = 0x80000000;
constexpr uint64_t kFlags = 0x80000001;

[[noreturn]] void fail(const char* fmt, ...) ZQ_PRINTF(1, 2);
void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[4096];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  throw new ZqError(kFlags, 1, nullptr, "%s", buf);
}

const char* text(const string& s) { return s.data() ? s.data() : ""; }

}  // namespace

void refuseRoot(int status) {
  if (getuid() == 0 || geteuid() == 0) {
    fprintf(stderr, "%s: refusing to run as root; run as the job's owner.\n", cmdName);
    exit(status);
  }
}

void setupPrinters() {
  if (const char* s = getenv("ZQ_VESK_SLEEP")) {
    char* end = nullptr;
    long seconds = strtol(s, &end, 10);
    if (end != s && seconds > 0) sleep(static_cast<unsigned>(seconds < kMaxSleep ? seconds : kMaxSleep));
  }
  const std::string label = std::string(cmdName) + ":";
  bool logging = false;
  const char* log = getenv("ZQ_VESK_LOG");
  if (log && *log) {
    if (FILE* fp = fopen(log, "ae")) {
      auto* p = new ZqPrinter(new PrinterToFile(fp, log, 1), kFlags);
      p->catalog("zorq.cat", cmdName, 0);
      p->setLabel(label.c_str());
      Printer::setDefPrinter(p);
      logging = true;
    }
  }
  errorPrinter = new Printer(new PrinterToStderr(), kErr);
  errorPrinter->catalog("zorq.cat", cmdName, 0);
  errorPrinter->setLabel(label.c_str());
  errorPrinter->get_ref();
  if (!logging) Printer::setDefPrinter(errorPrinter);
}

void useErrorPrinter() {
  if (errorPrinter && Printer::getDefPrinter() != errorPrinter) Printer::setDefPrinter(errorPrinter);
}

void errorMessage(const char* fmt, ...) {
  useErrorPrinter();
  if (errorPrinter == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  errorPrinter->vprint(kErr, false, 0, 0, fmt, ap);
  va_end(ap);
}

void printError(ZqError* error) {
  useErrorPrinter();
  if (error) {
    error->explain(kErr);
    delete error;
  }
}

Job* getJobInfo() {
  const char* path = getenv("ZORQ_JOBINFO_FILE");
  if (path == nullptr) fail("No jobinfo file has been provided.\n");
  // The job's records are made by kind as the file is decoded.
  register_shared_records();
  Job* job = nullptr;
  ZqError* error = nullptr;
  const int rc = zq_get_job_info(ZQ_JOB_INFO_VERSION, 0, path, &job, &error);
  if (rc != 0) {
    if (error) throw error;
    fail("Unable to read jobinfo file. rc=%d\n", rc);
  }
  return job;
}

void loadVeskLibrary() {
  dlerror();
  libvesk_handle = dlopen(libraryPath, RTLD_LAZY);
  if (libvesk_handle == nullptr) {
    const char* why = dlerror();
    throw new ZqError(0x80000082, 1, nullptr, 1, 19,
                      "%1$s: 2512-027 Dynamic load of %2$s from %3$s failed. errno=%4$d [%5$s]\n",
                      cmdName, libraryPath, "", 0, why ? why : "");
  }
  struct {
    const char* name;
    void** slot;
  } symbols[] = {
      {"vesk_execute", reinterpret_cast<void**>(&vesk_func.execute)},
      {"vesk_restart", reinterpret_cast<void**>(&vesk_func.restart)},
      {"vesk_checkpoint", reinterpret_cast<void**>(&vesk_func.checkpoint)},
  };
  for (auto& s : symbols) {
    dlerror();
    *s.slot = dlsym(libvesk_handle, s.name);
    if (const char* why = dlerror())
      throw new ZqError(0x80000082, 1, nullptr, 1, 152,
                        "%1$s: 2512-713 Dynamic symbol %2$s not found in library %3$s. error was "
                        "\"%4$s\"\n",
                        cmdName, s.name, libraryPath, why);
  }
}

void closeVeskLibrary() {
  if (libvesk_handle) dlclose(libvesk_handle);
  libvesk_handle = nullptr;
}

void setupVeskConfig(_vesk_cfg_t* cfg) {
  memset(cfg, 0, sizeof *cfg);
  cfg->log_file = getenv("VESK_LOG_FILE");
  cfg->log_priority = getenv("VESK_LOG_PRIORITY");
  cfg->vesks_log = getenv("VESK_VESKS_LOG");
  cfg->yorl_log = getenv("VESK_YORL_LOG");
  cfg->yorl_log_priority = getenv("YORL_LOG_PRIORITY");
  cfg->reserved = 0;
  cfg->restore_stdin_fd = getenv("VESK_FD_RESTORESTDIO0");
}

void buildNodeList(Job* job, int* count, char*** nodes, char*** vnodes) {
  UiLink<Step>* link = nullptr;
  Step* step = job ? job->getFirstJobStep(link) : nullptr;
  if (step == nullptr) fail("Unable to get Step object.\n");
  std::vector<std::string> names{text(step->network.view().homeHost)}, vnames{text(step->network.view().masterAddress)};
  UiLink<Node>* nlink = nullptr;
  for (Node* node = step->getFirstNode(nlink); node; node = step->getNextNode(nlink)) {
    Node::MachineList::cursor_t cursor = nullptr;
    while (Node::MachineList::AttributedAssociation* a = node->machines.associations.next(cursor)) {
      const string machine = a->object ? a->object->getMyName() : string();
      const char* name = text(machine);
      NodeMachineUsage* usage = a->attribute;
      if (usage == nullptr || usage->address.length() == 0)
        fail("NodeMachineUsage object for machine %s does not exist.\n", name);
      names.emplace_back(name);
      vnames.emplace_back(text(usage->address));
    }
  }
  *count = static_cast<int>(names.size());
  *nodes = new char*[names.size()];
  *vnodes = new char*[names.size()];
  for (size_t i = 0; i < names.size(); ++i) {
    (*nodes)[i] = strdupx(names[i].c_str());
    (*vnodes)[i] = strdupx(vnames[i].c_str());
  }
}

void freeNodeList(int count, char** nodes, char** vnodes) {
  for (int i = 0; i < count; ++i) {
    if (nodes) delete[] nodes[i];
    if (vnodes) delete[] vnodes[i];
  }
  delete[] nodes;
  delete[] vnodes;
}

}  // namespace vesk

extern "C" int vesk_init_callback(vesk_mode_t mode, int vesks_count, const char** nodes,
                                  const char* vip_mask, const char** vips, int vesks_argc,
                                  char** vesks_argv, void* init_data) {
  auto orNull = [](const char* s) { return s ? s : "(null)"; };
  dprintfx(1, "In vesk_init_callback.\n");
  dprintfx(1, "   a_mode=%d\n", static_cast<int>(mode));
  dprintfx(1, "   a_vesks_count=%d\n", vesks_count);
  for (int i = 0; nodes && i < vesks_count; ++i) dprintfx(1, "   a_nodes[%d]=%s\n", i, orNull(nodes[i]));
  dprintfx(1, "   a_vip_mask=%s\n", orNull(vip_mask));
  for (int i = 0; vips && i < vesks_count; ++i) dprintfx(1, "   a_vips[%d]=%s\n", i, orNull(vips[i]));
  dprintfx(1, "   a_vesks_argc=%d\n", vesks_argc);
  for (int i = 0; vesks_argv && i < vesks_argc; ++i)
    dprintfx(1, "   a_vesks_argv[%d]=%s\n", i, orNull(vesks_argv[i]));
  dprintfx(1, "   a_init_data=%p\n", init_data);
  if (vesks_argc <= 0 || vesks_argv == nullptr) {
    vesk::useErrorPrinter();
    dprintfx(0x80000000, "vesk_init_callback received 0 arguments for vesks.\n");
    return 1;
  }
  if (static_cast<int>(mode) >= 2) {
    vesk::useErrorPrinter();
    dprintfx(0x80000000, "vesk_init_callback invoked with mode %d.\n", static_cast<int>(mode));
    return 1;
  }
  std::string line;
  for (int i = 0; i < vesks_argc; ++i) {
    line += orNull(vesks_argv[i]);
    line += ' ';
  }
  line += '\n';
  dprintfx(1, "About to write string over stdout: \n\t%s", line.c_str());
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(1, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      vesk::useErrorPrinter();
      dprintfx(0x80000000, "Unable to write vesks arguments.  rc=%d, errno=%d (%s).\n",
               static_cast<int>(n), err, strerror(err));
      return 1;
    }
    done += static_cast<size_t>(n);
    dprintfx(1, "Wrote %d bytes over stdout.\n", static_cast<int>(n));
  }
  close(1);
  return 0;
}
