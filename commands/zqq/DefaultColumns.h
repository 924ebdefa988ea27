#pragma once
// The columns of every zqq report, reset to their defaults at the start of each query cycle
// (the reports widen them as they go).
#include "commands/cmdutil/cmdutil.h"

enum { DISP_RECS = 60 };
extern DISPLAY_RECORD dispRecs[DISP_RECS];

// Sets every row but 35 (which no category uses) to its default.
void init_default_disp_recs();
