#!/bin/ksh
# @ job_type = serial
# @ executable = /bin/date
# @ notification = complete
# @ checkpoint = no
# @ coschedule = no 
# @ queue


