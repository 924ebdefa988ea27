#!/bin/ksh
# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ node = 2,3
# @ tasks_per_node = 4
# @ network.MPI = sn_all,not_shared
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ node = 2
# @ total_tasks = 8
# @ network.MPI = sn_all,not_shared
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ blocking = 2
# @ total_tasks = 8
# @ network.MPI = sn_all,not_shared
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ task_geometry = {(0,1) (2,3)}
# @ network.MPI = sn_all,not_shared
# @ queue


