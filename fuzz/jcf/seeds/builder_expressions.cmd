#!/bin/ksh
# @ job_type = serial
# @ executable = /bin/a
# @ notification = complete
# @ checkpoint = no
# @ coschedule = no 
# @ requirements =  (Memory >= 512)
# @ queue

# @ job_type = serial
# @ executable = /bin/b
# @ notification = complete
# @ checkpoint = no
# @ coschedule = no 
# @ requirements = (Arch == "x86_64") && (Arch == "ppc64") && (Machine == {"node1" "node2"} ) && (Pool == 7) &&  (ZQ_Version >= "3.5") &&  (Feature == "gpu")
# @ preferences = (OpSys == "Linux") && (Memory >= 1024) &&  (ZQ_Version == "3.5")
# @ Cpu_Limit = 10:00
# @ wall_clock_limit = 1:00:00,50:00
# @ node_usage = not_shared
# @ resources = ConsumableCpus(2) Licenses(1)
# @ queue


