#!/bin/ksh
# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ network.MPI = sn_all,not_shared,US,high,,rcxtblocks=4
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ network.MPI = sn_all,shared,IP,,instances=2
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ network.MPI = sn_all,,US,low
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ network.MPI = sn_all,,IP
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ network.MPI = sn_all,shared
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ network.MPI = sn_all
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ network.MPI_TRUX = sn_all,not_shared,US,average,instances=3
# @ queue

# @ job_type = parallel
# @ executable = /bin/mpi
# @ notification = always
# @ checkpoint = no
# @ coschedule = no 
# @ network.TRUX = ethernet,not_shared,US
# @ queue


