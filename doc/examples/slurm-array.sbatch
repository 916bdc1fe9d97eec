#!/bin/sh
# A Slurm array job that downloads one manifest with brenvik-cli, one shard per task, and the job
# that then checks with brenvik-cli-check that every row of the manifest is done. Submit both from
# the directory the paths below are relative to, the check to run once every task has ended:
#
#   read -rs BRENVIK_PASSWORD && export BRENVIK_PASSWORD
#   job=$(sbatch --parsable --array=1-8 slurm-array.sbatch)
#   sbatch --dependency=afterany:$job slurm-array.sbatch check
#
# The array's size is the number of shards, and any range gives them (--array=0-7,
# --array=1-15:2): --shard auto takes K/N from the task's Slurm variables. Task T writes
# results/results-T.tsv. The check prints what is done and what is not (in slurm-<job id>.out),
# writes the rows not done to results/left.tsv, and ends with status 0 only when every row is done.
# To finish what is left, submit the same two commands again with the same --array: every task
# fetches only the files of its shard that are missing (--skip_existing), and its results file then
# speaks of its whole shard again.
#
# The password: never in this file or on a command line (sbatch keeps the script, and anybody may
# list command lines). The job takes BRENVIK_PASSWORD from the environment it is submitted from
# (--export=ALL below); brenvik-cli takes it out of its own environment as it starts.
#
# The portal is the one brenvik-cli's configuration names (config/config.yaml in its data directory,
# or in the directory BRENVIK_DATA_DIR names, which the job takes from the environment too).
#
# Change the defaults below, or set the variables in the environment you submit from. Relative
# paths are taken from the directory sbatch was run in, which every node must see.
#SBATCH --job-name=brenvik
#SBATCH --cpus-per-task=2
#SBATCH --export=ALL
set -eu

portal_user=${PORTAL_USER:-alice}              # your user name at the portal
manifest=${MANIFEST:-files.tsv}                # the manifest: the same for every task and the check
output_directory=${OUTPUT_DIRECTORY:-data}     # where the files go
results_directory=${RESULTS_DIRECTORY:-results}
download_type=${DOWNLOAD_TYPE:-drs}            # drs or aspera
retries=${RETRIES:-5}                          # further attempts after a transient failure

case "${1:-download}" in
download)
    : "${SLURM_ARRAY_TASK_ID:?is not set: submit the download as an array job, sbatch --array=1-N}"
    : "${BRENVIK_PASSWORD:?is not set: export it before sbatch}"
    mkdir -p "$results_directory"
    exec brenvik-cli --user_name "$portal_user" --manifest "$manifest" \
        --output_directory "$output_directory" --download_type "$download_type" \
        --processes "${SLURM_CPUS_PER_TASK:-2}" --checksum --skip_existing --retries "$retries" \
        --shard auto --results "$results_directory/results-$SLURM_ARRAY_TASK_ID.tsv"
    ;;
check)
    exec brenvik-cli-check --manifest "$manifest" --download_type "$download_type" \
        --failed_manifest "$results_directory/left.tsv" --results "$results_directory"/results-*.tsv
    ;;
*)
    echo "slurm-array.sbatch: '$1' is neither download nor check" >&2
    exit 2
    ;;
esac
