// zqbind: binds job steps to an advance reservation (-R) or unbinds them (-r), through the
// central manager (126).
#include <stdlib.h>
#include <strings.h>

#include "commands/cmdutil/ResMessages.h"
#include "commands/cmdutil/ResTool.h"
#include "commands/cmdutil/cmdutil.h"
#include "lib/query/ZqAdmin.h"
#include "lib/query/ZqReservation.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/ReservationId.h"
#include "zqapi/util/TextUtil.h"
#include "zqapi/util/ZqGetOpt.h"

namespace {

const char* const NAME = "zqbind";

void usageText() {
  restool_usage_start();
  restool_print({{1, 42, " ["}, {1, 65, " -q"},
                 {1, 43, " ]"}, {1, 42, " ["}, {47, 1, " -m soft|firm"}, {1, 43, " ]"},
                 {1, 44, " {"}, {47, 2, " -r"}, {1, 47, " |"}, {47, 3, " -R"},
                 {47, 4, " reservation_id"}, {1, 45, " }"}, {47, 5, " jobsteplist"},
                 {1, 45, " }"}, {0, 0, "\n"}});
}

[[noreturn]] void usage(int status) {
  usageText();
  exit(status);
}

void help() {
  usageText();
  restool_help_start(true);
  restool_print(
      {{47, 17, " -m  Specifies binding method: soft or firm."}, {0, 0, "\n\n"},
       {47, 2, " -r"},
       {47, 7, "  Specifies unbind operation.\n\n     The list of job steps will be unbound from whichever reservation\n     they are currently bound to or whichever reservation they\n     request to bind to."},
       {0, 0, "\n\n"}, {47, 3, " -R"}, {47, 4, " reservation_id"},
       {47, 8, "\n\n     Specifies the ID of the reservation to which the job steps are to be\n     bound, in the form [host.]rid[.r[.oid]] where:\n     host - Is the name of the schedd machine to which the reservation\n            was submitted. The default is the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n            A reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional.\n     oid  - Is the occurrence ID of a recurring reservation. Optional."},
       {0, 0, "\n\n"}, {47, 5, " jobsteplist"},
       {47, 9, "\n\n     Specifies a blank-delimited list of job steps of the form\n     [host.]jobid[.stepid] where:\n     host   - Is the name of the machine to which the job was submitted.\n              The default is the local machine.\n     jobid  - Is the job ID assigned when the job was submitted.\n              A job ID is required.\n     stepid - Is the step ID. Without it all steps of the job are bound\n              or unbound."},
       {0, 0, "\n\n"}});
}

}  // namespace

int main(int argc, char** argv) {
  ResToolForm form;
  form.usage = [](int status) { usageText(); (void)status; };
  form.help = help;
  ToolPrinters printers = restool_start(argc, argv, NAME, form);

  bool quiet = false, unbind = false, bind = false;
  int method = 0;
  std::string id;
  char** steps = nullptr;
  int stepCount = 0;
  ZqGetOpt opt(argc, argv, "qm:rR:");
  char c = 0;
  while (opt.next(c) != -1) {
    switch (c) {
      case '@': {
        restool_free(steps);
        char** cursor = opt.list();
        steps = GetStrings2(&cursor, &stepCount);
        break;
      }
      case 'R': {
        const char* v = opt.value();
        if (v == nullptr) {
          dprintfx(0x83, 47, 10,
                   "%1$s: 2512-881 The ID of an existing reservation must be provided when "
                   "binding job steps to a reservation.\n",
                   NAME);
          usage(1);
        }
        if (parseReservationIdType(v) == RID_INVALID) {
          dprintfx(0x83, 47, 6,
                   "%1$s: 2512-885 The ID of an existing reservation to which job steps are "
                   "bound must be in the format [host.]rid[r[.oid]].\n",
                   NAME);
          usage(1);
        }
        id = v;
        bind = true;
        break;
      }
      case 'm': {
        const char* v = opt.value();
        if (v == nullptr) break;
        if (strcasecmp(v, "firm") == 0) {
          method = 4;
        } else if (strcasecmp(v, "soft") == 0) {
          method = 8;
        } else {
          resmsg::e895(false);
          usage(1);
        }
        break;
      }
      case 'r':
        unbind = true;
        break;
      case 'q':
        quiet = true;
        break;
      default:
        usage(1);
    }
  }
  if (bind == unbind) usage(1);
  if (steps == nullptr || stepCount < 1) {
    dprintfx(0x83, 47, 12,
             "%1$s: 2512-880 A list of job steps must be specified when binding to or unbinding "
             "from a reservation.\n",
             NAME);
    usage(1);
  }
  ZqBindParam parm;
  parm.steps = steps;
  parm.reservation_id = bind ? id.data() : nullptr;
  parm.unbind = unbind ? 1 : 0;
  parm.binding_method = method;
  ZqError* err = nullptr;
  const int rc = zq_bind(ZQ_API_VERSION, &err, &parm);
  if (rc == 0) {
    if (!quiet) {
      if (bind)
        dprintfx(0x83, 47, 13, "%1$s: Request to bind job steps to reservation %2$s has been sent to Zorqen.\n",
                 NAME, id.c_str());
      else
        dprintfx(0x83, 47, 14,
                 "%1$s: Request to unbind job steps from their respective reservations has been "
                 "sent to Zorqen.\n",
                 NAME);
    }
  } else {
    if (err) delete[] zq_error(&err, 1);
    if (rc == RESERVATION_REQUEST_NOT_RECEIVED) {
      resmsg::e874("zq_bind()", rc, "zqq");
    } else {
      resmsg::e867("zq_bind()", rc);
      if (bind)
        dprintfx(0x83, 47, 15,
                 "%1$s: 2512-882 Bind request failed. The job steps are not bound to reservation %2$s.\n",
                 NAME, id.c_str());
      else
        dprintfx(0x83, 47, 16,
                 "%1$s: 2512-883 Unbind request failed. The job steps have not been unbound from "
                 "their respective reservations.\n",
                 NAME);
    }
  }
  delete err;
  restool_free(steps);
  tool_release_printers(printers);
  return rc < 0 ? 1 : 0;
}
