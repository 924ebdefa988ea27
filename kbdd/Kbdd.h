#pragma once
// The keyboard idle daemon Zorq_kbdd: watches the console display ":0" through the X
// screen-saver extension and, at the end of every polling period that saw keyboard or mouse
// input, sends one datagram (transaction 28) to the execute-node daemon's local datagram
// socket. It listens on nothing; one polling timer drives all its work.
#include "lib/frame/NetProcess.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/TransAction.h"

class KbddGeneric;

// The activity message: transaction 28 as a datagram, with no field of its own.
class XEventCommand : public OutboundTransAction {
 public:
  XEventCommand() : OutboundTransAction(28, SOCKET_DGRAM) {}
  ~XEventCommand() override {}
  void do_command() override;
};

// The polling timer: each tick checks the keyboard.
class KeyboardTimer : public IntervalTimer {
 public:
  ~KeyboardTimer() override { stop(); }
  void IntervalAction() override;
};

class Kbdd : public ZqNetProcess {
 public:
  static Kbdd* theKbdd;
  static constexpr int DEFAULT_POLLING_FREQUENCY = 5;  // seconds

  explicit Kbdd(int kind);
  ~Kbdd() override;

  const char* netprocessService() override { return nullptr; }
  int netprocessStreamPort() override { return -1; }
  int netprocessDgramPort() override { return -1; }
  const char* myName() override;
  const char* myDebugName() override { return "kbdd_debug"; }
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  int get_max_log_size() override;
  int get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  void init_params() override;
  void init_queues() override {}
  const char* myDCEName() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  void config() override;
  void set_sigs() override;

  void init_platform();
  void init_wakeup_timers();
  // Queues one activity datagram to the execute-node daemon.
  void update_startd();

  KbddGeneric* platform() const { return platform_; }
  int pollingInterval() const { return polling_interval_; }
  KeyboardTimer& keyboardTimer() { return timer_; }
  MachineQueue* startdQueue() const { return startd_queue_; }

 private:
  // Logs which signal ended the daemon and exits with status 0.
  void exitOnSignal(const char* name);

  MachineDgramQueue* startd_queue_ = nullptr;
  KbddGeneric* platform_ = nullptr;
  KeyboardTimer timer_;
  int polling_frequency_ = DEFAULT_POLLING_FREQUENCY;
  int polling_interval_ = DEFAULT_POLLING_FREQUENCY * 1000;
};
