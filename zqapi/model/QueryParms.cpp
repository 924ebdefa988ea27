#include "lib/model/QueryParms.h"

const ParmField<QueryParms> QueryParms::fields[] = {
    {SPEC_QueryFlags, "Flags", &QueryParms::flags},
    {SPEC_QueryUsers, "Users", &QueryParms::users},
    {SPEC_QueryHosts, "Hosts", &QueryParms::hosts},
    {SPEC_QueryGroups, "Groups", &QueryParms::groups},
    {SPEC_QueryClasses, "Classes", &QueryParms::classes},
    {SPEC_QuerySteps, "Steps", &QueryParms::steps},
    {SPEC_QueryJobs, "Jobs", &QueryParms::jobs},
    {SPEC_QueryClusters, "Clusters", &QueryParms::clusters},
    {SPEC_QueryReservations, "Reservations", &QueryParms::reservations},
    {SPEC_QueryGxObjects, "GxObjects", &QueryParms::gxObjects},
    {SPEC_QueryObjects, "Objects", &QueryParms::objects},
    {SPEC_QueryDataFilter, "DataFilter", &QueryParms::dataFilter},
    {SPEC_QueryObjectKind, "ObjectKind", &QueryParms::objectKind},
    {SPEC_QueryIssuedCommand, "IssuedCommand", &QueryParms::issuedCommand},
    {SPEC_QueryDaemon, "Daemon", &QueryParms::daemon},
    {SPEC_QueryAnalysis, "Analysis", &QueryParms::analysis},
    {SPEC_QueryFieldNumbers, "FieldNumbers", &QueryParms::fieldNumbers},
    {SPEC_None, nullptr, &QueryParms::flags},
};
ZQ_PARM_FIELDS_BODY(QueryParms, CmdParms)

Vector<string>* QueryParms::listFor(int flag) {
  switch (flag) {
    case QUERY_JOBID: return &jobs;
    case QUERY_STEPID: return &steps;
    case QUERY_USER: return &users;
    case QUERY_GROUP: return &groups;
    case QUERY_CLASS: return &classes;
    case QUERY_HOST: return &hosts;
    case QUERY_RESERVATION_ID: return &reservations;
    case QUERY_GX_BASE_PARTITION:
    case QUERY_GX_PARTITION: return &gxObjects;
    default: return nullptr;
  }
}

int QueryParms::setRequest(int flag, const char* const* items) {
  Vector<string>* list = listFor(flag);
  if (list != nullptr) {
    if (items == nullptr || *items == nullptr) return -1;
    Vector<string> given;
    if (StepSelectParms::fill(given, items) != 0) return -1;
    given.assign(list);
  }
  flags |= flag;
  return 0;
}
