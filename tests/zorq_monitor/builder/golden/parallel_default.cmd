#!/bin/ksh
# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ node = 2,3
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ node = 2
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ queue


