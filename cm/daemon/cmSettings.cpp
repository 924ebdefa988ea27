/*
 * Defines the negotiator's configuration keywords and turns their configured values into one
 * cmSettings. A constant table holds a row for each keyword, with its kind, default, bounds and
 * help text, and negotiatorKeywords() hands that table to other code. cmSettings::read() passes
 * the same rows to ZqSettings, so the default and bounds of a value are written in one place. The
 * enum and the table are tied by position alone. Rules that involve two keywords, or the meaning
 * of a text value, are applied in read() and not in the table.
 */
#include "cm/daemon/cmSettings.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "zqapi/config/Settings.h"
#include "zqapi/log/Debug.h"

namespace {

// A finite decimal number of at most 1e6 in size.
const char* check_double(const char* value) {
  // strtod sets errno only on failure and never clears it, so an old error left there would make a
  // good number look bad.
  errno = 0;
  char* end = nullptr;
  double d = strtod(value, &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  // The whole text must be used up, apart from blanks at its end: "0.5 " passes, while "0.5x"
  // stops at the x and is refused. errno catches numbers out of a double's range, and isfinite()
  // catches "inf" and "nan", which strtod accepts as valid input.
  if (end == value || (end && *end != '\0') || errno != 0 || !std::isfinite(d) ||
      std::fabs(d) > 1e6)
    return "must be a decimal number between -1000000 and 1000000";
  // Null means the value is accepted; otherwise the result is the text of the complaint, a literal
  // that must not be freed.
  return nullptr;
}

// Each constant is the index of its row in kKeywords, so both lists must keep the same order.
// K_LOADAVG is 7 and must find NEGOTIATOR_LOADAVG_INCREMENT in the eighth row. A row inserted in
// one list only shifts all later ones, and the code still compiles while settings read their
// neighbours' values.
enum {
  K_CYCLE_DELAY,
  K_INTERVAL,
  K_TOP_DOGS,
  K_RESCAN,
  K_PARALLEL_HOLD,
  K_REMOVE_COMPLETED,
  K_REJECT_DEFER,
  K_LOADAVG,
  K_MACHINE_UPDATE,
  K_RECALC_SYSPRIO,
  K_LOCAL_CM_POLLING,
  K_WORKLOAD_MANAGER,
  K_FS_SHARES,
  K_FS_INTERVAL,
  K_BTREE_INFO,
  K_BTREE_INFO_CM,
  K_ENFORCE_RESOURCES,
  K_ENFORCE_CPU,
  K_ENFORCE_MEMORY,
  K_ENFORCE_VMEMORY,
  K_ENFORCE_LARGE_PAGE,
  K_MEMORY_FOLLOWS_TOTAL,
  K_CYCLE_TIME_LIMIT,
  K_SYSPRIO_THRESHOLD,
  K_RES_SETUP_TIME,
  K_RES_REMOVE_DELAY,
  K_MAX_RESERVATIONS,
  K_RES_MIN_ADVANCE,
  K_RES_PRIORITY,
};

// Upper bounds below INT_MAX leave room for later multiplication in an int: INT_MAX / 1000 allows
// a factor of 1000, and 35791394 minutes are 2147483640 seconds, just under INT_MAX. Text and Bool
// rows have no numeric range and carry 0, 0.
const ZqKeyword kKeywords[] = {
    {"NEGOTIATOR_CYCLE_DELAY", ZqKeywordKind::Int, "1", 0, INT_MAX, nullptr,
     "minimum seconds from the end of a dispatching cycle to the start of the next"},
    {"NEGOTIATOR_INTERVAL", ZqKeywordKind::Int, "60", 0, INT_MAX, nullptr,
     "seconds from the start of one dispatching cycle to the next; 0: cycles only on demand"},
    {"MAX_TOP_DOGS", ZqKeywordKind::Int, "1", 0, INT_MAX, nullptr,
     "steps the backfill scheduler reserves a future start for"},
    {"NEGOTIATOR_RESCAN_QUEUE", ZqKeywordKind::Int, "90", 0, INT_MAX, nullptr,
     "seconds before a deferred step is considered again"},
    {"NEGOTIATOR_PARALLEL_HOLD", ZqKeywordKind::Int, "300", 0, INT_MAX, nullptr,
     "seconds a parallel step keeps machines while it waits for the rest"},
    {"NEGOTIATOR_REMOVE_COMPLETED", ZqKeywordKind::Int, "0", 0, INT_MAX, nullptr,
     "seconds a completed job is kept"},
    {"NEGOTIATOR_REJECT_DEFER", ZqKeywordKind::Int, "120", 0, INT_MAX, nullptr,
     "seconds a machine that rejected a step is not offered it again"},
    {"NEGOTIATOR_LOADAVG_INCREMENT", ZqKeywordKind::Text, "0.5", 0, 0, check_double,
     "load average added to a machine for each step started there"},
    {"MACHINE_UPDATE_INTERVAL", ZqKeywordKind::Int, "300", 0, INT_MAX / 1000, nullptr,
     "seconds between the checks for machines that stopped reporting; 0: no checks"},
    {"NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", ZqKeywordKind::Int, "0", 0, INT_MAX / 1000,
     nullptr, "seconds between recalculations of the steps' system priorities; 0: never"},
    {"LOCAL_CM_POLLING_INTERVAL", ZqKeywordKind::Int, "300", 0, INT_MAX / 1000, nullptr,
     "seconds between polls of the local clusters' negotiators (main cluster only); 0: none"},
    {"WORKLOAD_MANAGER", ZqKeywordKind::Bool, "false", 0, 0, nullptr,
     "the workload manager limits every machine to 64 running steps"},
    {"FAIR_SHARE_TOTAL_SHARES", ZqKeywordKind::Int, "0", 0, INT_MAX, nullptr,
     "shares of the cluster; 0: fair share off"},
    {"FAIR_SHARE_INTERVAL", ZqKeywordKind::Int, "168", 1, INT_MAX / 1200, nullptr,
     "hours over which used shares decay"},
    {"PRINT_BTREE_INFO", ZqKeywordKind::Text, nullptr, 0, 0, nullptr,
     "the value true (any case) writes the debugging dumps /tmp/CM.ZqStep and "
     "/tmp/CM.ZqReservation"},
    {"PRINT_BTREE_INFO_CM", ZqKeywordKind::Text, nullptr, 0, 0, nullptr,
     "the same, for the negotiator only"},
    {"ENFORCE_RESOURCES", ZqKeywordKind::Bool, "false", 0, 0, nullptr,
     "the consumable resources of machines that enforce them are trimmed to what their "
     "execute-node daemons report; default of the machine stanzas' enforce_resources"},
    {"ENFORCE_CPU", ZqKeywordKind::Bool, "false", 0, 0, nullptr,
     "default of the machine stanzas' enforce_cpu: ConsumableCpus at most the processors"},
    {"ENFORCE_MEMORY", ZqKeywordKind::Bool, "false", 0, 0, nullptr,
     "default of the machine stanzas' enforce_memory: ConsumableMemory at most the memory"},
    {"ENFORCE_VIRTUAL_MEMORY", ZqKeywordKind::Bool, "false", 0, 0, nullptr,
     "default of the machine stanzas' enforce_virtual_memory: ConsumableVirtualMemory at most "
     "the total real memory plus swap"},
    {"ENFORCE_LARGE_PAGE_MEMORY", ZqKeywordKind::Bool, "false", 0, 0, nullptr,
     "default of the machine stanzas' enforce_large_page_memory: ConsumableLargePageMemory at "
     "most the large pages"},
    {"CONSUMABLE_MEMORY_FOLLOWS_TOTAL", ZqKeywordKind::Bool, "false", 0, 0, nullptr,
     "an enforced ConsumableMemory is bounded by the total real memory instead of the real "
     "memory"},
    {"NEGOTIATOR_CYCLE_TIME_LIMIT", ZqKeywordKind::Int, "0", 0, INT_MAX, nullptr,
     "seconds a backfill dispatching cycle may take before it leaves the queues it has not "
     "examined yet; 0: no limit"},
    {"SYSPRIO_THRESHOLD_TO_IGNORE_STEP", ZqKeywordKind::Int, "-2147483648", INT_MIN, INT_MAX, nullptr,
     "the backfill scheduler does not consider a step whose queue system priority is below it"},
    {"RESERVATION_SETUP_TIME", ZqKeywordKind::Int, "60", 0, INT_MAX, nullptr,
     "seconds of set-up before a reservation starts"},
    {"RESERVATION_REMOVE_DELAY", ZqKeywordKind::Int, "0", 0, INT_MAX, nullptr,
     "seconds an ended reservation is kept before its job queue daemon is told to drop it"},
    {"MAX_RESERVATIONS", ZqKeywordKind::Int, "-1", INT_MIN, INT_MAX, nullptr,
     "reservations the cluster may hold; below 0: no limit"},
    {"RESERVATION_MIN_ADVANCE_TIME", ZqKeywordKind::Int, "0", 0, 35791394, nullptr,
     "minutes ahead a reservation must be made at least"},
    {"RESERVATION_PRIORITY", ZqKeywordKind::Text, "NONE", 0, 0, nullptr,
     "HIGH: an administrator may reserve machines whose late-ending steps are all preemptable"},
};

// The row count is computed from the array, so a new keyword needs no change here.
const ZqKeywordTable kTable("Zorq_negotiator", kKeywords, sizeof kKeywords / sizeof kKeywords[0]);

}  // namespace

// The reference is to the single table of static storage, which callers share and do not own.
const ZqKeywordTable& negotiatorKeywords() { return kTable; }

cmSettings cmSettings::read(const ZqSettings& s) {
  // min_cycle_delay must be filled first, because the rescan and parallel hold intervals below are
  // compared with it.
  cmSettings v;
  v.min_cycle_delay = s.get_int(kKeywords[K_CYCLE_DELAY]);
  // Kept as configured even when it is shorter than min_cycle_delay; 0 has its own meaning, cycles
  // only on demand.
  v.max_cycle_delay = s.get_int(kKeywords[K_INTERVAL]);
  v.max_top_dogs = s.get_int(kKeywords[K_TOP_DOGS]);
  v.cycle_time_limit = s.get_int(kKeywords[K_CYCLE_TIME_LIMIT]);
  v.sysprio_threshold = s.get_int(kKeywords[K_SYSPRIO_THRESHOLD]);

  const int rescan = s.get_int(kKeywords[K_RESCAN]);
  // A rescan interval shorter than the minimum cycle delay is replaced, an equal one is kept. With
  // a delay of 100 the keyword's default of 90 is too short, and the result is 300.
  if (rescan < v.min_cycle_delay) {
    dprintfx(D_ALWAYS,
             "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n",
             rescan);
    v.rescan_interval = 3 * v.min_cycle_delay;
  } else {
    v.rescan_interval = rescan;
  }
  const int hold = s.get_int(kKeywords[K_PARALLEL_HOLD]);
  // The same rule with a factor of 5: a delay of 400 turns the default hold of 300 into 2000. The
  // message also appears when a value was configured but is too small.
  if (hold < v.min_cycle_delay) {
    v.parallel_hold_interval = 5 * v.min_cycle_delay;
    dprintfx(D_ALWAYS,
             "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n",
             v.parallel_hold_interval);
  } else {
    v.parallel_hold_interval = hold;
  }
  v.remove_completed_interval = s.get_int(kKeywords[K_REMOVE_COMPLETED]);
  v.reject_defer_interval = s.get_int(kKeywords[K_REJECT_DEFER]);
  // The keyword is of kind Text because it is a fraction, so it is converted here. strtod stops by
  // itself at the trailing blanks that check_double lets through.
  v.loadavg_increment = strtod(s.get_text(kKeywords[K_LOADAVG]).data(), nullptr);
  v.machine_update_interval = s.get_int(kKeywords[K_MACHINE_UPDATE]);
  v.recalculate_sysprio_interval = s.get_int(kKeywords[K_RECALC_SYSPRIO]);
  v.local_cm_polling_interval = s.get_int(kKeywords[K_LOCAL_CM_POLLING]);
  v.workload_manager = s.get_bool(kKeywords[K_WORKLOAD_MANAGER]);
  v.fair_share_total_shares = s.get_int(kKeywords[K_FS_SHARES]);
  v.fair_share_interval = s.get_int(kKeywords[K_FS_INTERVAL]);
  // Compares the whole word without regard to case, on a local copy because strip() changes the
  // string. Any other word, such as "yes", counts as off and is not reported.
  auto on = [&](int k, const char* word = "true") {
    string text = s.get_text(kKeywords[k]);
    text.strip();
    return stricmp(text.data(), word) == 0;
  };
  // Either keyword is enough to turn the dumps on.
  v.debug_dumps = on(K_BTREE_INFO) || on(K_BTREE_INFO_CM);
  // The values are matched to the members by position. All five come from get_bool(), so a swapped
  // pair would compile and enforce the wrong resource.
  v.enforcement = {s.get_bool(kKeywords[K_ENFORCE_RESOURCES]),
                   s.get_bool(kKeywords[K_ENFORCE_CPU]),
                   s.get_bool(kKeywords[K_ENFORCE_MEMORY]),
                   s.get_bool(kKeywords[K_ENFORCE_VMEMORY]),
                   s.get_bool(kKeywords[K_ENFORCE_LARGE_PAGE])};
  v.consumable_memory_follows_total = s.get_bool(kKeywords[K_MEMORY_FOLLOWS_TOTAL]);
  v.reservation_setup_time = s.get_int(kKeywords[K_RES_SETUP_TIME]);
  v.reservation_remove_delay = s.get_int(kKeywords[K_RES_REMOVE_DELAY]);
  // A negative value is not normalised: -5 stays -5, so code that tests for "no limit" must check
  // for below 0, not for -1.
  v.max_reservations = s.get_int(kKeywords[K_MAX_RESERVATIONS]);
  // Still in minutes, unlike the two reservation times above, which are in seconds.
  v.reservation_min_advance = s.get_int(kKeywords[K_RES_MIN_ADVANCE]);
  // Only "high" in any case sets this; the default NONE and unknown words leave it false.
  v.reservation_priority_high = on(K_RES_PRIORITY, "high");
  return v;
}
