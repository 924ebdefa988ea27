#!/bin/sh
# Two serial steps with process and step limits; the second keeps the first's limits and
# sets the wall clock again.
# @ class = batch
# @ notification = error
# @ cpu_limit = 10:00,5:00
# @ data_limit = 1gb,256mb
# @ stack_limit = 8mb
# @ core_limit = 0
# @ nproc_limit = 128
# @ as_limit = 8gb,4gb
# @ memlock_limit = 64mb
# @ nofile_limit = 4096,1024
# @ job_cpu_limit = 1:00:00
# @ wall_clock_limit = 30:00
# @ queue
# @ step_name = after
# @ dependency = (0 == 0)
# @ wall_clock_limit = unlimited
# @ queue
echo limited
