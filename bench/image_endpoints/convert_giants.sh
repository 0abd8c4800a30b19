#!/usr/bin/env bash
# Giant pictures converted through the page's batch road, resized to fit a screen, side by side as
# a batch runs them: the time from Convert to the last file written, and the peak memory of the
# program's own processes (the program and its codec workers, not the browser) meanwhile
# (bench/visible/own_memory.py).
#   bench/image_endpoints/convert_giants.sh <bindir> [workdir] [size] [format] [pictures...]
# bindir holds image_endpoints_convert_bench, librastcore.so (with its part over OpenImageIO and
# its worker) and resource.dat, built without sanitizers (see run.sh). Without pictures, six of
# 20000x20000 of fine squares that bench/rastcore/zoom.sh makes in its work folder
# (/tmp/rastcore-zoom): JPEG, PNG, interlaced PNG, striped, tiled and pyramid TIFF. format is a
# name the dialog's list gives ("png", "targa", "webp"; png unless told).
set -euo pipefail
bin=$(realpath "$1")
work=$(realpath -m "${2:-/tmp/convert-giants}")
size=${3:-1920}
format=${4:-png}
shift $(($# < 4 ? $# : 4))
pictures=("$@")
if [ ${#pictures[@]} = 0 ]; then
  z=/tmp/rastcore-zoom
  pictures=("$z/big.jpg" "$z/big.png" "$z/big-interlaced.png" "$z/big-striped.tif"
            "$z/big-tiled.tif" "$z/big-pyramid.tif")
fi
for p in "${pictures[@]}"; do
  [ -f "$p" ] || { echo "no $p (bench/rastcore/zoom.sh makes it)"; exit 1; }
done
here=$(dirname "$(realpath "$0")")
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); ${#pictures[@]} pictures to $format fitting" \
     "${size}x$size, from $bin"
PELMORA_HEADLESS=1 python3 "$here/../visible/own_memory.py" --bin "$bin" -- \
  "$bin/image_endpoints_convert_bench" "$work/out" "${pictures[@]}" --size "$size" --format "$format"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
