#pragma once
// The task geometry of a parallel step: "{", one "(" ids separated by "," ")" per node, "}".
// The typed text is checked here; the custom geometry dialog's node inputs are joined here.
#include <string>
#include <vector>

// Bounds of the custom geometry dialog: the nodes it offers inputs for, and the highest task
// id its inputs take (the table of ids seen grows to the highest id, so an unbounded id would
// allocate without limit). A typed text needs no bound: its ids must be below its own count.
constexpr int ZQB_MAX_GEOMETRY_NODES = 4096;
constexpr int ZQB_MAX_TASK_ID = 1 << 20;

struct GeometryProblem {
  int number = 0;  // catalogue number (set 33); 0 when the text is acceptable
  std::string text;
};

// The first problem of a typed task geometry; an empty text is acceptable.
GeometryProblem zqb_check_geometry(const std::string& text);

// The dialog's node inputs (ids separated by blanks or commas) joined into a task geometry
// text; marks each id in flags (grown in steps of 512). A problem leaves text and flags empty.
GeometryProblem zqb_join_geometry(const std::vector<std::string>& nodes, std::string& text,
                                  std::vector<int>& flags);

// The node count typed for the dialog: 1 to ZQB_MAX_GEOMETRY_NODES, else 0.
int zqb_geometry_nodes(const char* text);
