#!/usr/bin/env bash
# Many photos to WebP, resized to fit, through the page's batch road beside its peers, on one
# generated set of 6000x4000 JPEGs (the codec benchmark's generator):
#   bench/image_endpoints/convert.sh [bindir] [workdir] [count] [cores] [size] [quality]
# cores is a number (the first that many cores) or a list of them ("4-7", "2,3,6").
# bindir holds image_endpoints_convert_bench, rastcore_bench, librastcore.so and resource.dat;
# build them without sanitizers:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF -DPELMORA_BENCH=ON
#   ninja -C build-bench image_endpoints_convert_bench rastcore_bench rastcore resource_bundle
# The whole run is pinned to `cores` cores (taskset); vipsthumbnail runs as that many processes,
# mogrify with that many threads; ours, vipsthumbnail and mogrify one after the other. Prints the
# times and the ratios.
set -euo pipefail
bin=${1:-build-bench/bin}
work=$(realpath -m "${2:-/tmp/convert-bench}")
count=${3:-200}
cores=${4:-4}
size=${5:-1920}
quality=${6:-80}
mkdir -p "$work/set"
last=$(printf '%s/set/img%02d.jpg' "$work" $((count - 1)))
[ -f "$last" ] || "$bin/rastcore_bench" gen "$work/set" "$count" 0 > /dev/null
mapfile -t jpgs < <(ls "$work"/set/img*.jpg | sort -V | head -n "$count")
if [[ $cores =~ ^[0-9]+$ ]]; then
  cpus=$(seq -s, 0 $((cores - 1)))
else
  cpus=$cores
  cores=$(taskset -c "$cpus" nproc)
fi
ms() { echo "($2 - $1) * 1000" | bc; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); ${#jpgs[@]} JPEGs of 24 MP to WebP Q$quality" \
     "fitting ${size}x$size on $cores cores ($cpus)"
out=$(PELMORA_HEADLESS=1 taskset -c "$cpus" "$bin/image_endpoints_convert_bench" "$work/ours" "${jpgs[@]}" \
      --size "$size" --quality "$quality")
grep "^page batch" <<< "$out"
ours=$(grep '^page batch' <<< "$out" | sed -E 's/.*: ([0-9.]+) ms.*/\1/')

rm -rf "$work/vips"; mkdir -p "$work/vips"
start=$(date +%s.%N)
printf '%s\n' "${jpgs[@]}" | taskset -c "$cpus" xargs -P "$cores" -n $(((${#jpgs[@]} + cores - 1) / cores)) \
  vipsthumbnail --size "${size}x$size" -o "$work/vips/%s.webp[Q=$quality]"
vips=$(ms "$start" "$(date +%s.%N)")
echo "vipsthumbnail --size ${size}x$size -o %s.webp[Q=$quality], $cores processes: $vips ms"

rm -rf "$work/magick"; mkdir -p "$work/magick"
start=$(date +%s.%N)
MAGICK_THREAD_LIMIT=$cores taskset -c "$cpus" mogrify -path "$work/magick" -resize "${size}x$size" \
  -quality "$quality" -format webp "${jpgs[@]}"
magick=$(ms "$start" "$(date +%s.%N)")
echo "mogrify -resize ${size}x$size -quality $quality -format webp, $cores threads: $magick ms"
echo "ours / vipsthumbnail = $(echo "scale=2; $ours / $vips" | bc) (target <= 1.0)," \
     "ours / mogrify = $(echo "scale=2; $ours / $magick" | bc) (target <= 0.5)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
