#!/usr/bin/env bash
# Files that claim far more than they hold, through every road of the codec library: a JPEG, PGM,
# BMP, TGA and TIFF of some hundred bytes whose headers say 18500x18500, and a TIFF of 50,000
# one-pixel pages (and of its first 1,000 and 4,000); and thumbnails of a PNG and a TIFF that
# are 18500x18500 (342 MP). Each road runs in a process of its own, stopped after a minute; a
# refusal is an answer.
#   bench/rastcore/hostile.sh [bindir] [workdir]
# bindir holds rastcore_bench and librastcore.so, built without sanitizers (see run.sh).
# Prints the wall time of the process, the time of the call itself (without loading the libraries,
# which takes seconds on a loaded machine), the peak memory (max RSS) and the answer of each job.
set -uo pipefail
bin=${1:-build-bench/bin}
work=${2:-/tmp/rastcore-hostile}
limit=${LIMIT:-60}
mkdir -p "$work/out"
"$bin/rastcore_bench" hostile "$work" > /dev/null || exit 1
jpg=$work/claimed-size.jpg
tif=$work/many-pages.tif
export RASTCORE_BENCH_WARM=$work/warm.jpg:$work/warm.tif
printf 'files: %s (%d bytes), %s (%d bytes)\n' "$(basename "$jpg")" "$(stat -c %s "$jpg")" \
  "$(basename "$tif")" "$(stat -c %s "$tif")"

run() {  # label, arguments of rastcore_bench...
  local label=$1; shift
  rm -rf "$work/out"; mkdir -p "$work/out"
  /usr/bin/time -o "$work/time.txt" -f "%e %M %x" timeout "$limit" "$bin/rastcore_bench" "$@" \
    > "$work/log.txt" 2>&1
  read -r secs kb rc < <(tail -n 1 "$work/time.txt")
  local answer call
  call=$(sed -n 's/^[a-z]*: [0-9]* files in \([0-9.]*\) s.*/\1/p' "$work/log.txt")
  if [ "$rc" = 124 ]; then answer="no answer in ${limit} s"; call=-
  else answer=$(grep -v '^[a-z]*: [0-9]* files in' "$work/log.txt" | head -1 | cut -c1-100)
       [ -z "$answer" ] && answer="read"; fi
  printf '%-34s %7.2f s %7s s %6d MB  %s\n' "$label" "$secs" "$call" "$((kb / 1024))" "$answer"
}
printf '%-34s %9s %9s %9s  %s\n' job process call 'peak RSS' answer

run "jpeg: info" info "$jpg"
run "jpeg: thumbnail 300" thumb "$work/out" "$jpg"
run "jpeg: read RGBA" rgba "$jpg"
run "jpeg: convert to png" convert png "$work/out" "$jpg"
run "tiff: count" count "$tif"
run "tiff: info" info "$tif"
run "tiff: thumbnail 300" thumb "$work/out" "$tif"
run "tiff: read RGBA (page 0)" rgba "$tif"
run "tiff: convert to png" convert png "$work/out" "$tif"
run "tiff: convert to tif (every page)" convert tif "$work/out" "$tif"
# The same pages cut to 1,000 and 4,000 (a page is 116 bytes; the last one's link is zeroed).
for pages in 1000 4000; do
  cut=$work/pages-$pages.tif
  head -c $((8 + 116 * pages)) "$tif" > "$cut"
  printf '\0\0\0\0' | dd of="$cut" bs=1 seek=$((8 + 116 * (pages - 1) + 2 + 9 * 12)) conv=notrunc \
    status=none
  run "tiff of $pages pages: count" count "$cut"
  run "tiff of $pages pages: info" info "$cut"
  run "tiff of $pages pages: convert to tif" convert tif "$work/out" "$cut"
done
# The 50,000 pages with the last one linking back to the first (readers stop at the loop).
loop=$work/pages-loop.tif
cp "$tif" "$loop"
printf '\10\0\0\0' | dd of="$loop" bs=1 seek=$((8 + 116 * 49999 + 2 + 9 * 12)) conv=notrunc status=none
run "tiff looping back: count" count "$loop"
run "tiff looping back: convert to tif" convert tif "$work/out" "$loop"
for kind in pgm bmp tga tif; do
  f=$work/claimed-size.$kind
  run "$kind ($(stat -c %s "$f") B): info" info "$f"
  run "$kind: thumbnail 300" thumb "$work/out" "$f"
  run "$kind: read RGBA" rgba "$f"
  run "$kind: convert to png" convert png "$work/out" "$f"
done
run "342 MP png: thumbnail 300" thumb "$work/out" "$work/huge.png"
run "342 MP tif: thumbnail 300" thumb "$work/out" "$work/huge.tif"
