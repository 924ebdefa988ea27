#!/bin/ksh
# @ cluster_list = east west
# @ job_type = serial
# @ executable = /bin/a
# @ cluster_output_file = /out/a,/r/a
# @ cluster_output_file = /out/b,/r/b
# @ cluster_input_file = /r/in,/in
# @ cluster_input_file = /r/x,/x
# @ notification = complete
# @ checkpoint = no
# @ coschedule = no 
# @ queue


