/*
 * Hands out one process-wide virtual space table, built on first use.
 */
#include "lib/model/ResourceAmount.h"

VirtualSpaceTable* virtual_spaces() {
  static VirtualSpaceTable table;
  return &table;
}
