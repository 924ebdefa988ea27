#include "commands/cmdutil/JobTool.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "commands/cmdutil/cmdutil.h"
#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/query/ZqQuery.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/HostName.h"
#include "zqapi/util/Version.h"
#include "zqapi/util/ZqGetOpt.h"

void jobtool_check_arguments(int argc, char** argv, const char* program, JobToolPrinters& printers,
                             const JobToolTexts& texts) {
  ToolPrinterForm form;
  form.err = false;
  form.discard = true;
  printers = tool_start(argc, argv, program, form);
  if (argc < 2) texts.usage(1);
  tool_first_pass(argc, argv, {texts.usage, texts.help, nullptr});
}

void jobtool_make_command(JobToolPrinters& printers, const std::function<void()>& make) {
  // What the library prints while it reads the configuration is not the tool's to show.
  tool_make_or_exit(printers.discard, printers.out, make);
  setOfficialHostname(localOfficialHostname());
}

void jobtool_free_list(char** list) {
  if (list == nullptr) return;
  for (char** w = list; *w; ++w) free(*w);
  free(list);
}

JobSelection::~JobSelection() {
  free(ids);
  free(typed_ids);
  jobtool_free_list(users);
  jobtool_free_list(hosts);
  jobtool_free_list(typed_hosts);
}

void JobSelection::setUsers(char** list) {
  jobtool_free_list(users);
  users = list;
}

void JobSelection::setHosts(char** list) {
  jobtool_free_list(hosts);
  hosts = list;
}

void JobSelection::useTypedHosts() {
  setHosts(typed_hosts);
  typed_hosts = nullptr;
  // The other cluster puts the hosts of the ids into its own form: this one's would give a
  // short name this cluster's domain.
  if (typed_ids) {
    free(ids);
    ids = typed_ids;
    typed_ids = nullptr;
  }
}

void jobtool_read_options(int argc, char** argv, const char* optstring, JobSelection& sel,
                          const JobToolTexts& texts,
                          const std::function<bool(char, ZqGetOpt&)>& own) {
  ZqGetOpt opt(argc, argv, optstring);
  opt.check_valid_optlist();
  char letter = 0;
  while (opt.next(letter) != -1) {
    switch (letter) {
      case 'q': sel.quiet = true; break;
      case 'u':
        sel.selection = true;
        if (opt.listsize() > 0) {
          char** cursor = opt.list();
          sel.setUsers(GetStrings(&cursor));
        }
        break;
      case 'h':
        sel.selection = true;
        if (opt.listsize() > 0) {
          char** cursor = opt.list();
          sel.setHosts(GetHosts(&cursor, 1));
          cursor = opt.list();
          jobtool_free_list(sel.typed_hosts);
          sel.typed_hosts = GetHosts(&cursor, 0);
        }
        break;
      case 'o': texts.usage(1); break;
      case 'X': {
        if (opt.listsize() == 0) {
          dprintfx(0x83, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n",
                   MyName);
          texts.usage(1);
        }
        const char* name = opt.value();
        if (strcmp(name, "all") == 0 || strcmp(name, "any") == 0) {
          dprintfx(0x83, 1, 136,
                   "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                   MyName, name);
          texts.usage(1);
        }
        sel.remote = true;
        sel.cluster = name;
        break;
      }
      case '@': {
        if (sel.selection) {
          dprintfx(0x83, 1, 13,
                   "%1$s: 2512-019 Job ids must not be specified when host or user names are "
                   "also specified.\n",
                   MyName);
          exit(1);
        }
        char** cursor = opt.list();
        free(sel.ids);
        sel.ids = nullptr;
        if (!GetProcs(&cursor, &sel.ids)) exit(1);
        cursor = opt.list();
        free(sel.typed_ids);
        sel.typed_ids = nullptr;
        GetProcsAsTyped(&cursor, &sel.typed_ids);
        break;
      }
      default:
        if (!own(letter, opt)) texts.usage(1);
    }
  }
}

std::vector<std::string> jobtool_unknown_ids(const PROC_ID* ids) {
  std::vector<std::string> unknown;
  for (const PROC_ID* id = ids; id && id->job_number != 0; ++id) {
    std::string job = std::string(id->host ? id->host : "") + "." + std::to_string(id->job_number);
    const std::string step = id->step_number >= 0 ? job + "." + std::to_string(id->step_number) : "";
    ZqQueryJobs q;
    char* list[] = {job.data(), nullptr};
    q.setRequest(QueryParms::QUERY_JOBID, list, 0, 0);
    int count = 0, rc = 0;
    bool found = false;
    for (Job* j = q.firstJob(QUERY_CM, nullptr, &count, &rc); j && !found; j = q.nextJob())
      found = job == j->name.data() && (step.empty() || j->findStep(step.c_str()) != nullptr);
    // Only an answer that holds nothing says the id is unknown; no answer says nothing.
    if (!found && (rc == QUERY_OK || rc == QUERY_NOTHING_FOUND)) unknown.push_back(step.empty() ? job : step);
  }
  return unknown;
}

std::string jobtool_login_name() {
  const uid_t uid = getuid();
  struct passwd* pw = getpwuid(uid);
  if (pw == nullptr || pw->pw_name == nullptr) {
    dprintfx(0x83, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", MyName,
             static_cast<int>(uid));
    exit(1);
  }
  return pw->pw_name;
}
