#!/usr/bin/env bash
# Region reads (c_read_image_region), the viewer's tiles at 1:1 and zoomed out: a 512x512 region
# at the centre of photo-like pictures of 24, 100 and 400 million pixels (6000x4000,
# 12000x8400, 20000x20000) as JPEG, PNG, striped TIFF and tiled TIFF, at its own size and a
# 2048x2048 region made 512x512. The pictures are a generated 24 MP photo (rastcore_bench gen)
# enlarged by libvips, which writes them a band at a time.
#   bench/rastcore/region.sh [bindir] [workdir]
# bindir holds rastcore_bench and librastcore.so, built without sanitizers (see run.sh). Each
# read is a process of its own, which first reads a region of a small file of the same kind (so
# that loading the codecs is left out of its peak). Prints the call's own time, the process's
# peak memory (max RSS) and its peak above what it held before the call.
set -uo pipefail
bin=${1:-build-bench/bin}
work=${2:-/tmp/rastcore-region}
mkdir -p "$work/set"
[ -f "$work/set/img00.jpg" ] || "$bin/rastcore_bench" gen "$work/set" 1 0 > /dev/null || exit 1
src=$work/set/img00.jpg

make() {  # name, width, height
  local name=$1 w=$2 h=$3 v=$work/$1.v
  [ -f "$work/$name.jpg" ] && return
  vips resize "$src" "$v" "$(echo "$w / 6000" | bc -l)" --vscale "$(echo "$h / 4000" | bc -l)"
  vips jpegsave "$v" "$work/$name.jpg" --Q 90
  vips pngsave "$v" "$work/$name.png" --compression 6
  vips tiffsave "$v" "$work/$name-striped.tif" --compression deflate
  vips tiffsave "$v" "$work/$name-tiled.tif" --compression deflate --tile --tile-width 256 --tile-height 256
  rm -f "$v"
}
make small 600 400
make 24mp 6000 4000
make 100mp 12000 8400
make 400mp 20000 20000

run() {  # label, warm file, side, out, file
  local label=$1 warm=$2
  shift 2
  RASTCORE_BENCH_WARM=$warm /usr/bin/time -o "$work/time.txt" -f "%e %M %x" \
    "$bin/rastcore_bench" region "$@" > "$work/log.txt" 2>&1
  local secs kb rc call above
  read -r secs kb rc < <(tail -n 1 "$work/time.txt")
  call=$(sed -n 's/.* in \([0-9.]*\) ms$/\1/p' "$work/log.txt")
  above=$(sed -n 's/.*, \([0-9-]*\) MB above the start.*/\1/p' "$work/log.txt")
  [ "$rc" = 0 ] || { echo "$label: FAILED"; head -3 "$work/log.txt"; return; }
  printf '%-42s %9s ms %7d MB %9s MB\n' "$label" "${call:--}" "$((kb / 1024))" "${above:--}"
}

printf '%-42s %12s %10s %12s\n' "" call 'peak RSS' 'above start'
for size in 24mp 100mp 400mp; do
  for kind in jpg png striped.tif tiled.tif; do
    case $kind in
      jpg|png) f=$work/$size.$kind small=$work/small.$kind ;;
      *) f=$work/$size-$kind small=$work/small-$kind ;;
    esac
    run "$size $kind: 512x512 at 1:1" "$small" 512 0 "$f"
    run "$size $kind: 2048x2048 made 512x512" "$small" 2048 512 "$f"
  done
done
