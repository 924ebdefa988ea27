#pragma once
// The identity a job runs under: user and group ids and names and the home directory.
#include "lib/model/RecordFields.h"

class Credential : public ModelRecord {
 public:
  ZQ_Type sub_type() const override { return KIND_Credential; }
  const char* type_name() const override { return "Credential"; }
  int encode(ZqStream& stream) override { return record_fields::encode(*this, fields, stream); }
  int routeFastPath(ZqStream& stream) override {
    return record_fields::fastPath(*this, fields, stream);
  }
  ZQ_RECORD_FIELDS(Credential)

  // Fills the ids, the group name and the home directory from the user database for the user
  // name; 0 on success, -1 (with errorText set) for a user the database does not know.
  int getCredentials();
  // Sets the home directory again from the user database; 0 on success.
  int resetHomeDir();

  int uid = -1;
  int gid = -1;
  string userName;
  string groupName;
  string homeDir;
  string errorText;  // not routed
};
