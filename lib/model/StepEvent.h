#pragma once
// The step event that the job queue daemon sends an interactive job's API process (29) at
// each state change of one of the job's steps: after the transaction header one record of the
// job id (XDR string), the step id (XDR string) and the step record in the object encoding,
// routed with the stream's route flag (the sender puts 2 and 8 in its top two fields). The
// API process answers one XDR int in a record of its own; the daemon does not examine it.
#include "lib/util/String.h"

class Step;
class ZqStream;

namespace step_event {

// The route flag qualifiers of a state notice.
constexpr int kQualifier1 = 2;
constexpr int kQualifier2 = 8;

// Writes the notice's record (and ends it); 1 on success. which tells the field that could not
// be written: 1 job id, 2 step id, 3 step, 4 the end of the record.
int send(ZqStream& s, const string& jobId, const string& stepId, Step& step, int* which = nullptr);
// Reads a notice's record: the ids, and the step made through the context factory (one
// reference, label "step_event", for the caller). 1 on success; on failure nothing is left.
int receive(ZqStream& s, string& jobId, string& stepId, Step*& step);
// The API process's answer: an int in a record of its own. 1 when sent.
int answer(ZqStream& s, int value);

}  // namespace step_event
