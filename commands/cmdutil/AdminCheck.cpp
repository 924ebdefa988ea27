#include "commands/cmdutil/AdminCheck.h"

#include <unistd.h>

#include <cstdlib>

#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/config/ConfigMissing.h"

int tool_admin_check() {
  if (ZqConfig::this_cluster == nullptr) return -1;
  SimpleVector<string> admins;
  if (ZqConfig::this_cluster->get_list("ZORQ_ADMIN", admins) == 0) return -2;
  const string me = user_name_of(getuid());
  for (int i = 0; i < admins.size(); ++i)
    if (strcmpx(admins[i].data(), me.data()) == 0) return 0;
  return -3;
}

bool tool_admin_refusal(int rc, const char* name) {
  switch (rc) {
    case -1:
      zq_print_no_config(name);
      return true;
    case -2:
      dprintfx(0x83, 1, 8,
               "%1$s: 2512-007 ZORQ_ADMIN not specified in configuration file!\nNo administrator "
               "commands are permitted.\n",
               name);
      return true;
    case -3:
      dprintfx(0x83, 1, 18,
               "%1$s: 2512-025 Only the Zorqen administrator is permitted to issue this command.\n", name);
      return true;
    default:
      return false;
  }
}

void tool_refuse_unset_keyword(const char* name, const char* mechanism, const char* keyword) {
  dprintfx(0x83, 8, 35,
           "%1$s: 2512-191 %2$s is enabled for this Zorqen cluster. The %3$s keyword of the "
           "configuration file must be assigned a value.\n",
           name, mechanism, keyword);
  exit(1);
}
