#pragma once
// Joining a list of texts into one text.
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

// The texts of list joined by sep, as a new text (delete[]; null for a null list). With a
// limit above 0 the joining stops before the first text that would make the result longer
// than limit characters; 0 joins everything.
char* VectorStringToChar4(const SimpleVector<string>* list, const char* sep, int limit);
