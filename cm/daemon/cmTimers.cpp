/*
 * Runs the work of four interval timers when they fall due. The counter action sums the
 * transaction counters of the registered machines on its own and writes the totals to the log. The
 * other three reach the negotiator through cm::thecm, do nothing while that pointer is null, and
 * leave the real work to the daemon's objects.
 */
#include "cm/daemon/cmTimers.h"

#include "cm/daemon/cm.h"
#include "cm/grallix/cmGxPartitionManager.h"

#include "lib/trans/Machine.h"
#include "lib/trans/TransActionCounter.h"
#include "zqapi/log/Debug.h"

void ShowThreadCount::IntervalAction() {
  static const char* const fn = "virtual void ShowThreadCount::IntervalAction()";
  dprintfx(D_ENTRY, "ShowThreadCount::IntervalAction: Entered\n");
  TransActionCounter sum;
  lock_read(Machine::MachineSync, fn, "MachineSync");
  // The registry's walk takes MachineSync for reading itself; nested shared holds never wait.
  for (Machine* m : Machine::machines()) sum.accumData(m->transactionCounter());
  lock_release(Machine::MachineSync, fn, "MachineSync");
  using C = TransActionCounter;
  // Connections are sent, received and refused transactions together: 10 sent, 4 received and 1
  // refused give a total of 15, of which 1 failed. GIVEN_UP and FAILED are logged below but are no
  // part of this sum.
  dprintfx(D_COUNTERS, "Total Connections = %d.\n",
           static_cast<int>(sum.getData(C::SENT) + sum.getData(C::RECEIVED) +
                            sum.getData(C::REFUSED)));
  dprintfx(D_COUNTERS, "Failed Connections = %d.\n", static_cast<int>(sum.getData(C::REFUSED)));
  dprintfx(D_COUNTERS, "Total Out Transactions = %d.\n", static_cast<int>(sum.getData(C::SENT)));
  dprintfx(D_COUNTERS, "Failed Out Transactions = %d.\n",
           static_cast<int>(sum.getData(C::GIVEN_UP)));
  dprintfx(D_COUNTERS, "Total In Transactions = %d.\n",
           static_cast<int>(sum.getData(C::RECEIVED)));
  dprintfx(D_COUNTERS, "Failed In Transactions = %d.\n", static_cast<int>(sum.getData(C::FAILED)));
  dprintfx(D_ENTRY, "ShowThreadCount::IntervalAction: Exiting\n");
}

// The machine monitoring pass; the allowed silence is the timer's interval.
void MonitorMachines::IntervalAction() {
  dprintfx(D_ENTRY, "MonitorMachines::IntervalAction: Entered\n");
  // The interval is divided by 1000 for the monitor, so a timer set to 300000 allows a silence of
  // 300.
  if (cm::thecm) cm::thecm->machine_monitor.monitor_machines(interval() / 1000);
  dprintfx(D_ENTRY, "MonitorMachines::IntervalAction: Exiting\n");
}

// Free partitions of ours that nothing knows any more are removed from the control system.
void CleanGxPartitions::IntervalAction() {
  dprintfx(D_ENTRY, "CleanGxPartitions::IntervalAction: Entered\n");
  cm* d = cm::thecm;
  // The tests run from left to right: the partition manager is asked for only once Grallix is
  // known to be active, and it may still be null then.
  if (d && d->gxEnabledAndActive() && d->gxPartitionManager()) d->gxPartitionManager()->garbageCollector();
  dprintfx(D_ENTRY, "CleanGxPartitions::IntervalAction: Exiting\n");
}

void MonitorLocalCMs::IntervalAction() {
  dprintfx(D_ENTRY, "MonitorLocalCMs::IntervalAction: Entered\n");
  if (cm::thecm) cm::thecm->pollingLocalCM();
  dprintfx(D_ENTRY, "MonitorLocalCMs::IntervalAction: Exiting\n");
}
