#!/bin/ksh
# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ node = ,4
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
# @ node = 2,4
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ queue


