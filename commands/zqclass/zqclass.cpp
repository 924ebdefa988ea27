// zqclass: the job classes the central manager knows, one row a class (name, job and process
// CPU limits, free and maximum slots, description) or with -l every class attribute, for the
// named classes or all, once per -X cluster, each listing followed by the notes on slots held
// down by MAX_STARTERS or MAXJOBS.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/cmdutil/ToolStart.h"
#include "commands/zqclass/ClassListing.h"
#include "lib/model/ZqClass.h"
#include "lib/model/ZqCluster.h"
#include "lib/model/ZqMCluster.h"
#include "lib/query/ApiProcess.h"
#include "lib/query/ZqQueryClasses.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/Version.h"
#include "zqapi/util/ZqGetOpt.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

void freeList(char** list) {
  for (char** p = list; p && *p; ++p) free(*p);
  free(list);
}

// The process object with the configuration, made once; 2512-023 when there is none (the
// query then reports what it cannot do).
ApiProcess* makeProcess() {
  ApiProcess* process = nullptr;
  try {
    process = ApiProcess::create(1);
  } catch (ZqError* e) {
    e->explain(1);
    delete e;
    exit(1);
  }
  if (process == nullptr) InternalErrors();
  if (ZqConfig::this_cluster == nullptr || !process->configured())
    zq_print_no_config(MyName);
  return process;
}

// One pass: the query, its failures, the listing and the notes. False when the cluster could
// not be asked (the run then ends with status 1).
bool DisplayClassInformation(int scale_across) {
  ZqQueryClasses* query = nullptr;
  try {
    query = new ZqQueryClasses;
  } catch (ZqError* e) {
    e->explain(1);
    delete e;
    InternalErrors();
  }
  const int flags = Selected_Classes ? 32 : 1;
  if (query->setRequest(flags, Selected_Classes, 0, 0) != 0) {
    ZqError* none = nullptr;
    delete[] zq_error(&none, 1);
    delete query;
    InternalErrors();
  }
  int count = 0, error = 0;
  ZqClass* c = query->firstClass(nullptr, &count, &error);
  const char* list = getenv("ZQ_CLUSTER_LIST");
  if (c == nullptr && error < 0 && error != QUERY_NOTHING_FOUND) {
    delete query;
    if (error == QUERY_NOT_AUTHORIZED) {
      dprintfx(0x83, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n",
               MyName, MyName);
      exit(1);
    }
    if (list == nullptr || *list == '\0') {
      dprintfx(0x83, 1, 33, "%1$s: 2512-041 Failed to connect to Zorqen.\n", MyName);
      exit(1);
    }
    ZqError* none = nullptr;
    delete[] zq_error(&none, 1);
    dprintfx(3, "%1$s: Failed to connect to Zorqen in %2$s.\n", MyName, list);
    return false;
  }
  // No class in this cluster ends its pass, not the run.
  if (count < 1) {
    delete query;
    return true;
  }
  std::vector<ZqClass*> classes;
  for (; c; c = query->nextClass()) classes.push_back(c);
  DisplayClasses(classes, scale_across);
  if (Selected_Classes)
    DisplayConstrainedClassListInfo();
  else
    DisplayConstrainedGlobalInfo();
  delete query;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ToolPrinterForm form;
  form.zq = true;
  form.err = false;
  form.discard = true;
  ToolPrinters printers = tool_start(argc, argv, "zqclass", form);

  ApiProcess* process = nullptr;
  SimpleVector<string> clusters(0, 5);
  bool xOption = false;
  bool cSeen = false;
  {
    ZqGetOpt opt(argc, argv, "?HvlDc^X^W", ' ');
    opt.check_valid_optlist();
    char letter;
    while (opt.next(letter) != -1) {
      char** values = opt.list();
      switch (letter) {
        case '?': usage(0);
        case 'H': extended_usage();
        case 'v': exit(print_version_line(MyName) == 0 ? 0 : 1);
        case 'W': W_option = 1; break;
        case 'l': Verbose = 1; break;
        case 'D': Cmd_Debug = 1; break;
        case 'c':
          cSeen = true;
          if (values && values[0]) {
            char** cursor = values;
            char** got = GetStrings(&cursor);
            if (got == nullptr) exit(1);
            freeList(Selected_Classes);
            Selected_Classes = got;
          }
          break;
        case '@':
          if (cSeen) break;
          if (Selected_Classes) usage(1);
          if (values && values[0]) {
            char** cursor = values;
            Selected_Classes = GetStrings(&cursor);
            if (Selected_Classes == nullptr) exit(1);
          }
          break;
        case 'X': {
          if (process == nullptr) process = makeProcess();
          xOption = true;
          ZqCluster local;
          local.init(ZqConfig::this_cluster);
          char** cursor = values;
          GetClusters(&cursor, &local, clusters);
          ZqMCluster* mc = local.getMCluster();
          if (mc == nullptr) {
            // A notice of where the command does not apply: status 0.
            dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
            exit(0);
          }
          mc->rel_ref("zqclass main");
          break;
        }
        default: usage(1);
      }
      opt.freelist();
    }
  }

  create_constraint_vectors();
  if (process == nullptr) process = makeProcess();
  ZqCluster local;
  local.init(ZqConfig::this_cluster);
  const int scaleAcross = local.scale_across;
  bool failed = false;
  const int passes = xOption && clusters.size() > 0 ? clusters.size() : 1;
  for (int pass = 0; pass < passes; ++pass) {
    if (xOption) {
      setenv("ZQ_CLUSTER_LIST", "", 1);
      string name;
      if (clusters.size() > 0) {
        name = clusters[pass];
        setenv("ZQ_CLUSTER_LIST", name.data(), 1);
      } else if (ZqMCluster* mc = local.getMCluster()) {
        name = mc->name;
        mc->rel_ref("zqclass main");
      }
      dprintfx(0x83, 1, 135,
               "=================== Cluster %1$s ====================================\n\n",
               name.data());
    }
    init_default_disp_recs();
    if (!DisplayClassInformation(scaleAcross)) failed = true;
    if (pass + 1 < passes) dprintfx(3, "\n\n");
  }
  freeList(Selected_Classes);
  fflush(stdout);
  tool_release_printers(printers);
  return failed ? 1 : 0;
}
