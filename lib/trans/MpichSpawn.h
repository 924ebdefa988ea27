#pragma once
// Starting one task of a running MPICH step on a machine of the step, for the task spawners
// (zqspawn, zqspawn.stdio), which take the place of a remote shell.
//
// The exchange: a connection to the host's execute-node daemon (its stream port), the
// transaction header for SPAWN_MPICH_TASK (167) with this process's MUNGE credential, then
// [step id]. The daemon either refuses with [int code] (-8 no such step, -9 the step has
// terminated) or hands the connection over to the step's starter (see PassOpenSocket.h),
// which then answers [int master]: 1 when its machine holds the master task, 0 otherwise
// (a negative value is a refusal too). The spawner sends [manager pid (only when master),
// command, I/O flag]; the starter answers [int reply]: 0 when it starts the task, -7 when all
// tasks of the step have started there. Each int from the daemon side is one record of its
// own, and nothing else travels on the connection before the task starts: after a reply of
// 0 the connection carries the task's output (and, with I/O flag 1, its standard input and
// error too).
enum { SPAWN_MPICH_TASK = 167, PASS_TASK_SOCKET = 76, SPAWN_TASK_MANAGER = 130 };

// The results of a spawn that did not start a task.
enum {
  SPAWN_COMMUNICATION_ERROR = -2,
  SPAWN_ALL_TASKS_STARTED = -7,
  SPAWN_STEP_NOT_FOUND = -8,
  SPAWN_STEP_TERMINATED = -9,
};

// Starts command on host as a task of step_id (io_flag 1: the connection becomes the task's
// standard input, output and error). The connection's descriptor (above 0, the caller's to
// close), or one of the negative codes above (or another negative answer of the daemon).
// The port is the configuration's STARTD_STREAM_PORT; the configuration is read first when
// the process has none.
int zq_spawn_mpich_task(const char* host, const char* step_id, const char* command, int io_flag);

// The same exchange in steps, for a program that starts the command of a restarted step on
// each of its machines (io flag 0: the connection carries the task's output). For an MPICH
// step it is the spawner's exchange above; for any other parallel step the task manager's
// (130, below), which starts the ready tasks of that machine.
// zq_spawn_connect reaches machine's execute-node daemon and names the step; a descriptor
// above 0 (the caller's, to read the task's output on once the exchange is complete), else a
// negative code. zq_spawn_write and zq_spawn_read go on with it: 0 while the exchange goes on
// (call zq_spawn_read next), 1 when it is complete and the task started, anything else a
// failure, with *error a new error object (the caller's) when there is one. version is 340.
class JobManagement;
class Step;
class ZqError;
int zq_spawn_connect(int version, JobManagement* job_management, Step* step, const char* machine,
                     const char* command, ZqError** error);
int zq_spawn_write(int version, int fd, JobManagement* job_management, ZqError** error);
int zq_spawn_read(int version, int fd, JobManagement* job_management, ZqError** error);

// The parallel environment's task manager: starts command on host as task task_id of step_id
// (76: [task id, command]), or, with a negative task_id, as one process for all ready tasks
// of the step there (130: the starter answers [int 0] first, then the manager sends
// [command]). The starter's [int reply] follows: 0 when the task started, -1 no such task,
// -2 none ready or the task runs already, -8 the step has ended, -13 it is preempted. The
// connection's descriptor (the task's standard input, output and error) or a negative code.
int zq_spawn_parallel_task(const char* host, const char* step_id, int task_id, const char* command);

// The message of a failed spawn: kept in the library's log of the calling process and, for a
// process of a step (ZORQ_STEP_ID, ZORQ_COMM_DIR), sent to the step's starter on this
// machine (MPICH_ERROR on its child socket), which answers 0 and has the step removed with
// the message as the reason.
enum { MPICH_ERROR = 189 };
void zq_spawn_mpich_error(const char* message);
