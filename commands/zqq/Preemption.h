#pragma once
// zqq's preemption listing (-p): for each step the preemption records the central manager
// keeps, one row of five columns (event, time, preemptor, preemptor end, state) per record.
#include "commands/zqq/QueryRecords.h"

// part 1 the heading line, 2 the separator line, 4 the step's rows and an empty line.
void DisplayStepPmpt(int part, ZQQ_STEP* step, int report_mode);
