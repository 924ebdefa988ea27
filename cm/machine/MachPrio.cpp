/*
 * Keeps one parsed MACHPRIO expression for the process and evaluates it against a machine's
 * record. Each evaluation first compares the text now in force with the text last parsed, and
 * parses again when they differ. The override, the cached text and the expression are shared state
 * under one mutex, which is held through the evaluation so that the expression cannot be freed
 * while in use.
 */
#include "cm/machine/MachPrio.h"

#include <mutex>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/expr/Expr.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextExprContext.h"

const char* const MachPrio::DEFAULT_TEXT = "0 - (LoadAvg)";

namespace {
std::mutex m;
EXPR* expr = nullptr;
string expr_text;
bool have_expr = false;
string override_text;
bool overridden = false;

// The daemon's cluster record's text, else the configuration's.
string configuredText() {
  if (overridden) return override_text;
  if (cm::thecm && cm::thecm->cluster().machprio.length()) return cm::thecm->cluster().machprio;
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("MACHPRIO", MachPrio::DEFAULT_TEXT)
                                : string(MachPrio::DEFAULT_TEXT);
}

// Read again only when the text changed.
const EXPR* current() {
  const string text = configuredText();
  if (have_expr && text == expr_text) return expr;
  free_expr(expr);
  string why;
  expr = scan(text.length() ? text.data() : MachPrio::DEFAULT_TEXT, &why);
  if (expr == nullptr)
    dprintfx(D_ALWAYS, "The \"MACHPRIO\" expression \"%s\" cannot be read: %s\n", text.data(),
             why.data());
  expr_text = text;
  // Set even when scan failed, so a text that cannot be read is reported once and then answered
  // with the null expression until the text changes.
  have_expr = true;
  return expr;
}
}  // namespace

void MachPrio::setText(const char* text) {
  std::lock_guard<std::mutex> lk(m);
  overridden = text != nullptr;
  override_text = text ? text : "";
}

int MachPrio::evaluate(cmMachine& machine, double load, float* out) {
  std::lock_guard<std::mutex> lk(m);
  const EXPR* e = current();
  if (e == nullptr) return -EXPR_ERR_SYNTAX;
  MapExprContext adjusted;
  adjusted.set("LoadAvg", ExprValue::Float(load));
  ContextExprContext record(&machine);
  return evaluate_float(e, out, &adjusted, &record);
}
