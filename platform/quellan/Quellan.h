#pragma once
// Our stand-in of the cluster suite's monitoring (libql_kl) and cluster utility (libql_cu)
// libraries, as far as the adapter stanza tool calls them: the peer domain's identity, a
// monitoring session, queries of a resource class with a selection and the attributes
// wanted, and the pending error of a failed call with its text. The records are ours.
//
// The data come from a fixture file that QUELLAN_FIXTURE names, one statement a line
// ('#' starts a comment):
//   cluster <rc> <id> <name>            what cu_get_cluster_info answers (rc 0: success)
//   session <start rc> <end rc>         what kl_start_session and kl_end_session answer
//   error <text>                        the text of the pending error after a failed call
//   node <name>                         a peer node (an item of Velkor.PeerNode)
//   nodes call <rc> | nodes item <code> <text>   the node query fails, or its first item
//                                       carries an error
//   iface <node> <Attr>=<value> ...     an interface of the node (Velkor.NetworkInterface);
//                                       a value may be quoted ("a b"), \n and \" inside
//   iface <node> call <rc> | iface <node> item <code> <text>
//   iface <node> old                    the node's suite knows only the seven older
//                                       attributes: a query that names NetworkID64,
//                                       DevicePathName or PortID gets a first item 196645
// DeviceSubType, LogicalID, NetworkID and PortID are 32-bit values, NetworkID64 a 64-bit one,
// everything else text. A selection is "NodeNameList == \"<node>\"" (or empty for all).
#include <cstdint>

extern "C" {

struct ql_cluster_info {
  char id[64];    // the cluster's identifier, at the record's start
  char name[64];  // its name, 64 bytes in; "IW" on an independent workstation
  char reserved[128];
};

enum ql_value_type { QL_TEXT = 0, QL_INT32 = 1, QL_UINT64 = 2 };

struct ql_value {
  int type;
  const char* text;
  int32_t i32;
  uint64_t u64;
};

struct ql_attribute {
  const char* name;
  ql_value value;
};

struct ql_response_item {
  int error;               // 0 good
  const char* error_text;  // with an error
  unsigned attribute_count;
  ql_attribute* attributes;
};

typedef struct ql_session_s* ql_session;
typedef struct ql_error_s* ql_error;

int kl_start_session_2(void* reserved, int flags, int scope, ql_session* session);
int kl_query_p_select_bp_1(ql_session session, ql_response_item** response, unsigned* count,
                           const char* resource_class, const char* selection, const char** attributes,
                           unsigned attribute_count);
int kl_free_response_1(ql_response_item* response);
int kl_end_session_1(ql_session session);

int cu_get_cluster_info_1(ql_cluster_info* info);
int cu_get_error_1(ql_error* error);
int cu_rel_error_1(ql_error error);
int cu_get_errmsg_1(ql_error error, char** text);
int cu_rel_errmsg_1(char* text);
}
