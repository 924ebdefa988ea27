#!/bin/sh
# A parallel step on two to three machines, one task on each beside the master task, and the
# machines it must and should run on.
# @ job_name = ring
# @ job_type = parallel
# @ class = batch
# @ node = 2,3
# @ tasks_per_node = 1
# @ requirements = (Memory >= 16) && (OpSys == "Linux")
# @ preferences = (Machine == "fast1")
# @ wall_clock_limit = 2:00:00,1:30:00
# @ queue
echo ring
