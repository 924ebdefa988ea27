#pragma once
// Moving the job records of a job queue daemon's spool to the job queue daemon of another
// machine, after the first one's machine was lost.
//
// The tool's side (zq_move_spool) opens the spool's job queue store (which fails while a
// daemon still has it open), and hands its jobs one at a time, with their executables and job
// command files, to the target daemon (156). The target answers each step of that
// conversation on the stream; what becomes of a job it took (the negotiator's and the execute
// nodes' answers) it reports later, job by job, to a port on which the tool listens for the
// run: the return data, sent by zq_send_move_spool_return_data as transaction 156 to that
// port. The tool takes a report only from a daemon of the cluster on the target machine.
//
// Return data, sender to tool (one record): job id (string), data kind (int, 1), return code
// (int), message (string), transferred (int, 1 only for a job whose records were
// transferred); the tool answers 1.
#include <sys/types.h>

class ZqError;

// One request of zq_move_spool.
struct ZqMoveSpoolRequest {
  char** hosts = nullptr;  // null-ended; the first names the target machine
  char* spool = nullptr;   // the directory whose job records move
  int data = 0;
};

// Called once per job with its id, 1 when its records were not transferred (else 0), and the
// error object (a ZqError*) with the library's message for it.
using ZqMoveSpoolCallback = int (*)(char* job, int failed, void** error);

// Seconds the tool waits for the reports after its last job was taken: MOVE_SPOOL_WAIT
// from the configuration, 300 by default.
enum { ZQ_MOVE_SPOOL_WAIT_S = 300 };

// requests: null-ended, the first one is carried out. 0 when every job of the spool was
// handed over and reported on (whether transferred or not); else nonzero and *error says why.
int zq_move_spool(int version, ZqMoveSpoolRequest** requests, ZqMoveSpoolCallback callback,
                  ZqError** error);

// The daemon's report of one job to the tool that listens on host at port, run as the user
// requester (who asked for the move). 1 when the tool took it.
int zq_send_move_spool_return_data(const char* job, int kind, int rc, const char* message,
                                   int port, const char* host, uid_t requester, int transferred);
