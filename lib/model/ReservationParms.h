#pragma once
// The parameters of the reservation commands: make, change and remove. The three share the
// host, user and group lists; a recurrence travels as its crontab text, from which the
// receiver builds the schedule.
#include "lib/model/CmdParms.h"

class ZqReservationParms : public CmdParms {
 public:
  // How a request names the resources.
  enum { RESERVATION_BY_NODE = 4, RESERVATION_ADD_NUM_NODE = 5, RESERVATION_BY_HOSTLIST = 6,
         RESERVATION_ADD_HOSTS = 7, RESERVATION_DEL_HOSTS = 8, RESERVATION_BY_JOBSTEP = 9,
         RESERVATION_BY_GX_CNODE = 21 };

  using CmdParms::CmdParms;
  ZQ_Type sub_type() const override { return KIND_ZqReservationParms; }
  const char* type_name() const override { return "ZqReservationParms"; }
  ZQ_PARM_FIELDS(ZqReservationParms)
  Vector<string>* hostList() override { return &hosts; }
  Vector<string>* userList() override { return &users; }

  Vector<string> hosts{0, 5};
  Vector<string> users{0, 5};
  Vector<string> groups{0, 5};
};

class ZqMakeReservationParms : public ZqReservationParms {
 public:
  using ZqReservationParms::ZqReservationParms;
  ZQ_Type sub_type() const override { return KIND_ZqMakeReservationParms; }
  const char* type_name() const override { return "ZqMakeReservationParms"; }
  ZQ_PARM_FIELDS(ZqMakeReservationParms)

  // The id the reservation is filed under: scheddHost, ".", rid and ".r".
  string reservationId() const;

  int64_t startTime = 0;
  int duration = 0;  // seconds
  int reservationType = RESERVATION_BY_NODE;
  int nodeCount = 0;
  int gxCnodes = 0;
  string jobStep;  // "[host.]jobid.stepid", for RESERVATION_BY_JOBSTEP
  int mode = 0;    // 1 SHARED, 2 REMOVE_ON_IDLE, 4 firm, 8 soft binding
  string owner;
  string group;
  int isAdmin = 0;     // set by the relaying job queue daemon from the proven sender
  string scheddHost;   // set by the relaying job queue daemon
  string submitHost;
  int rid = 0;         // drawn by the relaying job queue daemon
  int64_t expiration = 0;  // end of a recurring reservation; 0 none given
  string recurrence;       // crontab text; empty: not recurring
};

class ZqChangeReservationParms : public ZqReservationParms {
 public:
  enum { NO_CHANGE = -1, START_ABSOLUTE = 0, START_RELATIVE = 1, DURATION_ABSOLUTE = 2,
         DURATION_RELATIVE = 3 };

  using ZqReservationParms::ZqReservationParms;
  ZQ_Type sub_type() const override { return KIND_ZqChangeReservationParms; }
  const char* type_name() const override { return "ZqChangeReservationParms"; }
  ZQ_PARM_FIELDS(ZqChangeReservationParms)

  string reservationId;
  int startKind = NO_CHANGE;
  int64_t startValue = 0;
  int durationKind = NO_CHANGE;
  int durationValue = 0;
  int resourcesKind = NO_CHANGE;
  int nodeCount = 0;
  int gxCnodes = 0;
  string jobStep;
  int shared = NO_CHANGE;        // 0 off, above 0 on
  int removeOnIdle = NO_CHANGE;  // likewise
  int userListKind = 0;          // above 0: change the users (hosts and groups likewise)
  int groupListKind = 0;
  int ownerFlag = 0;
  string newOwner;
  int groupFlag = 0;
  string newGroup;
  int64_t expiration = 0;
  int bindingMethod = 0;  // 0 no change, 4 firm, 8 soft
  int singleOccurrence = 0;
  string recurrence;
};

class ZqRemoveReservationParms : public ZqReservationParms {
 public:
  using ZqReservationParms::ZqReservationParms;
  ZQ_Type sub_type() const override { return KIND_ZqRemoveReservationParms; }
  const char* type_name() const override { return "ZqRemoveReservationParms"; }
  ZQ_PARM_FIELDS(ZqRemoveReservationParms)

  Vector<string> basePartitions{0, 5};
  Vector<string> ids{0, 5};  // possibly with an occurrence suffix; "all" alone: every one
  int64_t beginTime = 0;     // 0 or less: not given
  int64_t endTime = 0;
};
