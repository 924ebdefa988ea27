#!/bin/sh
# @ job_type = grallix
# @ executable = /bin/gx
# @ gx_shape = 2x1x1
# @ gx_connection = PREFER_TORUS
# @ gx_rotate = false
# @ gx_partition_type = HTC_VN
# @ gx_requirements = (Memory >= 512)
# @ gx_user_list = ann bob
# @ queue
# @ gx_size = 300
# @ queue
# @ gx_partition = ZQ26123101020301
# @ queue
