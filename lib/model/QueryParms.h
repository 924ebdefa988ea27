#pragma once
// The parameters of a query: which objects the sender asks for (the flag word and the name
// lists the flags refer to) and which of their fields it wants.
#include "lib/model/CmdParms.h"

class QueryParms : public CmdParms {
 public:
  // Query flags, as the senders combine them.
  enum {
    QUERY_ALL = 0x1,
    QUERY_JOBID = 0x2,
    QUERY_STEPID = 0x4,
    QUERY_USER = 0x8,
    QUERY_GROUP = 0x10,
    QUERY_CLASS = 0x20,
    QUERY_HOST = 0x40,
    QUERY_PERFORMANCE = 0x80,  // a daemon-information request for performance figures
    QUERY_RESERVATION_ID = 0x800,
    QUERY_ANALYSIS = 0x1000,  // why the jobs wait, answered in another cluster
    QUERY_GX = 0x2000,        // Grallix steps only
    QUERY_GX_BASE_PARTITION = 0x4000,
    QUERY_GX_PARTITION = 0x8000,
    QUERY_TOP_DOG = 0x10000,
  };

  explicit QueryParms(int type = CMD_USER) : CmdParms(type) {}
  ZQ_Type sub_type() const override { return KIND_QueryParms; }
  const char* type_name() const override { return "QueryParms"; }
  ZQ_PARM_FIELDS(QueryParms)
  Vector<string>* hostList() override { return &hosts; }
  Vector<string>* userList() override { return &users; }

  // Adds a selection: sets the flag and, for a flag that names objects, replaces that list
  // by the texts of the null-ended array. -1 (nothing changed) for a flag that names objects
  // given without a list or with an empty entry.
  int setRequest(int flag, const char* const* items);
  // The list the flag's names go in; null for a flag without one.
  Vector<string>* listFor(int flag);

  int flags = 0;
  Vector<string> users{0, 5};
  Vector<string> hosts{0, 5};
  Vector<string> groups{0, 5};
  Vector<string> classes{0, 5};
  Vector<string> steps{0, 5};
  Vector<string> jobs{0, 5};
  Vector<string> clusters{0, 5};
  Vector<string> reservations{0, 5};
  Vector<string> gxObjects{0, 5};  // base partition or partition ids
  Vector<string> objects{0, 5};    // names of other objects a query kind selects by
  int dataFilter = -1;
  int objectKind = -1;      // the kind of object asked for
  int issuedCommand = -1;   // the query transaction as issued
  int daemon = -1;          // the daemon asked (0 execute node, 1 job queue, 2 central manager)
  int analysis = 0;         // bit 0: refresh the steps' class-limit analysis
  Vector<int> fieldNumbers{0, 5};  // the fields wanted of each object; empty: all
};
