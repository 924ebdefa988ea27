#!/bin/sh
# A job that fails: its step ends with exit code 3.
# @ job_name = fails
# @ output = fails.out
# @ error = fails.err
# @ queue
echo "about to fail" >&2
exit 3
