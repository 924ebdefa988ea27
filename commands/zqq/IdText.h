#pragma once
// The step identifier and date texts of zqq's column reports.
#include <cstdint>

struct ZQQ_STEP;

// host.job.step of the step, shortened with "-" marks to fit total characters (the host part
// to hostw and the number part to numw when both are too long), unless -W was given. The
// text lives in a buffer the next call overwrites.
char* CreateIdString(const ZQQ_STEP* step, int total, int hostw, int numw);
// The date in local time: form 1 "MM/DD/YYYY hh:mm", any other "MM/DD hh:mm". A buffer the
// next call overwrites.
char* CreateTimeString(const int64_t* date, int form);
