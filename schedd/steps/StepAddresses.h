#pragma once
// The virtual addresses of a parallel step checkpointed through the Drovane product, on the
// step record: taken from each network's server at the step's start (and recorded in the
// user's checkpoint directory), reserved again from that record at a restart from the
// checkpoint, and given back when the step leaves its machines. What the starter receives
// is in docs/starter.md ("Virtual addresses").
#include <string>

#include "schedd/steps/VipFile.h"

class Step;
class ScheddStep;

namespace stepvip {

// Whether the step takes virtual addresses: parallel, under the product, checkpointable.
bool needed(const Step& s);

// The step's checkpoint directory: ckptFile when it is absolute, else ckptDir/ckptFile.
std::string checkpointDirectory(const Step& s);

// The step's shape as a layout (nodes in order, each machine of a node with the task
// instances of its tasks but the master task, each instance with its adapter usage's
// network), with the addresses the record holds. 0, or -1 with why: a step without nodes,
// machines or machine usages, or an adapter whose network cannot be worked out.
int layoutOf(Step& s, vipfile::Layout& layout, std::string& why);

// The layout's addresses into the record: the master address and netmask, each machine
// usage's virtual address and each adapter usage's.
void applyTo(Step& s, const vipfile::Layout& layout);

// The servers as the configuration names them.
vipfile::FindServer configuredServers();

// At a start of a step that needs them, with the step write-locked (given up around the
// servers and the user's part, taken again): a new start obtains the addresses and puts the
// file into the user's checkpoint directory, a restart from the checkpoint reads the file
// back and reserves its addresses again. 0 (also when the step needs none), or -1 with the
// step's message added and nothing left reserved.
int atStart(ScheddStep* r, const vipfile::FindServer& find);

// The step left its machines (state newState): its addresses are given back, on a thread of
// its own so that no step lock is held over the servers; a start of the same step waits for
// that first.
void stepLeaves(ScheddStep* r, int oldState, int newState, const vipfile::FindServer& find);

// Gives the step's addresses back as stepLeaves does, whatever its state (a start that fails
// after they were obtained).
void giveBack(ScheddStep* r, const vipfile::FindServer& find);

// Waits until no release of the step is under way (bounded); false when one still is.
bool waitForReleases(const std::string& stepId, int64_t ms);

}  // namespace stepvip
