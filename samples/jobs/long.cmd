#!/bin/sh
# A job that runs long enough to be cancelled while it runs.
# @ job_name = long
# @ output = long.out
# @ error = long.err
# @ queue
echo "started, sleeping"
sleep 600
echo "not reached when cancelled"
