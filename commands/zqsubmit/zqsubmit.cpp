// zqsubmit: hands a job command file (or standard input) to the local job queue daemon
// through the library's submit call and reports the job's identifier.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lib/model/Job.h"
#include "lib/query/ZqSubmit.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Version.h"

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

}  // namespace

int main(int argc, char** argv) {
  set_dprintf_command(NAME);
  auto* out = new Printer(new PrinterToStdout, 1);
  out->get_ref();
  out->catalog("zorq.cat", NAME, 0);
  auto* err = new Printer(new PrinterToStderr, 1);
  err->get_ref();
  err->catalog("zorq.cat", NAME, 0);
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
  // Not built yet: waiting for step notices and the job description dump. Refused rather
  // than ignored, so that nobody waits on a promise this build does not keep.
  if (notify || dump) {
    dprintfx(0x83, 2, 20, "%1$s: 2512-051 This job has not been submitted to Zorqen.\n", NAME);
    fprintf(stderr, "%s: %s is not available in this build.\n", NAME, notify ? "-s" : "-P");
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
  JobManagement* manager = nullptr;
  Job* job = nullptr;
  ZqError* error = nullptr;
  if (result != -1)
    result = zq_submit_xtnd(file.c_str(), &manager, &job, nullptr, nullptr, 10, nullptr, &error, 1);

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
  if (job != nullptr) job->rel_ref("zqparseM");
  if (!temp.empty()) unlink(temp.c_str());
  Printer::setDefPrinter(nullptr);
  err->rel_ref();
  out->rel_ref();
  return result;
}
