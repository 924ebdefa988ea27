#pragma once
// The process frame of a command tool: the daemon frame without listeners, threads of its
// own or signal handlers. It reads the configuration once, knows the central manager and
// carries the tool's outbound transactions through the library's machine queues.
#include "lib/frame/NetProcess.h"

class ApiProcess : public ZqNetProcess {
 public:
  // The tool's one frame, or null before create() (or the first query) made it.
  static ApiProcess* theApiProcess;

  // Makes the frame once and reads the configuration; later calls return the same frame.
  // reconfig nonzero also reads the configuration again when the frame exists.
  static ApiProcess* create(int reconfig);

  ~ApiProcess() override;

  // A command process never listens, runs threads of its own or takes signals over.
  void startThreads() override {}
  void listen() override {}
  void set_sigs() override {}
  const char* myDebugName() override { return "zqnetprocess_debug"; }
  int get_max_log_size() override { return 65536; }
  int get_max_logbuffer_size() override { return 0; }
  int get_trunc_on_open() override { return 0; }

  // A new configuration record of the command kind; the frame keeps it as theConfig while a
  // configuration stands.
  ZqConfig* allocateConfig() override;

  // 1 when the configuration was read.
  int configured() const { return configured_; }

 private:
  ApiProcess();
  void readConfig();
  int configured_ = 0;
};
