#pragma once
// The job builder's window and the submit window, as the main window's menus reach them.
#include <Xm/Xm.h>

#include <string>
#include <vector>

// "Build a Job": builds the window the first time, then sets it up for the job type (client
// data: 0 serial, 1 parallel, 2 Grallix, 3 MPICH) and raises it.
void BuildJob(Widget, XtPointer job_type, XtPointer);
// "Submit a Job...": the window that submits a chosen job command file.
void BuildSubmit(Widget, XtPointer, XtPointer);
// The label, title and place lines of the builder, submit and script windows.
void builder_fallback_lines(std::vector<std::string>& out);
// Called when the last pending submission has ended (the job pane's refresh), when set.
extern void (*submit_refresh)();
