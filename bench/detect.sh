#!/usr/bin/env bash
# Times read-only runs of the duplicate search on two trees made in a temporary folder:
#   same-size  2,000 files of one size, all different but 20 pairs (comparisons grow with n^2)
#   large      a few large duplicates (reading speed)
# with a warm page cache and, when run as root, a cold one (caches dropped before every run).
#
# Usage: bench/detect.sh [program]   (default: build/release/ostrabel, built when missing)
# Settings: FILES (2000), PAIRS (20), FILE_BYTES (4096), LARGE_FILES (4), LARGE_MB (256),
#           RUNS (3), BENCH_BASE (${TMPDIR:-/tmp}: the trees go into a new folder below it).
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-build/release/ostrabel}
files=${FILES:-2000}
pairs=${PAIRS:-20}
fileBytes=${FILE_BYTES:-4096}
largeFiles=${LARGE_FILES:-4}
largeMb=${LARGE_MB:-256}
runs=${RUNS:-3}

if [ ! -x "$program" ]; then
  cmake --workflow --preset release >/dev/null
fi
program=$(realpath "$program")
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }

work=$(mktemp -d "${BENCH_BASE:-${TMPDIR:-/tmp}}/ostrabel-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# same-size: random contents, so every comparison of two different files ends in its first read;
# the last `pairs` files are copies of the first ones, each the partner of exactly one file.
mkdir -p "$work/same-size"
unique=$((files - pairs))
head -c $((unique * fileBytes)) /dev/urandom |
  split -b "$fileBytes" -a 5 -d - "$work/same-size/f"
for ((i = 0; i < pairs; i++)); do
  cp "$work/same-size/$(printf 'f%05d' "$i")" "$work/same-size/$(printf 'g%05d' "$i")"
done

# large: equal files, so every comparison reads both files to their end.
mkdir -p "$work/large"
head -c $((largeMb * 1048576)) /dev/urandom >"$work/large/big1"
for ((i = 2; i <= largeFiles; i++)); do cp "$work/large/big1" "$work/large/big$i"; done
sync

echo "program: $program"
echo "same-size: $files files of $fileBytes bytes, $pairs pairs; large: $largeFiles equal files of $largeMb MiB"
"$program" "$work/same-size" | grep '^Found .* duplicate'
"$program" "$work/large" | grep '^Found .* duplicate'

hyperfine -N --warmup 1 --runs "$runs" \
  -n "same-size, warm" "$program /q $work/same-size" \
  -n "large, warm" "$program /q $work/large"

if [ "$(id -u)" -eq 0 ] && [ -w /proc/sys/vm/drop_caches ]; then
  hyperfine -N --runs "$runs" --prepare 'sh -c "sync; echo 3 > /proc/sys/vm/drop_caches"' \
    -n "same-size, cold" "$program /q $work/same-size" \
    -n "large, cold" "$program /q $work/large"
else
  echo "cold runs skipped: dropping the page cache needs root" >&2
fi
