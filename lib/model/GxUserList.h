#pragma once
// The Grallix user list of a step's request, as the modify command gives it.
#include "lib/util/String.h"

class StepVars;

// The list becomes the names of text, separated by blanks or tabs.
void set_gx_user_list(StepVars& vars, const string& text);
