#!/bin/sh
# Runs an AArch64 Linux program under qemu-user:  qemu-aarch64-run.sh PROGRAM ARGS...
# binfmt_misc is not there to run AArch64 programs that a program starts
# itself, so the program is told that its own path (argv[0]) is a small host
# script beside it that runs it the same way: a test that re-executes itself
# (GoogleTest's death tests) then works as it does natively.
set -eu
program=$1
shift
shim="$program.qemu"
if [ ! -x "$shim" ] || [ "$shim" -ot "$0" ]; then
  tmp=$(mktemp "$shim.XXXXXX")
  printf '#!/bin/sh\nexec qemu-aarch64 -0 "$0" "%s" "$@"\n' "$program" >"$tmp"
  chmod +x "$tmp"
  mv -f "$tmp" "$shim"
fi
exec qemu-aarch64 -0 "$shim" "$program" "$@"
