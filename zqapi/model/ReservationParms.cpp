/*
 * Ties the members of the reservation requests to their specifications and text names, for the
 * make, change and remove requests and the base they share. Each class lists its own rows in a
 * fields table, and the macro after the table joins it to the parent class. The three requests
 * have the same parent, so hosts, users and groups are described once. The make request can also
 * build a reservation's full id from its host and number.
 */
#include "lib/model/ReservationParms.h"

#include <cstdio>

using R = ZqReservationParms;
using M = ZqMakeReservationParms;
using C = ZqChangeReservationParms;
using D = ZqRemoveReservationParms;

// A member takes part in the table by having a row here. New rows go before the closing one, whose
// SPEC_None and null name mark the end; its member pointer is there just to complete the row.
const ParmField<R> R::fields[] = {
    {SPEC_ResParmsHosts, "Hosts", &R::hosts},
    {SPEC_ResParmsUsers, "Users", &R::users},
    {SPEC_ResParmsGroups, "Groups", &R::groups},
    {SPEC_None, nullptr, &R::hosts},
};
ZQ_PARM_FIELDS_BODY(ZqReservationParms, CmdParms)

const ParmField<M> M::fields[] = {
    {SPEC_MakeResStartTime, "StartTime", &M::startTime},
    {SPEC_MakeResDuration, "Duration", &M::duration},
    {SPEC_MakeResType, "Type", &M::reservationType},
    {SPEC_MakeResNodeCount, "NumberOfNodes", &M::nodeCount},
    {SPEC_MakeResGxCnodes, "NumberOfGxCnodes", &M::gxCnodes},
    {SPEC_MakeResJobStep, "JobStep", &M::jobStep},
    {SPEC_MakeResMode, "Mode", &M::mode},
    {SPEC_MakeResOwner, "Owner", &M::owner},
    {SPEC_MakeResGroup, "Group", &M::group},
    {SPEC_MakeResIsAdmin, "IsAdmin", &M::isAdmin},
    {SPEC_MakeResScheddHost, "ScheddHost", &M::scheddHost},
    {SPEC_MakeResSubmitHost, "SubmitHost", &M::submitHost},
    {SPEC_MakeResRid, "Rid", &M::rid},
    {SPEC_MakeResExpiration, "Expiration", &M::expiration},
    {SPEC_MakeResRecurrence, "Recurrence", &M::recurrence},
    {SPEC_None, nullptr, &M::rid},
};
ZQ_PARM_FIELDS_BODY(ZqMakeReservationParms, ZqReservationParms)

string ZqMakeReservationParms::reservationId() const {
  // The longest text is a dot, the 11 characters of -2147483648, ".r" and the ending zero: 15
  // bytes, so 16 hold every int.
  char number[16];
  snprintf(number, sizeof number, ".%d.r", rid);
  // The host comes first, then the number: scheddHost "node1" with rid 12 gives "node1.12.r".
  string id = scheddHost;
  id += number;
  return id;
}

const ParmField<C> C::fields[] = {
    {SPEC_ChangeResId, "ReservationId", &C::reservationId},
    {SPEC_ChangeResStartKind, "StartKind", &C::startKind},
    {SPEC_ChangeResStartValue, "StartValue", &C::startValue},
    {SPEC_ChangeResDurationKind, "DurationKind", &C::durationKind},
    {SPEC_ChangeResDurationValue, "DurationValue", &C::durationValue},
    {SPEC_ChangeResResourcesKind, "ResourcesKind", &C::resourcesKind},
    {SPEC_ChangeResNodeCount, "NumberOfNodes", &C::nodeCount},
    {SPEC_ChangeResGxCnodes, "NumberOfGxCnodes", &C::gxCnodes},
    {SPEC_ChangeResJobStep, "JobStep", &C::jobStep},
    {SPEC_ChangeResShared, "Shared", &C::shared},
    {SPEC_ChangeResRemoveOnIdle, "RemoveOnIdle", &C::removeOnIdle},
    {SPEC_ChangeResUserListKind, "UserListKind", &C::userListKind},
    {SPEC_ChangeResGroupListKind, "GroupListKind", &C::groupListKind},
    {SPEC_ChangeResOwnerFlag, "OwnerFlag", &C::ownerFlag},
    {SPEC_ChangeResOwner, "NewOwner", &C::newOwner},
    {SPEC_ChangeResGroupFlag, "GroupFlag", &C::groupFlag},
    {SPEC_ChangeResGroup, "NewGroup", &C::newGroup},
    {SPEC_ChangeResExpiration, "Expiration", &C::expiration},
    {SPEC_ChangeResBindingMethod, "BindingMethod", &C::bindingMethod},
    {SPEC_ChangeResSingleOccurrence, "SingleOccurrence", &C::singleOccurrence},
    {SPEC_ChangeResRecurrence, "Recurrence", &C::recurrence},
    {SPEC_None, nullptr, &C::startKind},
};
ZQ_PARM_FIELDS_BODY(ZqChangeReservationParms, ZqReservationParms)

const ParmField<D> D::fields[] = {
    {SPEC_RemoveResBPs, "BasePartitions", &D::basePartitions},
    {SPEC_RemoveResIds, "ReservationIds", &D::ids},
    {SPEC_RemoveResBegin, "BeginTime", &D::beginTime},
    {SPEC_RemoveResEnd, "EndTime", &D::endTime},
    {SPEC_None, nullptr, &D::ids},
};
ZQ_PARM_FIELDS_BODY(ZqRemoveReservationParms, ZqReservationParms)
