#pragma once
// The negotiator's own settings: its keyword table (name, default, range, meaning), and the
// values one reading of the configuration gives, with the replacements for intervals that
// would be shorter than the minimum cycle delay.
#include "cm/machine/MachineSummary.h"
#include "zqapi/config/Keyword.h"

class ZqSettings;

struct cmSettings {
  int min_cycle_delay = 0;     // seconds between the end of a cycle and the next one
  int max_cycle_delay = 0;     // the negotiator interval; below 1: cycles only on demand
  int max_top_dogs = 0;
  int cycle_time_limit = 0;   // seconds a backfill cycle may take; 0: no limit
  int sysprio_threshold = -2147483647 - 1;  // steps whose queue system priority is below wait
  int rescan_interval = 0;     // seconds
  int parallel_hold_interval = 0;
  int remove_completed_interval = 0;
  int reject_defer_interval = 0;
  double loadavg_increment = 0;
  int machine_update_interval = 0;
  int recalculate_sysprio_interval = 0;
  int local_cm_polling_interval = 0;
  int workload_manager = 0;
  int fair_share_total_shares = 0;
  int fair_share_interval = 0;  // hours
  int debug_dumps = 0;  // print_btree_info or print_btree_info_cm
  // Resource enforcement: the configuration's own switch (off: no machine's consumables are
  // trimmed and machines group whatever their own settings) with the cluster's values of the
  // other four, which are also every machine's defaults for its stanza's keys.
  MachineEnforcement enforcement;
  int consumable_memory_follows_total = 0;  // ConsumableMemory bounded by the total real memory
  int reservation_setup_time = 60;    // seconds of set-up before a reservation starts
  int reservation_remove_delay = 0;   // seconds an ended reservation is kept
  int max_reservations = -1;          // reservations the cluster may hold; below 0 no limit
  int reservation_min_advance = 0;    // minutes ahead a reservation must be made
  int reservation_priority_high = 0;  // RESERVATION_PRIORITY is HIGH

  // The values of settings (keywords of negotiatorKeywords(), each with its default when
  // unset or refused). A rescan interval below the minimum cycle delay becomes three times
  // that delay and a parallel hold interval five times, each with its message (D_ALWAYS).
  static cmSettings read(const ZqSettings& settings);
};

// The negotiator's keyword table (registered once by the daemon object).
const ZqKeywordTable& negotiatorKeywords();
