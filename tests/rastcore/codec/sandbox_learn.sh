#!/bin/sh
# The codec library's tables of real files and of damaged and hostile ones, run through workers
# whose filter lets every call through and logs each it would have refused (RASTCORE_SANDBOX_LEARN):
# a call it logs fails the run, as one the filter would break a reader with. Then the calls the
# tables' workers made are set against the filter's list, and the calls of the list that none of
# them made are printed: roads the tables do not take, or calls to leave out.
#   sandbox_learn.sh <rastcore_sandbox_calls> <the tables' test> [its arguments...]
set -u
calls=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
RASTCORE_SANDBOX_LEARN="$dir/refused" "$@" >"$dir/run" 2>&1 || {
  cat "$dir/run"
  echo "the tables failed with the workers' filter learning"
  exit 1
}
if [ -s "$dir/refused" ]; then
  echo "the workers' filter would refuse these calls (number and first arguments):"
  sort -u "$dir/refused" | while read -r number arguments; do
    echo "  $("$calls" "$number") $arguments"
  done
  exit 1
fi
echo "the workers' filter refused none of the calls the tables made"
# Every call, on the part of the tables that writes and reads each format (every call is heard
# then, which is slow).
if [ -n "${LEARN_EVERY_CALL_FILTER:-}" ]; then
  RASTCORE_SANDBOX_LEARN="all:$dir/made" "$@" --gtest_filter="$LEARN_EVERY_CALL_FILTER" >/dev/null 2>&1
  sort -un "$dir/made" | xargs "$calls" | sort -u >"$dir/names"
  "$calls" | cut -f1 | sort -u >"$dir/listed"
  echo "calls of the list none of these workers made:"
  comm -13 "$dir/names" "$dir/listed" | sed 's/^/  /'
fi
