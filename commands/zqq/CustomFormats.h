#pragma once
// zqq's custom formats: -f prints the columns the user names by category ("%jn %st ..."),
// under a heading and a separator line; -r prints the same values raw, one line per step with
// the fields separated by "!". A value that holds a "!", a line end or another control
// character shows it as "\xHH", so that every step stays one line of as many fields as
// categories were named.
#include "commands/zqq/QueryRecords.h"

// The most category codes a list holds.
enum { MAX_USER_FORMATS = 32 };

// The code of a category name (without its "%"): 0; -2 when it is among the first count
// codes already; -1 and code -1 for a name that is no category.
int CheckUserFormat(const char* name, const int* codes, int count, int* code);
// Walks the "%" words under the cursor into codes (at most MAX_USER_FORMATS), leaving the
// cursor on the first other word. 0 when every word was a category named once, -1 otherwise
// (with a message for each bad one); count the codes stored.
int GetUserFormatList(char*** words, int* codes, int* count);
// mode 1 the heading line, 2 the separator line, 4 the step's row, 8 measures the step's
// values for -W.
void Display_F_Format(int mode, ZQQ_STEP* step, const int* codes, int count);
// The step's raw line.
void Display_R_Format(ZQQ_STEP* step, const int* codes, int count);
