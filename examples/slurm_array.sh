#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A batch manifest as a Slurm job array: each task runs every N-th item
# (N tasks in the array) with `solidcast --batch`, which takes its shard from
# SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN and SLURM_ARRAY_TASK_COUNT.
#
#   sbatch --array=0-15 --cpus-per-task=4 examples/slurm_array.sh MANIFEST [RESULTS-DIR]
#
# Each task writes its result lines to RESULTS-DIR/results-JOB_TASK.jsonl
# (default: the directory sbatch ran in). Outputs that exist are skipped, so
# a task that was stopped (preempted, timed out) can run again: with
# --requeue, a task that ends with status 75 (a failure that may pass:
# memory, disk) asks Slurm to run it again; 1 means some input was refused.
#SBATCH --job-name=solidcast
#SBATCH --output=solidcast-%A_%a.log
set -euo pipefail
manifest="${1:?usage: slurm_array.sh MANIFEST [RESULTS-DIR]}"
results="${2:-.}"
solidcast="${SOLIDCAST:-solidcast}"
mkdir -p "$results"
status=0
"$solidcast" --batch "$manifest" --threads "${SLURM_CPUS_PER_TASK:-1}" \
  > "$results/results-${SLURM_ARRAY_JOB_ID:-0}_${SLURM_ARRAY_TASK_ID:-0}.jsonl" || status=$?
if [ "$status" -eq 75 ] && [ "${SLURM_JOB_REQUEUE:-0}" = 1 ] && command -v scontrol >/dev/null; then
  scontrol requeue "${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_TASK_ID}"
fi
exit "$status"
