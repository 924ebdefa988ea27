#!/bin/sh
# A serial job: one step that says where it ran and as whom.
# @ job_name = hello
# @ output = hello.out
# @ error = hello.err
# @ queue
echo "Hello from $(hostname), step $ZORQ_STEP_ID, running as $(id -un)."
