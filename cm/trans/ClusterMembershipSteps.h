#pragma once
// The scale-across steps' side of a cluster's marking up or down: the arrival states of the
// steps the main cluster distributed (ScaleAcrossStepData::arrival_states), seen through the
// membership's step pass.
#include "cm/trans/ClusterMembership.h"

// The negotiator's steps, for ClusterMembership::steps; one for the process.
ClusterMembershipSteps* scaleAcrossMembershipSteps();
