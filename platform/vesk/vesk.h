#pragma once
// The checkpoint product's interface, as the programs that load its library (libvesk.so) call
// it. Every entry point returns null on success, or a failure record of two texts (a short
// result and its explanation) that stays valid until the next call.
#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  VESK_MODE_EXECUTE = 0,  // the servers start a job for the first time
  VESK_MODE_RESTART = 1,  // the servers restart a job from a checkpoint
  VESK_MODE_QUERY = 2,    // asks only; nothing is to be started
} vesk_mode_t;

// The product's configuration, each text member an environment value or null.
typedef struct _vesk_cfg_t {
  const char* log_file;
  const char* log_priority;
  const char* vesks_log;
  const char* yorl_log;
  const char* yorl_log_priority;
  int reserved;  // always 0
  const char* restore_stdin_fd;
} _vesk_cfg_t;

typedef struct _vesk_failure_t {
  const char* result;
  const char* explanation;
} _vesk_failure_t;

// Handed the per-node servers' argument vector; 0 when the caller took it on.
typedef int (*vesk_init_callback_t)(vesk_mode_t mode, int vesks_count, const char** nodes,
                                    const char* vip_mask, const char** vips, int vesks_argc,
                                    char** vesks_argv, void* init_data);

_vesk_failure_t* vesk_execute(const char* jobid, const char* physnet, int not_cooperative, int r0,
                              int count, const char** nodes, const char* vip_mask,
                              const char** vips, _vesk_cfg_t* cfg, vesk_init_callback_t callback,
                              void* init_data, void* r1, void* r2, void* r3, void* r4);
_vesk_failure_t* vesk_restart(const char* jobid, const char* physnet, int count, const char** nodes,
                              const char* path, _vesk_cfg_t* cfg, vesk_init_callback_t callback,
                              void* init_data, void* r1, void* r2, void* r3, void* r4, void* r5,
                              void* r6);
_vesk_failure_t* vesk_checkpoint(const char* jobid, const char* directory, const char* option,
                                 int r0, int r1);

typedef _vesk_failure_t* (*vesk_execute_t)(const char*, const char*, int, int, int, const char**,
                                           const char*, const char**, _vesk_cfg_t*,
                                           vesk_init_callback_t, void*, void*, void*, void*,
                                           void*);
typedef _vesk_failure_t* (*vesk_restart_t)(const char*, const char*, int, const char**,
                                           const char*, _vesk_cfg_t*, vesk_init_callback_t,
                                           void*, void*, void*, void*, void*, void*, void*);
typedef _vesk_failure_t* (*vesk_checkpoint_t)(const char*, const char*, const char*, int, int);

#ifdef __cplusplus
}
#endif
