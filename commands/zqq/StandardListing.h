#pragma once
// zqq's standard listing: the heading line (mode 1), the underline (2), a step's line (4) and
// the measure pass of -W (8), in the standard, -x (query_options 2) and Grallix (-b, 128)
// layouts. Lines of the standard and Grallix layouts are saved and printed sorted after the
// last step; those of -x are printed at once.
struct ZQQ_STEP;

void DisplayStepStandard(int mode, ZQQ_STEP* step, int query_options);
