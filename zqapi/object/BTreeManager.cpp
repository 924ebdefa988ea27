/*
 * Turns two index failures into zqexcept calls; the type and key texts identify the case, because
 * __FILE__ and __LINE__ here name this source, not the caller.
 */
#include "lib/object/BTreeManager.h"

#include "zqapi/log/Debug.h"

void btree_manager_missing(const char* typeText, const char* keyText) {
  string message;
  dprintfToBuf(message, D_ALWAYS, "Invalid use of get function for %s %s", typeText, keyText);
  dprintfx(D_ALWAYS, "%s.\n", message.data());
  zqexcept_where(__FILE__, __LINE__, 1);
  zqexcept("%s", message.data());
}

void btree_manager_unstorable(const char* typeText, const char* keyText) {
  zqexcept_where(__FILE__, __LINE__, 1);
  zqexcept("The %s %s cannot be stored in its index", typeText, keyText);
}
