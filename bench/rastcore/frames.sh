#!/usr/bin/env bash
# Roads of many frames over the frame count: an animated GIF of 1,000 to 10,000 small frames
# (48x32, some 140 bytes a frame) written, converted to TIFF and to WebP, the WebP back to TIFF,
# each counted and its last frame read. Each step should take time growing with the frames, not
# with their square.
#   bench/rastcore/frames.sh [bindir] [workdir] [counts...]
# bindir holds rastcore_bench and librastcore.so, built without sanitizers (see run.sh).
set -euo pipefail
bin=${1:-build-bench/bin}
work=${2:-/tmp/rastcore-frames}
shift $(($# < 2 ? $# : 2))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 2000 4000 10000)
mkdir -p "$work"
"$bin/rastcore_bench" frames "$work" "${counts[@]}"
