#!/bin/sh
# Two steps: "second" runs only after "first" ended with exit code 0.
# @ job_name = pipeline
# @ step_name = first
# @ output = pipeline.first.out
# @ error = pipeline.first.err
# @ queue
# @ step_name = second
# @ dependency = (first == 0)
# @ output = pipeline.second.out
# @ error = pipeline.second.err
# @ queue
echo "step $ZORQ_STEP_ID of job $ZORQ_JOB_NAME ran"
