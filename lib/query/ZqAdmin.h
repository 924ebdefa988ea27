#pragma once
// The administrators' request calls of the library: a scheduling cycle now, and the cluster's
// authentication material. Each takes the interface version (340) first and returns 0 on
// success; otherwise *error holds what to print (zq_error).
class ZqError;

enum { ZQ_API_VERSION = 340 };

// Asks the central manager's negotiator to run a dispatching cycle now (134). Refused by the
// negotiator for a caller who is no administrator, and while it runs with a cycle timer.
int zq_run_scheduler(int version, ZqError** error);

// One request of zq_cluster_auth.
struct ZqClusterAuthRequest {
  enum { CREATE = 0 };
  int operation = CREATE;
};

// Creates the cluster's key pair, a self-signed certificate for it and the directory for the
// authorized keys of other clusters, in the directory CLUSTER_AUTH_DIR names. Material that
// exists already is never replaced. requests: null-ended. *error holds the outcome's message
// in either case.
int zq_cluster_auth(int version, ZqError** error, ZqClusterAuthRequest** requests);
