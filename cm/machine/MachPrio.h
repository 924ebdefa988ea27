#pragma once
// The cluster's MACHPRIO expression, read once per text, and its value for one machine. The
// machine's load average is given by the caller (the reported one raised by the steps started
// since, cmMachine::adjusted_loadavg) through a context of its own in front of the machine's,
// so the shared record is never changed to evaluate it.
class cmMachine;

class MachPrio {
 public:
  // What a machine whose MACHPRIO cannot be evaluated gets: it orders last but one (only a
  // priority that is not a number orders after it).
  static constexpr float UNEVALUABLE = -1000000000.0f;
  // The text used when the configuration sets none.
  static const char* const DEFAULT_TEXT;

  // MACHPRIO of m with LoadAvg = load: 0 with *out set, else the negative of an EXPR_ERR_*
  // code and *out untouched. The caller holds m's lock.
  static int evaluate(cmMachine& m, double load, float* out);
  // Replaces the configured text (null: the configured one again).
  static void setText(const char* text);
};
