#pragma once
// The Grallix control system's bridge library, as the negotiator reaches it: 29 operations
// that GxManager::initializeGx looks up in the library and keeps in the variables below.
// Every operation answers 0 on success and another value on failure.
//
// Handles are opaque. rm_get_data copies one field of a handle out by its number: an int
// (int*), three ints (int[3]), a one-byte flag (unsigned char*), a text (char**: a fresh
// copy the caller frees with free), a sub-handle (rm_element_t**: it belongs to its parent
// and is never freed alone) or a port connection (rm_connection_t*, whose text the caller
// frees). A list is a count field, a first-element field and a next-element field.
// rm_set_data copies the value into the handle: an int, three ints or a flag through a
// pointer to it, a text as the text itself, a sub-handle as the handle (copied whole, so the
// caller still frees its own). The encodings of the values are in docs/grallix.md.
#include <cstdio>

extern "C" {

typedef struct rm_element rm_element_t;
typedef rm_element_t rm_GX_t;

// A switch's port connection (switch field 6006 / 6007).
typedef struct rm_connection {
  int toPort;
  int fromPort;
  char* partitionId;  // the caller's, freed with free
  int partitionState;
} rm_connection_t;

typedef int (*rm_get_GX_fn)(rm_GX_t** machine);
typedef int (*rm_free_GX_fn)(rm_GX_t* machine);
typedef int (*rm_get_data_fn)(rm_element_t* handle, int spec, void* out);
typedef int (*rm_set_data_fn)(rm_element_t* handle, int spec, const void* value);
typedef int (*rm_get_list_fn)(int stateMask, rm_element_t** list);
typedef int (*rm_get_by_id_fn)(const char* id, rm_element_t** out);
typedef int (*rm_new_fn)(rm_element_t** out);
typedef int (*rm_free_fn)(rm_element_t* handle);
typedef int (*rm_add_partition_fn)(rm_element_t* partition);
typedef int (*rm_modify_partition_fn)(const char* id, int field, const void* value);
typedef int (*rm_id_fn)(const char* id);
typedef int (*rm_part_user_fn)(const char* id, const char* user);
typedef int (*setSayMessageParams_fn)(FILE* stream, int verbosity);

}  // extern "C"

// The operation table, filled by GxManager::initializeGx; null until a library is loaded.
extern rm_get_GX_fn rm_get_GX_p;
extern rm_free_GX_fn rm_free_GX_p;
extern rm_get_data_fn rm_get_data_p;
extern rm_set_data_fn rm_set_data_p;
extern rm_get_list_fn rm_get_partitions_p;
extern rm_free_fn rm_free_partition_list_p;
extern rm_get_by_id_fn rm_get_partition_p;
extern rm_free_fn rm_free_partition_p;
extern rm_new_fn rm_new_partition_p;
extern rm_add_partition_fn rm_add_partition_p;
extern rm_modify_partition_fn rm_modify_partition_p;
extern rm_id_fn rm_remove_partition_p;
extern rm_id_fn pm_create_partition_p;
extern rm_id_fn pm_destroy_partition_p;
extern rm_part_user_fn rm_add_part_user_p;
extern rm_part_user_fn rm_remove_part_user_p;
extern rm_get_list_fn rm_get_jobs_p;
extern rm_free_fn rm_free_job_list_p;
extern rm_get_by_id_fn rm_get_nodecards_p;
extern rm_free_fn rm_free_nodecard_list_p;
extern rm_new_fn rm_new_BP_p;
extern rm_new_fn rm_new_switch_p;
extern rm_new_fn rm_new_nodecard_p;
extern rm_new_fn rm_new_ionode_p;
extern rm_free_fn rm_free_BP_p;
extern rm_free_fn rm_free_switch_p;
extern rm_free_fn rm_free_nodecard_p;
extern rm_free_fn rm_free_ionode_p;
extern setSayMessageParams_fn setSayMessageParams_p;

// The field numbers the machine load reads (machine 1000s, BP 2000s, node card list 3000s,
// node card 4000s, I/O node 5000s, switch 6000s, wire 7000s, port 8000s).
enum GxBridgeSpec : int {
  RM_BPSize = 1000, RM_Msize = 1001, RM_BPNum = 1002, RM_FirstBP = 1003, RM_NextBP = 1004,
  RM_SwitchNum = 1005, RM_FirstSwitch = 1006, RM_NextSwitch = 1007,
  RM_WireNum = 1008, RM_FirstWire = 1009, RM_NextWire = 1010,
  RM_BPID = 2000, RM_BPState = 2001, RM_BPLoc = 2003, RM_BPPartID = 2004,
  RM_BPPartState = 2005, RM_BPSDB = 2007, RM_BPSD = 2008, RM_BPCnodeMemory = 2009,
  RM_BPComputeNodeCount = 2010,
  RM_NodeCardListSize = 3000, RM_NodeCardListFirst = 3001, RM_NodeCardListNext = 3002,
  RM_NodeCardID = 4000, RM_NodeCardQuarter = 4001, RM_NodeCardState = 4002,
  RM_NodeCardIONodes = 4004, RM_NodeCardPartID = 4005, RM_NodeCardPartState = 4006,
  RM_NodeCardSDB = 4008, RM_NodeCardIONodeNum = 4009, RM_NodeCardFirstIONode = 4010,
  RM_NodeCardNextIONode = 4011,
  RM_IONodeID = 5000, RM_IONodeIP = 5002, RM_IONodePartID = 5004, RM_IONodePartState = 5005,
  RM_SwitchID = 6000, RM_SwitchBPID = 6001, RM_SwitchState = 6002, RM_SwitchDim = 6004,
  RM_SwitchConnNum = 6005, RM_SwitchFirstConnection = 6006, RM_SwitchNextConnection = 6007,
  RM_WireID = 7000, RM_WireState = 7001, RM_WireFromPort = 7002, RM_WireToPort = 7003,
  RM_WirePartID = 7004, RM_WirePartState = 7005,
  RM_PortComponentID = 8000, RM_PortID = 8001,
};
