#pragma once
// The orders of the negotiator's trees: each takes two untyped pointers and answers negative
// when the first belongs first, 0 when equal, positive when after. The by-key forms compare a
// stored record with a bare key (a string for the id forms, a C string for the names).
//
// step_prio_compare is the scheduling order of idle steps: favoured steps, then steps of
// favoured users, then higher queue system priority, then the older order date, then the
// lower arrival number (unsigned).

// Steps.
int step_prio_compare(void* a, void* b);
int step_preempted_prio_compare(void* a, void* b);
int step_preempt_prio_compare(void* a, void* b);
int step_uprio_compare(void* a, void* b);
int step_compare(void* a, void* b);
int step_id_compare(void* step, void* key);
// Jobs.
int job_compare(void* a, void* b);
int job_id_compare(void* job, void* key);
// Records by name; class_name_compare is ClassRec's (ClassRec.h).
int group_name_compare(void* group, void* key);
int user_name_compare(void* user, void* key);
int auxclass_name_compare(void* aux, void* key);
int runclass_name_compare(void* run, void* key);
