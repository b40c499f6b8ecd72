#!/usr/bin/env bash
# Runs one fuzz program for SECONDS on its committed seeds:
#   run-fuzz.sh SECONDS PROGRAM SEED_DIR
# Every seed (regression cases included) is run first. New inputs go to a
# work directory beside the program, never into the committed seeds; a
# finding is written to artifacts/<name>/ there and the exit status is not 0.
# FUZZ_OPTIONS adds libFuzzer options (e.g. -use_value_profile=1).
set -euo pipefail
seconds=$1 program=$2 seeds=$3
name=$(basename "$seeds")
if [[ ! -d $seeds ]] || [[ -z $(ls -A "$seeds") ]]; then
  echo "no seed corpus in $seeds" >&2
  exit 1
fi
out=$(dirname "$program")/fuzz-work/$name
mkdir -p "$out/corpus" "$out/artifacts"
options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
         -artifact_prefix="$out/artifacts/")
[[ -f $seeds.dict ]] && options+=(-dict="$seeds.dict")
read -r -a extra <<<"${FUZZ_OPTIONS:-}"
options+=("${extra[@]}")
exec "$program" "${options[@]}" "$out/corpus" "$seeds"
