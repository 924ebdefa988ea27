#!/bin/ksh
# @ job_name = pair
# @ job_type = serial
# @ executable = /bin/first
# @ user_priority = 70
# @ class = long
# @ step_name = one
# @ notification = complete
# @ checkpoint = no
# @ coschedule = yes 
# @ queue

# @ job_type = serial
# @ executable = /bin/second
# @ startdate = 12/31/2026 10:30
# @ image_size = 2048
# @ hold = user
# @ env_copy = master
# @ step_name = two
# @ dependency = (one == 0)
# @ notification = complete
# @ checkpoint = no
# @ coschedule = yes 
# @ large_page = M
# @ bulkxfer = yes
# @ rset = RSET_MCM_AFFINITY
# @ mcm_affinity_options = mcm_mem_pref mcm_sni_req mcm_accumulate
# @ smt = as_is
# @ queue


echo done
