/*
 * Holds the shared table of column headings and widths and puts it back to its defaults. Reports
 * change the widths while they run, so init_default_disp_recs has to run before the first use and
 * again whenever a new cycle should not inherit widened columns.
 */
#include "commands/zqq/DefaultColumns.h"

DISPLAY_RECORD dispRecs[DISP_RECS];

void init_default_disp_recs() {
  struct Row {
    int row;
    const char* heading;
    int number;
    int width;
  };
  // The row numbers are fixed positions. Rows 28 to 59 are reached as 28 plus a category's bit, so
  // code 0x800, bit 11, finds row 39, "PRI"; moving a row here would put another heading over the
  // values. Headings such as "Id" recur in rows 0, 12 and 20 with their own widths, so widening
  // one leaves the others alone.
  static const Row rows[] = {
      {0, "Id", 757, 24},
      {1, "Owner", 758, 10},
      {2, "Submitted", 759, 11},
      {3, "ST", 760, 2},
      {4, "PRI", 761, 3},
      {5, "Class", 762, 12},
      {6, "Running On", 763, -11},
      {7, "Event", 827, 5},
      {8, "Time", 822, 11},
      {9, "Preemptor", 823, 64},
      {10, "Preemptor End", 824, 14},
      {11, "ST", 825, 2},
      {12, "Id", 757, 17},
      {13, "Owner", 758, 9},
      {14, "Submitted", 759, 11},
      {15, "ST", 760, 2},
      {16, "PRI", 761, 3},
      {17, "Class", 762, 8},
      {18, "Running On", 763, 10},
      {19, "Job CPU", 764, 13},
      {20, "Id", 757, 24},
      {21, "Owner", 758, 10},
      {22, "Submitted", 759, 11},
      {23, "ZQ", 765, 2},
      {24, "GX", 766, 2},
      {25, "PT", 767, 2},
      {26, "Partition", 768, -16},
      {27, "Size", 769, -6},
      {28, "Job Name", 147, 20},
      {29, "Step Name", 148, 20},
      {30, "Step Id", 149, 24},
      {31, "Owner", 150, 11},
      {32, "ST", 151, 2},
      {33, "Queue Date", 152, 11},
      {34, "Disp. Date", 153, 11},
      {36, "Comp. Date", 154, 11},
      {37, "Hold Until", 155, 11},
      {38, "CC", 156, 3},
      {39, "PRI", 157, 3},
      {40, "Im.Size", 158, 11},
      {41, "Type", 159, 4},
      {42, "NM", 160, 4},
      {43, "NW", 161, 4},
      {44, "Class", 162, 10},
      {45, "ZQ Group", 163, 10},
      {46, "Unix Group", 164, 10},
      {47, "Account", 165, 8},
      {48, "Running On", 166, 24},
      {49, "Reservation ID", 622, 24},
      {50, "Scheduling Cluster", 657, 18},
      {51, "Submitting Cluster", 658, 18},
      {52, "User Requested Cluster", 659, 24},
      {53, "Submitting User", 662, 18},
      {54, "Sending Cluster", 681, 18},
      {55, "Favored Job", 770, 11},
      {56, "GX", 766, 2},
      {57, "PT", 767, 2},
      {58, "Partition", 768, 16},
      {59, "Size", 769, -6},
  };
  for (const Row& r : rows) set_disp_rec(&dispRecs[r.row], r.heading, 14, r.number, r.width);
}
