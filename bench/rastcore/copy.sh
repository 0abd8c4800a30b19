#!/usr/bin/env bash
# One 24 MP JPEG converted as it is (no resizing) to PNG and to WebP, ours beside `vips copy`, at
# the settings both take by default: PNG zlib level 6 without row filters, WebP quality 75 at
# libwebp's method 4.
#   bench/rastcore/copy.sh [bindir] [workdir] [runs] [cores]
# bindir holds rastcore_bench and librastcore.so (a Release build, see run.sh). Ours is each
# c_copy_image_to timed inside rastcore_bench, the library loaded and warmed by a small
# conversion first, as in the program that serves "/getimage"; vips copy is a process a run. The
# runs take turns (ours, vips, ours, vips...) so that both see the same load; all of it is pinned
# to `cores` (taskset). Prints each median and the ratio.
set -euo pipefail
bin=${1:-build-bench/bin}
work=$(realpath -m "${2:-/tmp/rastcore-copy-bench}")
runs=${3:-5}
cores=${4:-4-7}
mkdir -p "$work/set" "$work/out"
src=$work/set/img00.jpg
[ -f "$src" ] || "$bin/rastcore_bench" gen "$work/set" 1 0 > /dev/null
[ -f "$work/set/warm.jpg" ] || vips resize "$src" "$work/set/warm.jpg" 0.05
ms() { echo "($2 - $1) * 1000" | bc; }
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(identify -format '%wx%h' "$src") JPEG," \
     "$runs runs on cores $cores"
for ext in png webp; do
  ours=() vips=()
  for _ in $(seq "$runs"); do
    out=$(taskset -c "$cores" "$bin/rastcore_bench" convert "$ext" "$work/out" "$work/set/warm.jpg" "$src")
    ours+=("$(grep '^file' <<< "$out" | tail -1 | sed -E 's/file ([0-9.]+) ms/\1/')")
    start=$(date +%s.%N)
    taskset -c "$cores" vips copy "$src" "$work/out/vips.$ext"
    vips+=("$(ms "$start" "$(date +%s.%N)")")
  done
  o=$(printf '%s\n' "${ours[@]}" | median)
  v=$(printf '%s\n' "${vips[@]}" | median)
  printf 'JPEG -> %-4s ours (c_copy_image_to) %8.0f ms   vips copy %8.0f ms   ours / vips = %s (target <= 1.0)\n' \
    "$ext" "$o" "$v" "$(echo "scale=2; $o / $v" | bc)"
  printf '             sizes: ours %d bytes, vips %d bytes\n' \
    "$(stat -c %s "$work/out/img00_ours.$ext")" "$(stat -c %s "$work/out/vips.$ext")"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
