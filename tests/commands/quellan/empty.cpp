// A library without the cluster suite's entry points.
extern "C" int zq_no_entry_points() { return 0; }
