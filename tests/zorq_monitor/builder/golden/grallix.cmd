#!/bin/ksh
# @ job_type = Grallix
# @ executable = /bin/gx
# @ notification = always
# @ coschedule = no 
# @ gx_size = 128
# @ gx_connection = torus
# @ gx_node_mode = VN
# @ gx_requirements = (Memory >= 1024) &&  (Feature == "fast")
# @ queue

# @ job_type = Grallix
# @ executable = /bin/gx
# @ notification = always
# @ coschedule = no 
# @ gx_shape = 2x2x4
# @ gx_rotate = false
# @ gx_connection = prefer_torus
# @ queue

# @ job_type = Grallix
# @ executable = /bin/gx
# @ notification = always
# @ coschedule = no 
# @ gx_partition = R00-M0
# @ gx_node_mode = CO
# @ gx_requirements =  (Memory > 1)
# @ queue


