#pragma once
// The module the four checkpoint helpers share: their printers, the step's job from the job
// information file, the checkpoint product's library and its entry points, the product's
// configuration record, the step's node lists and the init callback through which the
// product hands back its per-node servers' command line. Failures are thrown as ZqError*.
#include "platform/vesk/vesk.h"

class ZqError;

class Job;
class Printer;

namespace vesk {

// The program's fixed name; each main sets it before anything else.
extern const char* cmdName;
// The printer on standard error (mask 0x80000000).
extern Printer* errorPrinter;
// The library's path, fixed when the program is built.
extern const char* const libraryPath;
extern void* libvesk_handle;
struct Functions {
  vesk_execute_t execute = nullptr;
  vesk_restart_t restart = nullptr;
  vesk_checkpoint_t checkpoint = nullptr;
};
extern Functions vesk_func;

// The longest ZQ_VESK_SLEEP honoured, in seconds.
constexpr long kMaxSleep = 300;

// Exits with status when the process runs as root: the helpers act for the job's owner only,
// and neither their log file nor their clean-up may ever act with root's rights.
void refuseRoot(int status);
void setupPrinters();
// The error printer becomes the default, so that what follows reaches standard error.
void useErrorPrinter();
// Makes the error printer the default and prints one error message through it.
void errorMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints a thrown error through the error printer and deletes it.
void printError(ZqError* error);
Job* getJobInfo();
void loadVeskLibrary();
void closeVeskLibrary();
void setupVeskConfig(_vesk_cfg_t* cfg);
// Fills count, nodes and vnodes (new[] arrays of strdupx copies; release with freeNodeList).
void buildNodeList(Job* job, int* count, char*** nodes, char*** vnodes);
void freeNodeList(int count, char** nodes, char** vnodes);

}  // namespace vesk

extern "C" int vesk_init_callback(vesk_mode_t mode, int vesks_count, const char** nodes,
                                  const char* vip_mask, const char** vips, int vesks_argc,
                                  char** vesks_argv, void* init_data);
