// zqsubmit: hands a job command file (or standard input) to the local job queue daemon
// through the library's submit call and reports the job's identifier.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <algorithm>
#include <vector>

#include "commands/cmdutil/ToolStart.h"
#include "commands/zqsubmit/JobDump.h"
#include "lib/model/Job.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/StepNotice.h"
#include "lib/query/JobManagement.h"
#include "lib/query/ZqSubmit.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Version.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

const char* const NAME = "zqsubmit";

void usage() {
  dprintfx(0x83, 2, 19,
           "%1$s: Usage: zqsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] "
           "[<cmdfile> | -]\n",
           NAME);
}

void help() {
  const char* t = "\t        ";
  std::string text = std::string("%1$s: Usage: zqsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X "
                                 "{cluster_list | any}] [<cmdfile> | -]\n\n") +
                     t + "Options:\n\n" + t + "-H  Provides extended help information.\n\n" +
                     t + "-?  Provides a short usage message.\n\n" + t +
                     "-v  Outputs the name of the command, release number, service level,\n" +
                     t + "service level date, and operating system used to build the command.\n\n" +
                     t + "-q  Specifies quiet mode: print no messages other than error messages.\n\n" +
                     t + "-S  Specifies that the job is a scale-across job and should be scheduled to \n" +
                     t + "run on a set of resources from multiple clusters.\n\n" + t +
                     "-s  Specifies that the zqsubmit command will not exit until all steps of the \n" +
                     t + "job have completed.\n\n" + t +
                     "-X  Specifies a blank-delimited list of cluster names or \n" + t +
                     "the reserved word, any.\n" + t + "where:\n" + t +
                     "- a single cluster name indicates that the job is \n" + t +
                     "to be submitted to that cluster.\n" + t +
                     "- a list of multiple cluster names indicates that the\n" + t +
                     "job is be submitted to one of the clusters specified\n" + t +
                     "with the installation exit CLUSTER_METRIC\n" + t + "choosing from the list.\n" +
                     t + "- the reserved word, any, indicates that the job\n" + t +
                     "is to be submitted to any cluster defined by the\n" + t +
                     "installation exit CLUSTER_METRIC.\n\n" + t + "cmdfile\n\n" + t +
                     "Is the name of the job command file containing Zorqen commands.\n\n" + t +
                     "-   Specifies that Zorqen commands that would normally be in the\n" + t +
                     "job command file are read from stdin. When entry is complete, press\n" + t +
                     "Ctrl-D to end the input.\n\n" + t +
                     "zqsubmit submits a job to Zorqen to be dispatched based upon job\n" + t +
                     "requirements in the job command file.\n\n" + t +
                     "You can submit both Zorqen jobs and NQS jobs. To submit NQS jobs,\n" + t +
                     "the job command file must contain the shell script to be submitted to\n" + t +
                     "the NQS node.\n\n";
  dprintfx(0x83, 2, 144, text.c_str(), NAME);
}

// "-" alone, or "-" followed by a blank or a newline.
bool isStdin(const char* a) { return a[0] == '-' && (a[1] == '\0' || a[1] == ' ' || a[1] == '\n'); }

// Standard input into a new temporary file; its name, or empty when that failed.
std::string writeStdin() {
  const char* dir = getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/zqsubmit.XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return "";
  char buf[65536];
  ssize_t n;
  bool ok = true;
  while ((n = read(0, buf, sizeof buf)) > 0)
    if (write(fd, buf, static_cast<size_t>(n)) != n) ok = false;
  if (n < 0 || close(fd) != 0 || !ok) {
    unlink(path.c_str());
    return "";
  }
  return path;
}

// The step notification program that the job queue daemon runs for each step: at its
// installed place, or in BIN when the configuration names that directory of the programs
// (when it cannot run, the job queue daemon says so to the waiting tool).
const char* const kMonitorProgram = "/opt/velkorzq/Zorq/full/bin/zqstepnotify";

std::string monitorProgram() {
  static const char* const fn = "std::string monitorProgram()";
  std::string path = kMonitorProgram;
  ApiProcess* p = ApiProcess::create(0);
  if (p == nullptr || !p->configured()) return path;
  config_read(ZqConfig::configLock(), fn);
  const ZqSettings* settings = ZqConfig::local_machine
                                   ? static_cast<const ZqSettings*>(ZqConfig::local_machine)
                                   : ZqConfig::this_cluster;
  if (settings && settings->is_set("BIN")) {
    const string bin = settings->get_text("BIN");
    if (bin.length() > 0) {
      path = std::string(bin.data()) + "/zqstepnotify";
      // A build tree named as BIN holds the program in its helpers folder.
      const std::string built = std::string(bin.data()) + "/helpers/zqstepnotify";
      if (access(path.c_str(), X_OK) != 0 && access(built.c_str(), X_OK) == 0) path = built;
    }
  }
  config_release(ZqConfig::configLock(), fn);
  return path;
}

// The listening socket of -s on any local address and an ephemeral port, listening already
// so that no notice finds it closed; arg gets "host:port". -1 when a step failed.
int openListener(char* arg, size_t size) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  char host[256] = "";
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      gethostname(host, sizeof host - 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(fd, 5) != 0) {
    close(fd);
    return -1;
  }
  snprintf(arg, size, "%s:%d", host, static_cast<int>(ntohs(addr.sin_port)));
  return fd;
}

// One proven notice per step; other connections are closed uncounted. 0 when every step
// reported; -1 when accepting failed; -2, with the job queue daemon's message, when a step's
// monitor program cannot run (its notice would never come).
int waitForSteps(int listener, int steps, const std::string& job, std::string& failure) {
  while (steps > 0) {
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    string why, message;
    const int got = step_notice_receive(conn, getuid(), job.c_str(), why, message);
    shutdown(conn, SHUT_RDWR);
    close(conn);
    if (got == 1) --steps;
    if (got == 2) {
      failure = message.data();
      return -2;
    }
  }
  return 0;
}

// Whether -X's list (blank-separated) names clusters a job can go to from here: this cluster
// alone, or other configured clusters (one, or several for the cluster metric to choose
// among); a scale-across job (scale) names the clusters it runs on, this one among them if it
// will. The reserved word "any" stands for every other configured cluster; list is then
// rewritten to name them. What is wrong is said.
bool clusterListAllowed(std::string& list, bool scale) {
  ApiProcess* p = nullptr;
  try {
    p = ApiProcess::create(0);
  } catch (ZqError* e) {
    e->explain(0x83, 1);
    delete e;
    return false;
  }
  if (p == nullptr || !p->configured()) {
    zq_print_no_config(NAME);
    return false;
  }
  config_read(ZqConfig::configLock(), "bool clusterListAllowed(std::string&, bool)");
  ZqCluster local;
  local.init(ZqConfig::this_cluster);
  config_release(ZqConfig::configLock(), "bool clusterListAllowed(std::string&, bool)");
  ZqMCluster* mine = local.getMCluster();
  if (mine == nullptr) {
    dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", NAME);
    return false;
  }
  std::vector<std::string> names;
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find(' ', at);
    const std::string name = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? list.size() : end + 1;
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.size() == 1 && names.front() == "any") {
    names.clear();
    list.clear();
    for (ZqMCluster* c : ZqMCluster::known()) {
      if (strcmpx(c->name.data(), mine->name.data()) != 0) {
        names.push_back(c->name.data());
        list += std::string(c->name.data()) + " ";
      }
      c->rel_ref(nullptr);
    }
  }
  bool ok = !names.empty();
  for (const std::string& name : names) {
    if (!ok) continue;
    // This cluster is a target only alone (the metric chooses among other clusters) or as one
    // of a scale-across job's clusters.
    if (strcmpx(name.c_str(), mine->name.data()) == 0) {
      if (names.size() == 1 || scale) continue;
    } else if (ZqMCluster* other = ZqMCluster::find(name.c_str())) {
      other->rel_ref(nullptr);
      continue;
    }
    dprintfx(3, "%s: A job cannot be submitted to cluster %s from this cluster.\n", NAME,
             name.c_str());
    ok = false;
  }
  mine->rel_ref(nullptr);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // The transactions' short-lived threads allocate from the main heap: an arena of their own
  // would be mapped and paged in afresh for every submission.
  mallopt(M_ARENA_MAX, 1);
  ToolPrinters printers = tool_printers(NAME);
  Printer* out = printers.out;
  Printer* err = printers.err;
  Printer::setDefPrinter(err);

  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-p") == 0) {
      ++i;
      continue;
    }
    if (strncmp(argv[i], "-v", 2) == 0) exit(print_version_line(NAME) == 0 ? 0 : 1);
    if (strncmp(argv[i], "-H", 2) == 0) {
      help();
      exit(0);
    }
    if (strncmp(argv[i], "-?", 2) == 0) {
      usage();
      exit(0);
    }
  }
  if (argc > 10) {
    usage();
    exit(1);
  }
  // Values inherited from the user's environment never reach the submission.
  static char listEmpty[] = "ZQ_CLUSTER_LIST=";
  static char optionEmpty[] = "ZQ_CLUSTER_OPTION=";
  putenv(listEmpty);
  putenv(optionEmpty);

  std::string file, clusters;
  bool fromStdin = false, quiet = false, dump = false, scale = false, notify = false;
  bool cluster = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      if (!file.empty()) {
        usage();
        exit(1);
      }
      file = a;
    } else if (isStdin(a)) {
      fromStdin = true;
    } else if (strncmp(a, "-P", 2) == 0) {
      dump = true;
    } else if (strncmp(a, "-q", 2) == 0) {
      quiet = true;
    } else if (strncmp(a, "-s", 2) == 0) {
      notify = true;
    } else if (strncmp(a, "-S", 2) == 0) {
      scale = true;
    } else if (strncmp(a, "-X", 2) == 0) {
      if (!file.empty()) {
        usage();
        exit(1);
      }
      if (i + 1 >= argc) {
        usage();
        exit(0);
      }
      cluster = true;
      int j = i + 1;
      std::string last;
      int names = 0;
      for (; j < argc && argv[j][0] != '-'; ++j, ++names) {
        if (names > 0) clusters += last + " ";
        last = argv[j];
      }
      if (names == 1) clusters += last + " ";
      else if (names >= 2) file = last;
      if (j < argc && names > 0) {
        const char* e = argv[j];
        if (isStdin(e)) fromStdin = true;
        else if (strncmp(e, "-P", 2) == 0) dump = true;
        else if (strncmp(e, "-q", 2) == 0) quiet = true;
        else {
          usage();
          exit(1);
        }
      }
      break;
    } else {
      usage();
      exit(1);
    }
  }
  if (file.empty() && !fromStdin) {
    usage();
    exit(1);
  }
  int result = 0;
  std::string temp;
  if (fromStdin) {
    temp = writeStdin();
    if (temp.empty()) exit(-1);
    file = temp;
    if (!quiet)
      dprintfx(0x83, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", NAME,
               temp.c_str());
  }
  static std::string listText, optionText;
  if (cluster && result != -1 && !clusterListAllowed(clusters, scale)) {
    // A list this cluster cannot send a job to is refused, as the query tools refuse -X
    // without a multicluster.
    dprintfx(0x83, 2, 20, "%1$s: 2512-051 This job has not been submitted to Zorqen.\n", NAME);
    if (!temp.empty()) unlink(temp.c_str());
    tool_release_printers(printers);
    return 1;
  }
  if (cluster) {
    listText = "ZQ_CLUSTER_LIST=" + clusters;
    if (putenv(listText.data()) != 0) {
      dprintfx(0x83, 2, 229, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", NAME,
               "ZQ_CLUSTER_LIST");
      result = -1;
    }
  }
  if (scale && result != -1) {
    optionText = "ZQ_CLUSTER_OPTION=scale_across";
    if (putenv(optionText.data()) != 0) {
      dprintfx(0x83, 2, 229, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", NAME,
               "ZQ_CLUSTER_OPTION");
      result = -1;
    }
  }
  int listener = -1;
  char monitorArg[512] = "";
  if (notify && result != -1) {
    listener = openListener(monitorArg, sizeof monitorArg);
    if (listener < 0) {
      dprintfx(0x83, 56, 35, "%s2539-860 %s cannot create a listen socket.\n", "", NAME);
      result = -1;
    }
  }
  JobManagement* manager = nullptr;
  Job* job = nullptr;
  ZqError* error = nullptr;
  const std::string monitor = notify ? monitorProgram() : std::string();
  if (result != -1)
    result = zq_submit_xtnd(file.c_str(), &manager, &job, notify ? monitor.c_str() : nullptr,
                            notify ? monitorArg : nullptr, 10, nullptr, &error, 1);

  Printer::setDefPrinter(err);
  if (error != nullptr) {
    if (!quiet) {
      Printer::setDefPrinter(out);
      error->explain(0x83, 0);
      Printer::setDefPrinter(err);
    }
    error->explain(0x83, 1);
    delete error;
  }
  if (result == 0 && dump && job != nullptr) print_job(job);
  if (result != 0) {
    dprintfx(0x83, 2, 20, "%1$s: 2512-051 This job has not been submitted to Zorqen.\n", NAME);
  } else if (job != nullptr) {
    const int steps = job->stepCount();
    if (!quiet) {
      Printer::setDefPrinter(out);
      if (steps < 2)
        dprintfx(0x83, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", NAME,
                 job->scheddHost.data(), job->number);
      else
        dprintfx(0x83, 2, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n",
                 NAME, job->scheddHost.data(), job->number, steps);
      Printer::setDefPrinter(err);
    }
  }
  const int steps = result == 0 && job != nullptr ? job->stepCount() : 0;
  const std::string jobId =
      job != nullptr ? std::string(job->scheddHost.data()) + "." + std::to_string(job->number) : "";
  delete manager;
  if (job != nullptr) job->rel_ref("zqparseM");
  if (!temp.empty()) unlink(temp.c_str());
  if (listener >= 0) {
    std::string failure;
    const int waited = result != -1 ? waitForSteps(listener, steps, jobId, failure) : 0;
    if (waited == -2) {
      dprintfx(3, "%s: %s\n", NAME, failure.c_str());
      result = -1;
    } else if (waited != 0) {
      dprintfx(0x83, 2, 106,
               "%1s: 2512-096 Error receiving notification of job step completion.\n", NAME);
      result = -1;
    }
    shutdown(listener, SHUT_RDWR);
    close(listener);
  }
  tool_release_printers(printers);
  return result;
}
