#include "cm/model/SysPrio.h"

#include "cm/daemon/cm.h"
#include "cm/model/cmStep.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/expr/Expr.h"
#include "zqapi/log/Debug.h"
#include "zqapi/object/ContextExprContext.h"

namespace {
std::mutex m;
EXPR* expr = nullptr;
string expr_text;  // the text expr was read from
bool have_expr = false;
string override_text;
bool overridden = false;

// The expression in force: the daemon's cluster record's, else the configuration's keyword
// ("0" when unset, as the daemon installs it).
string configuredText() {
  if (overridden) return override_text;
  if (cm::thecm) return cm::thecm->cluster().sysprio;
  return ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("SYSPRIO", "0") : string("0");
}
}  // namespace

void SysPrio::setText(const char* text) {
  std::lock_guard<std::mutex> lk(m);
  overridden = text != nullptr;
  override_text = text ? text : "";
}

// Read again only when the text changed (a reconfiguration, a modify order).
const EXPR* SysPrio::current() {
  const string text = configuredText();
  if (have_expr && text == expr_text) return expr;
  free_expr(expr);
  string why;
  expr = scan(text.length() ? text.data() : "0", &why);
  if (expr == nullptr)
    dprintfx(D_ALWAYS, "The \"SYSPRIO\" expression \"%s\" cannot be read: %s\n", text.data(),
             why.data());
  expr_text = text;
  have_expr = true;
  return expr;
}

int SysPrio::evaluate(cmStep* step, int& out) {
  std::lock_guard<std::mutex> lk(m);
  const EXPR* e = current();
  if (e == nullptr) return -EXPR_ERR_SYNTAX;
  ContextExprContext vars(step);
  return evaluate_int(e, &out, &vars);
}
