#!/usr/bin/env bash
# Thumbnails of pictures of the library's pixel limit held in files of some hundred kilobytes
# (tests/rastcore/codec/giant_files.h, 20000x20000 unless told): interlaced PNGs of 1 and 2 bits
# a pixel, an SGI whose rows share their run lists, a 1-bit PSD, a YCbCr 4:2:0 TIFF, an interlaced
# GIF and a run-length colour-mapped TGA, beside a plain 1-bit PNG, a blank 24-bit BMP and a blank
# binary PPM (sparse files); ours (c_read_thumbnail, 300 px, and the
# viewer's fitted read, 1600x1000) beside vipsthumbnail (-s 300) where libvips reads the kind.
#   bench/rastcore/bands.sh [bindir] [workdir] [side]
# bindir holds rastcore_bench and librastcore.so, built without sanitizers (see run.sh). Each job
# is a process of its own, stopped after LIMIT seconds (300); ours first reads a small file of the
# same kind, so that loading the codecs is left out of its peak. Prints the process's wall time,
# the call's own time (ours), the process's peak memory (max RSS) and, for ours, its peak above
# what it held before the call.
set -uo pipefail
bin=${1:-build-bench/bin}
work=${2:-/tmp/rastcore-bands}
side=${3:-20000}
limit=${LIMIT:-300}
mkdir -p "$work/$side" "$work/small" "$work/out"
"$bin/rastcore_bench" giants "$work/$side" "$side" > /dev/null || exit 1
"$bin/rastcore_bench" giants "$work/small" 64 > /dev/null || exit 1

run() {  # label, warm file, command...
  local label=$1 warm=$2; shift 2
  rm -rf "$work/out"; mkdir -p "$work/out"
  RASTCORE_BENCH_WARM=$warm /usr/bin/time -o "$work/time.txt" -f "%e %M %x" \
    timeout "$limit" "$@" > "$work/log.txt" 2>&1
  local secs kb rc call above answer
  read -r secs kb rc < <(tail -n 1 "$work/time.txt")
  call=$(sed -n 's/^[a-z]*: [0-9]* files in \([0-9.]*\) s.*/\1/p' "$work/log.txt")
  above=$(sed -n 's/.*, \([0-9]*\) MB above the start.*/\1/p' "$work/log.txt")
  if [ "$rc" = 124 ]; then answer="no answer in ${limit} s"
  elif [ "$rc" != 0 ]; then answer=$(grep -v '^[a-z]*: [0-9]* files in' "$work/log.txt" | head -1 | cut -c1-70)
  else answer=""; fi
  printf '%-44s %8.2f s %8s s %7d MB %9s MB  %s\n' "$label" "$secs" "${call:--}" "$((kb / 1024))" \
    "${above:--}" "$answer"
}

printf '%-44s %10s %10s %10s %12s\n' "${side}x${side}" process call 'peak RSS' 'above start'
while read -r file name; do
  f=$work/$side/$file
  printf '%s (%s, %d KB)\n' "$name" "$file" "$(( $(du -k "$f" | cut -f1) ))"
  run "  ours: thumbnail 300" "$work/small/$file" "$bin/rastcore_bench" thumb "$work/out" "$f"
  run "  ours: fitted read 1600x1000" "$work/small/$file" "$bin/rastcore_bench" fitted 1600 1000 "$f"
  run "  vipsthumbnail -s 300" "" vipsthumbnail -s 300 -o "$work/out/%s_vips.jpg" "$f"
done <<'EOF'
interlaced-1bit.png interlaced 1-bit palette PNG
interlaced-2bit.png interlaced 2-bit palette PNG
shared-runs.sgi SGI sharing its run lists
bitmap.psd 1-bit PSD
ycbcr-420.tif YCbCr 4:2:0 TIFF
palette-1bit.png 1-bit palette PNG (not interlaced)
blank.bmp 24-bit BMP
interlaced.gif interlaced GIF
runs.tga run-length colour-mapped TGA
blank.ppm binary PPM (P6)
EOF
