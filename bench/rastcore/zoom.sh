#!/usr/bin/env bash
# The viewer's tiles zoomed out between its fitted picture and 1:1 (c_read_image_region made
# smaller): the tiles of a 1920x1080 view at the centre of 400 MP pictures (20000x20000) of fine
# squares (4 pixels a side, two colours far apart) at 1:1 and at 0.8, 0.5 and 0.25 of it, as the
# viewer asks them (a side of 512 / zoom, made 512 x 512, four at a time), as JPEG (quality 90,
# colour not subsampled), PNG, interlaced PNG (and one of a bit a pixel, black and white), striped
# TIFF, tiled TIFF and a tiled TIFF with its smaller copies (a pyramid written as pages); beside
# them the viewer's fitted read (1920x1080)
# that the view stands on. The pictures are made by libvips, a tile replicated as it writes.
#   bench/rastcore/zoom.sh [bindir] [workdir] [runs]
# bindir holds rastcore_bench, librastcore.so, librastcore-oiio.so and pelmora-codec-worker, built
# without sanitizers (see run.sh); to compare with another build, a folder of its library, its
# worker and this build's rastcore_bench. Each view is a process of its own, which first reads a
# small file of the same kind (so that loading the codecs is left out of its peak), `runs` times
# (3 unless told). Prints the medians of the time until every tile of the view is read and of the
# slowest tile's, and the most the memory of the process and of the library's workers passed what
# they held before: the process's peak above its start and, for the calls that ran in workers
# (each call in a worker of its own, four at once for the tiles), four times the dearest's.
set -uo pipefail
bin=${1:-build-bench/bin}
work=$(realpath -m "${2:-/tmp/rastcore-zoom}")  # (the workers reach files by their full paths)
runs=${3:-3}
mkdir -p "$work"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# An 8x8 tile of four squares of 4 pixels, in colour and in black and white.
tile=$work/tile.ppm grey=$work/tile.pgm
if [ ! -f "$grey" ]; then
  python3 - "$tile" "$grey" <<'EOF'
import sys
rgb, bw = bytearray(), bytearray()
for y in range(8):
    for x in range(8):
        on = (x // 4 + y // 4) % 2
        rgb += bytes((235, 60, 30)) if on else bytes((25, 190, 220))
        bw.append(255 if on else 0)
open(sys.argv[1], "wb").write(b"P6 8 8 255\n" + bytes(rgb))
open(sys.argv[2], "wb").write(b"P5 8 8 255\n" + bytes(bw))
EOF
fi

make() {  # name, side, vips options of the file (its extension first), tile
  local name=$1 side=$2 options=$3 from=${4:-$tile}
  local path=$work/$name
  [ -f "$path" ] && return
  vips replicate "$from" "$path$options" $((side / 8)) $((side / 8)) || exit 1
}
for size in small:64 big:20000; do
  s=${size%%:*} side=${size##*:}
  make "$s.jpg" "$side" "[Q=90,subsample_mode=off]"
  make "$s.png" "$side" "[compression=6]"
  make "$s-interlaced.png" "$side" "[compression=6,interlace]"
  make "$s-interlaced-1bit.png" "$side" "[compression=6,interlace,bitdepth=1]" "$grey"
  make "$s-striped.tif" "$side" "[compression=deflate]"
  make "$s-tiled.tif" "$side" "[compression=deflate,tile,tile-width=256,tile-height=256]"
  make "$s-pyramid.tif" "$side" "[compression=deflate,tile,tile-width=256,tile-height=256,pyramid]"
done

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

run() {  # label, warm file, arguments of rastcore_bench...
  local label=$1 warm=$2
  shift 2
  local all=() slowest=() above=0 r line kb
  for ((r = 0; r < runs; r++)); do
    if ! RASTCORE_BENCH_WARM=$warm "$bin/rastcore_bench" "$@" > "$work/log.txt" 2>&1; then
      echo "$label: FAILED"
      head -3 "$work/log.txt"
      return
    fi
    kb=$(sed -n 's/.*, \([0-9-]*\) MB above the start, a worker at most \([0-9-]*\) MB$/\1 \2/p' \
           "$work/log.txt" | awk -v lanes="$([ "$1" = view ] && echo 4 || echo 1)" '{print $1 + lanes * $2}')
    ((kb > above)) && above=$kb
    line=$(grep -m1 -E ' in [0-9.]+ ms' "$work/log.txt" || true)
    if [[ $line =~ tiles\ of.*\ in\ ([0-9.]+)\ ms,\ the\ slowest\ ([0-9.]+)\ ms ]]; then
      all+=("${BASH_REMATCH[1]}")
      slowest+=("${BASH_REMATCH[2]}")
    else
      all+=("$(sed -n 's/^[a-z]*: [0-9]* files in \([0-9.]*\) s.*/\1/p' "$work/log.txt" |
               awk '{printf "%.1f", $1 * 1000}')")
    fi
  done
  printf '%-34s %10s ms %10s ms %8s MB\n' "$label" "$(printf '%s\n' "${all[@]}" | median)" \
    "$( ((${#slowest[@]})) && printf '%s\n' "${slowest[@]}" | median || echo -)" "$above"
}

printf '%-34s %13s %13s %11s\n' "20000x20000, a 1920x1080 view" "all tiles" "slowest tile" "above"
echo "(medians of $runs runs; the most above what was held before)"
for kind in jpg png interlaced.png interlaced-1bit.png striped.tif tiled.tif pyramid.tif; do
  case $kind in
    jpg|png) big=$work/big.$kind small=$work/small.$kind ;;
    *) big=$work/big-$kind small=$work/small-$kind ;;
  esac
  echo "$kind ($(( $(du -k "$big" | cut -f1) / 1024 )) MB)"
  run "  fitted read 1920x1080" "$small" fitted 1920 1080 "$big"
  for zoom in 1 0.8 0.5 0.25; do
    run "  tiles at $zoom" "$small" view "$zoom" "$big"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
