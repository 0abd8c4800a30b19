#!/bin/sh
# Runs its command line (valgrind's memcheck and the test program under it) and passes on its
# output and status; says it was skipped (77) when valgrind could not run the program here.
# Valgrind takes only the instructions the processor says it has: on a virtual machine that hides
# RDTSCP, Highway (under the JPEG XL library OpenImageIO loads) runs it as it loads nevertheless,
# and memcheck stops there, before any of our code runs.
out=$(mktemp) || exit 1
"$@" >"$out" 2>&1
status=$?
cat "$out"
if grep -q "valgrind: Unrecognised instruction" "$out"; then
  rm -f "$out"
  echo "memcheck cannot run on this processor (see above): skipped"
  exit 77
fi
rm -f "$out"
exit "$status"
