#!/bin/sh
# @ job_name = j
# @ class = batch
# @ output = out
# @ queue
# @ step_name = two
# @ job_type = parallel
# @ notification = never
#@queue
echo hi
