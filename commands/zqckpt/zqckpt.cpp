// zqckpt: asks the job queue daemon that holds a running job step for a checkpoint of it; by
// default waits for the outcome, with -r returns once the order is taken. After a good
// checkpoint the step goes on, is terminated (-k) or put on user hold (-u).
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "commands/cmdutil/ToolStart.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ZqCommand.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Version.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

const int FAILED = -1;

[[noreturn]] void usage(int status) {
  dprintfx(0x83, 6, 23,
           "Usage: zqckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n");
  exit(status);
}

[[noreturn]] void help() {
  dprintfx(0x83, 6, 24,
           "Usage: zqckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n\n\t        Options:\n\n\t        -?  Provides a short usage message.\n\n\t        -H  Provides extended help information.\n\n\t        -v  Outputs the name of the command, release number, service level,\n\t        service level date, and operating system used to build the command.\n\n\t        -k  Specifies that the job step is to be terminated after a successful\n\t        checkpoint.\n\n\t        -u  Specifies that the job step is to be put on user hold after a\n\t        successful checkpoint.\n\n\t        -r  Used to specify that the command is to return without waiting for\n\t        the checkpoint to complete. When using this flag no success/failure\n\t        information will be available to the command.\n\n\t        -q  Specifies quiet mode: print no messages other than error messages.\n\n\t        -X cluster_name\n\n\t        Specifies a remote cluster that will perform the request for a remote command.\n\n\t        jobstep\n\n\t        Is the name of a job step to be checkpointed using the\n\t        form host.jobid.stepid\n\t        host   : the name of machine to which the job was submitted.\n\t        The default is the local machine.\n\t        jobid  : the job ID assigned to the job when it was submitted\n\t        using the zqsubmit command. jobid is required.\n\t        stepid : the step ID assigned to the job when it was submitted\n\t        using the zqsubmit command. stepid is required.\n");
  exit(0);
}

[[noreturn]] void incompatible(const char* name, const char* first, const char* second) {
  dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
           name, first, second);
  usage(FAILED);
}

// The library's text, within the length it gives.
std::string errorText(const ZqCkptErrorData& e) {
  if (e.text == nullptr) return "";
  const size_t n = strlen(e.text);
  return std::string(e.text, e.length >= 0 && static_cast<size_t>(e.length) < n ? e.length : n);
}

}  // namespace

int main(int argc, char** argv) {
  char name[] = "zqckpt";
  MyName = name;
  ToolPrinterForm form;
  form.err = false;
  form.discard = true;
  ToolPrinters printers = tool_printers(name, form);
  tool_check_ascii(argc, argv, name, FAILED);

  auto* request = new (std::nothrow) ZqCkptRequest;
  auto* error = new (std::nothrow) ZqCkptErrorData;
  if (request == nullptr || error == nullptr) {
    dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", name);
    exit(FAILED);
  }
  request->version = 340;
  request->wait = 1;
  request->reserved = 2;
  request->error = error;
  if (tool_asks_usage(argc, argv, 0)) usage(0);

  bool quiet = false, remote = false;
  static std::string clusterName;
  opterr = 1;
  int c;
  while ((c = getopt(argc, argv, "kurvq?HX:")) != -1) {
    switch (c) {
      case 'H': help();
      case 'v': exit(print_version_line(name) == 0 ? 0 : 1);
      case 'k':
        if (request->action == 2) incompatible(name, "-k", "-u");
        request->action = 1;
        break;
      case 'u':
        if (request->action == 1) incompatible(name, "-u", "-k");
        request->action = 2;
        break;
      case 'r': request->wait = 0; break;
      case 'q': quiet = true; break;
      case 'X':
        if (strcmp(optarg, "all") == 0 || strcmp(optarg, "any") == 0) {
          dprintfx(0x83, 1, 136,
                   "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                   name, optarg);
          usage(FAILED);
        }
        clusterName = std::string("ZQ_CLUSTER_LIST=") + optarg;
        putenv(clusterName.data());
        remote = true;
        break;
      default:
        if (optopt == 'X') {
          dprintfx(0x83, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n",
                   name);
        }
        usage(FAILED);
    }
  }
  if (optind + 1 != argc) usage(FAILED);
  request->step = strdup(argv[optind]);

  ApiProcess* process = nullptr;
  tool_make_or_exit(printers.out, printers.out, [&] { process = ApiProcess::create(1); });
  if (!process->configured()) {
    zq_print_no_config(name);
    exit(FAILED);
  }
  ZqCluster local;
  local.init(ZqConfig::this_cluster);
  // Both are notices of where the command does not apply, and end it with status 0.
  if (remote) {
    ZqMCluster* mc = local.getMCluster();
    if (mc == nullptr) {
      dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", name);
      exit(0);
    }
    mc->rel_ref("zqckpt");
  } else if (local.isScaleAcrossMain()) {
    dprintfx(0x83, 1, 164,
             "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not "
             "support this command.\n",
             name);
    exit(0);
  }

  Printer::setDefPrinter(printers.out);
  const bool drovane = ZqConfig::this_cluster->get_bool("DROVANE_ENABLEMENT", 0) != 0;
  if (!zq_is_Ondix()) {
    if (!drovane) {
      dprintfx(0x83, 26, 173,
               "%1$s: 2512-622 This command is not available since the value of the "
               "DROVANE_ENABLEMENT configuration keyword is FALSE.\n",
               name);
      exit(FAILED);
    }
    if (remote) {
      dprintfx(0x83, 29, 50, "%1$s: 2539-779 The -X option is unavailable when using checkpoint on Linux.\n",
               name);
      exit(FAILED);
    }
  }
  if (!quiet) {
    if (request->wait)
      dprintfx(0x83, 6, 26,
               "%1$s: The %2$s command will wait for the results of the checkpoint operation on job "
               "step %3$s before returning.\n",
               name, name, request->step);
    else
      dprintfx(0x83, 6, 25,
               "%1$s: The %2$s command will not wait for the checkpoint of job step %3$s to complete "
               "before returning.\n",
               name, name, request->step);
  }
  const int result = zq_ckpt(request);
  static char listEmpty[] = "ZQ_CLUSTER_LIST=";
  putenv(listEmpty);

  int status = 0;
  const std::string text = errorText(*error);
  if (request->wait) {
    if (result == 0 && request->result == 0) {
      if (!quiet)
        dprintfx(0x83, 6, 28, "%1$s: Checkpoint of job step %2$s completed successfully.\n", name,
                 request->step);
    } else if (result == 1) {
      if (!quiet)
        dprintfx(0x83, 6, 29, "%1$.0sCheckpoint of job step %2$s completed. No status information is available.\n",
                 name, request->step);
      status = 1;
    } else {
      if (remote) {
        ZqError* none = nullptr;
        delete[] zq_error(&none, 1);
      }
      if (drovane)
        dprintfx(0x83, 6, 31, "%1$s: 2512-754 Checkpoint FAILED for job step %2$s, with the following error:\n%3$s\n",
                 name, request->step, text.c_str());
      else
        dprintfx(0x83, 6, 18,
                 "%1$s: 2512-843 Checkpoint FAILED for job step %2$s, with the following error: primary "
                 "error code = %3$d, secondary error code = %4$08x/%5$08x, error msg len = %6$d, error msg "
                 "=\n%7$s\n",
                 name, request->step, error->primary, error->secondary1, error->secondary2, error->length,
                 text.c_str());
      status = FAILED;
    }
  } else if (result == 0) {
    if (!quiet)
      dprintfx(0x83, 6, 27, "%1$s: Sending request for checkpoint of job step %2$s to the schedd machine.\n",
               name, request->step);
  } else {
    if (remote) {
      ZqError* none = nullptr;
      delete[] zq_error(&none, 1);
    }
    dprintfx(0x83, 6, 19,
             "%1$s: Initialization of checkpoint for job step %2$s has been unsuccessful. \n %3$s \n", name,
             request->step, text.c_str());
    status = FAILED;
  }
  free(request->step);
  free(error->text);
  delete error;
  delete request;
  tool_release_printers(printers);
  return status;
}
