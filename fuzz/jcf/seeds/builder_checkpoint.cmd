#!/bin/ksh
# @ job_type = serial
# @ executable = /bin/long
# @ notification = complete
# @ checkpoint = interval
# @ restart_from_ckpt = no
# @ restart_on_same_nodes = yes
# @ coschedule = no 
# @ ckpt_file = long.ckpt
# @ ckpt_dir = /ckpt
# @ ckpt_execute_dir = /ckpt/exe
# @ ckpt_time_limit = 1:00,30
# @ queue


