#pragma once
// The reservation calls of the library, which the reservation tools use: the query of the
// central manager's reservations (127), and the requests to make (123, to the local job queue
// daemon, which relays it), change (124), remove (125) and bind to (126) a reservation, each
// to the central manager.
//
// Each request opens one proven connection, sends one record and reads the answer, bounded
// in time and never tried again. Results: 0 accepted; RESERVATION_REQUEST_NOT_RECEIVED (-5)
// when the request went out but no answer confirmed it (it may still be granted); the
// receiver's negative code (Reservation.h) when it refused; RESERVATION_CANT_CONNECT when
// nothing was sent; RESERVATION_BAD_REQUEST when the request was refused here, before
// anything was sent. On a failure *err holds what zq_error prints.
#include <cstdint>

#include "lib/model/Reservation.h"
#include "lib/query/ZqQuery.h"

class ZqError;
struct ZQ_crontab_time;

// The central manager's reservations (127): setRequest with QueryParms' flags 1 all, 8 owners,
// 16 groups, 64 hosts (these three combine), 2048 reservation ids, 16384 base partitions.
// The answer is a count and exactly that many Reservation records; an answer that breaks off
// before the last is QUERY_NO_DATA, never a shorter list.
class ZqQueryReservations : public ZqQuery {
 public:
  enum { OBJECT_KIND = 7, TRANSACTION = 127 };
  // The most records an answer may announce.
  enum { MAX_RECORDS = 1000000 };
  ZqQueryReservations();
  Reservation* firstReservation(int* count, int* rc);
  Reservation* nextReservation();

 protected:
  bool readAnswer(ZqStream& stream, std::vector<Element*>& got, int& code) override;
};

// The make request as the making tool fills it.
struct ZqReservationParam {
  char** ids = nullptr;      // filled by zq_make_reservation: the new id first, null-ended
  char* start_time = nullptr;  // "[mm/dd[/[cc]yy] ]HH:MM"; a recurring one's first occurrence or null
  int duration = 0;            // minutes
  int data_type = 0;           // RESERVATION_BY_* of ZqReservationParms, 10 job command file, 22 host file
  void* data = nullptr;        // int* count, char** hosts, char* job step or file path
  int mode = 0;                // RESERVATION_SHARED, _REMOVE_ON_IDLE, _FIRM, _SOFT
  char** users = nullptr;
  char** groups = nullptr;
  char* group = nullptr;       // owning group
  char* expiration = nullptr;  // recurring reservations only
  ZQ_crontab_time* recurrence = nullptr;  // null: one-time
};

// Request data types of the files a tool names; the library reads them.
enum { RESERVATION_BY_JCF = 10, RESERVATION_BY_HOSTFILE = 22 };

// Clears the record; 0, or RESERVATION_BAD_REQUEST for another interface version.
int zq_init_reservation_param(int version, ZqError** err, ZqReservationParam* parm);
// The job queue daemon of this machine takes the request and relays it to the central manager
// (123). For a host file the names are read here, as the user; for a job command file the job
// is submitted first, its steps waiting for the reservation, and its first step names the
// resources. On 0, parm->ids holds the new id (malloc'ed, the caller frees each and the array).
int zq_make_reservation(int version, ZqError** err, ZqReservationParam* parm);

// One change: a code of the change tool (0 to 26) and its data (an int*, a text, or a
// null-ended name list).
struct ZqReservationChange {
  int code = 0;
  void* data = nullptr;
};
// The changes (null-ended, in order) of reservation *id (124).
int zq_change_reservation(int version, ZqError** err, char** id, ZqReservationChange** changes);

struct ZqRemoveReservationParam {
  char** ids = nullptr;  // may hold "all" alone
  char** users = nullptr;
  char** groups = nullptr;
  char** hosts = nullptr;
  char** base_partitions = nullptr;
  char* begin = nullptr;  // "[mm/dd[/[cc]yy] ]HH:MM" or null
  char* end = nullptr;
};
int zq_init_remove_reservation_param(int version, ZqRemoveReservationParam* parm);
// The central manager cancels the reservations or occurrences the record selects (125).
int zq_remove_reservation_xtnd(int version, ZqError** err, ZqRemoveReservationParam* parm);

struct ZqBindParam {
  char** steps = nullptr;           // "[host.]jobid[.stepid]", null-ended
  char* reservation_id = nullptr;   // null when unbinding
  int unbind = 0;
  int binding_method = 0;           // 0 default, 4 firm, 8 soft
};
// The central manager binds the steps to the reservation, or unbinds them (126).
int zq_bind(int version, ZqError** err, ZqBindParam* parm);

// Host files and the names the make and change requests carry: bounds.
enum { ZQ_RES_MAX_NAMES = 4096, ZQ_RES_MAX_NAME = 1024 };
// Reads a host file as the calling user: one name per line, blanks around it dropped, blank
// lines and lines whose first character is '#' skipped. 0 with names (a null-ended malloc'ed
// list), or -1 with why set (the file, the line).
int zq_read_host_file(const char* path, char*** names, string& why);
// Minutes as seconds in a 32-bit field: false when the product does not fit.
bool zq_minutes_to_seconds(int64_t minutes, int* seconds);
