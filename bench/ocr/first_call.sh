#!/usr/bin/env bash
# The first "recognize_text" call after the program's start against the tesseract command, run
# alternately, each round a new process of each (the model loaded by both), with medians and the
# ratio:
#   bench/ocr/first_call.sh BIN-FOLDER [ROUNDS] [CPUS] [FORMAT]
# BIN-FOLDER holds ocr_bench (a Release build with PELMORA_BENCH=ON); CPUS is a taskset list;
# FORMAT is the page's file format, png (the default) or jpg.
# Both run with the same OMP_THREAD_LIMIT (1 unless it is set).
set -euo pipefail
bin=$(cd "$1" && pwd)
rounds=${2:-7}
cpus=${3:-0-$(($(nproc) - 1))}
export OMP_THREAD_LIMIT=${OMP_THREAD_LIMIT:-1}
export PELMORA_OCR_PAGE_FORMAT=${4:-png}
page=${TMPDIR:-/tmp}/pelmora-ocr-page.$PELMORA_OCR_PAGE_FORMAT
# The bench renders the page once (it is the same file for both sides).
taskset -c "$cpus" "$bin/ocr_bench" --benchmark_filter=NONE >/dev/null
export PELMORA_OCR_PAGE_RENDERED=1
ours=()
theirs=()
for _ in $(seq 1 "$rounds"); do
  ms=$(taskset -c "$cpus" "$bin/ocr_bench" --benchmark_filter=Cold --benchmark_format=csv 2>/dev/null |
       awk -F, '/BM_ColdPluginCall/ {printf "%.0f", $3}')
  ours+=("$ms")
  start=$(date +%s%N)
  taskset -c "$cpus" tesseract "$page" - -l eng >/dev/null 2>&1
  theirs+=("$(( ($(date +%s%N) - start) / 1000000 ))")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
m1=$(median "${ours[@]}")
m2=$(median "${theirs[@]}")
echo "first call, ours (ms): ${ours[*]}"
echo "tesseract command (ms): ${theirs[*]}"
echo "medians: ours $m1 ms, tesseract $m2 ms, ratio $(awk -v a="$m1" -v b="$m2" 'BEGIN {printf "%.2f", a / b}')"
# The machine's speed may change during a run: each round's two sides ran one after the other,
# so the median of the rounds' own ratios holds where the medians of the times may not.
ratios=()
for i in "${!ours[@]}"; do ratios+=("$(awk -v a="${ours[$i]}" -v b="${theirs[$i]}" 'BEGIN {printf "%.4f", a / b}')"); done
echo "median of the rounds' ratios: $(printf '%.2f' "$(median "${ratios[@]}")")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), cpus $cpus, OMP_THREAD_LIMIT $OMP_THREAD_LIMIT, page $PELMORA_OCR_PAGE_FORMAT"
