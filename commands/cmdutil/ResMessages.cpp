#include "commands/cmdutil/ResMessages.h"

#include "commands/cmdutil/cmdutil.h"
#include "lib/model/Reservation.h"
#include "zqapi/log/Debug.h"

namespace resmsg {

void e039(const char* option, const char* others) {
  dprintfx(0x83, 1, 31,
           "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
           MyName, option, others);
}
void e250() {
  dprintfx(0x83, 14, 317,
           "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
           MyName);
}
void e262() {
  dprintfx(0x83, 14, 322,
           "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
           MyName);
}
void e263() {
  dprintfx(0x83, 14, 323,
           "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
           MyName);
}
void e848(const char* what, bool withA, const char* option) {
  if (withA)
    dprintfx(0x83, 43, 2, "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
             MyName, what, what, option);
  else
    dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
             MyName, what, what, option);
}
void e849() {
  dprintfx(0x83, 43, 4,
           "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
           MyName);
}
void e877() {
  dprintfx(0x83, 45, 3,
           "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is "
           "required with the -B option.\n",
           MyName);
}
void e878() {
  dprintfx(0x83, 45, 4,
           "%1$s: 2512-878 Encountered one or more errors while processing the list of base "
           "partition names.\n",
           MyName);
}
void e891(int set, int number) {
  dprintfx(0x83, set, number,
           "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
           MyName);
}
void e846() {
  dprintfx(0x83, 43, 1,
           "%1$s: 2512-846 Either the start time was not specified or the time format is not valid.\n"
           "     For a one-time reservation, the start time must be specified using the format:\n"
           "     [mm/dd[/[cc]yy] ]HH:MM.\n\n"
           "     For a recurring reservation, the start time must be specified\n"
           "     using the crontab format of 'minute hour day_of_month month day_of_week'.\n",
           MyName);
}
void e872(const char* option) {
  dprintfx(0x83, 45, 27, "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n",
           MyName, option);
}
void e776() {
  dprintfx(0x83, 49, 1,
           "%1$s: 2512-776 Either the expiration time was not specified or the time format is not valid.\n"
           "     The time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
           MyName);
}
void e874(const char* call, int rc, const char* tool) {
  dprintfx(0x83, 45, 29,
           "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n",
           MyName, call, reservation_rc(rc), tool);
}
void e867(const char* call, int rc) {
  dprintfx(0x83, 45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", MyName,
           call, reservation_rc(rc));
}
void e895(bool dots) {
  if (dots)
    dprintfx(0x83, 47, 18, "%1$s: 2512-895 The binding method must be soft or firm..\n", MyName);
  else
    dprintfx(0x83, 47, 11, "%1$s: 2512-895 The binding method must be soft or firm.\n", MyName);
}

}  // namespace resmsg
