#pragma once
// The start collection's work on a Grallix step's partition: at the start the partition is
// defined, booted and given to the owner; when a starting step takes its place the reusable
// partitions it disturbs are given up; at the step's end the partition is freed or kept
// booted for a later step. Each takes the partition manager's lock itself (a step's lock
// comes before it).
#include <cstdint>
#include <vector>

class cmStep;
class cmGxPartitionManager;

// 0: the partition is ready and the step carries its fields; 1: refused, the step has its
// message, no partition and goes back to idle (the caller undoes its plan). A step without a
// planned partition is refused too.
int gxStartStepPartition(cmStep* step, cmGxPartitionManager* manager);

// Each registered partition on the step's interfering list that is READY and not yet being
// destroyed gets reuse weight 1 on its components and is destroyed.
void gxGiveUpInterferingPartitions(cmStep* step, cmGxPartitionManager* manager);

// The step ended: its interfering partitions go on the terminating-and-available list; its
// own is destroyed and listed too when reuse is off, when it was preempted or when it is not
// an HPC partition, else listed only when it can not be reused.
void gxStepEnded(cmStep* step, cmGxPartitionManager* manager, bool reuse, bool preempted);

// The resource tracker's verbs for a Grallix step: the machine model's counts of the step's
// partition, under "gx_machine.lock" (nothing without a partition or a Grallix machine).
enum class GxTrack { Initialize, Increase, Decrease, DecreaseVirtual, IncreaseVirtual, DecreaseReal, IncreaseReal };
void gxTrackStep(cmStep* step, GxTrack verb);
// A new virtual space takes the Grallix counts of the space before it.
void gxTrackNewSpace(int space);

// The reusable partitions that the new top dog's start would take down are marked, so that the
// cycle's end takes them out of the first space only.
void gxMarkTopDogInterference(cmStep* topDog);
// At the cycle's end the reusable partitions leave the virtual counts (the next set-up gives
// exactly those back).
void gxTakeReusablePartitions();

// The partition of a reservation: for the step (its gx_ request) or for a number of c-nodes,
// over the window from begin to end, searched with the scheduler's partition search for a
// reservation. With an existing reservation the search is bound to it; asked for 0 c-nodes, its
// own partition is placed again. The partition comes with one reference for the caller; null
// when none fits. The caller holds "Update Queues" (the cycle's search runs under it too); the
// reasons of the search stay its own, and so does the copy of an existing reservation's
// partition placed again (never in the shared partition manager). Objects null: the
// negotiator's.
class cmReservation;
class Hard;
struct GxSearchScope;
class cmGxPartition;
cmGxPartition* selectGrallixResourcesForReservation(cmStep* step, int64_t begin, int64_t end, cmReservation* existing,
                                                    int whoCanReserve, Hard* hard, const GxSearchScope* scope = nullptr);
cmGxPartition* selectGrallixResourcesForReservation(int cnodes, int64_t begin, int64_t end, cmReservation* existing,
                                                    int whoCanReserve, Hard* hard, const GxSearchScope* scope = nullptr);

// A reservation's partition into the real counts (take) or out of them, under
// "gx_machine.lock"; nothing for a reservation without one.
void gxReservedPartitionCounts(cmReservation* r, bool take);
// A reserved partition into the real counts or the window's virtual counts (take) or out of
// them, under "gx_machine.lock"; nothing without a Grallix machine (or an empty window).
void gxReservedPartitionUnits(cmGxPartition* p, bool take, bool real);
// Before the steps of r are placed: the include marks are those of r's partition only.
void gxIncludeReservation(cmReservation* r);
