#!/usr/bin/env bash
# make bench: fwhost bench against a tgtd of its own on loopback, at 4 KiB,
# 64 KiB and 1 MiB, reads and writes taking turns, and beside it a plain dd
# on the LUN's backing file as a yardstick of the storage alone.
#
#   tools/bench.sh FWHOST [SECONDS]
#
# tgtd runs in the foreground with a control port of its own, a portal on a
# free loopback port and one target whose LUN 1 is a file in RAM
# (/dev/shm). Everything it made is removed when the script ends, also when
# it fails or is interrupted.
set -euo pipefail

fwhost=${1:?usage: tools/bench.sh FWHOST [SECONDS]}
seconds=${2:-5}
disk_mib=256
target=iqn.2026-12.org.example.bench:ramdisk

for tool in tgtd tgtadm dd; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run tools/install-deps.sh)" >&2; exit 1; }
done
[ -x "$fwhost" ] || { echo "bench: no fwhost at $fwhost (build it first)" >&2; exit 1; }

shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
dir=$(mktemp -d "$shm/fwhost-bench.XXXXXX")
backing=$dir/lun1.img
pid=
control=

tgtadm_() { tgtadm -C "$control" --lld iscsi "$@"; }

cleanup() {
  if [ -n "$pid" ]; then
    tgtadm_ --mode target --op delete --force --tid 1 >/dev/null 2>&1 || true
    tgtadm -C "$control" --mode system --op delete >/dev/null 2>&1 || true
    # tgtd ignores SIGTERM; it goes once its system is deleted, or is killed.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "/run/tgtd/socket.$control" "/run/tgtd/socket.$control.lock"
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_in_use() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

# A control port and a portal nobody else has.
for _ in $(seq 100); do
  control=$((RANDOM % 900 + 100))
  [ -e "/run/tgtd/socket.$control" ] || break
done
for _ in $(seq 100); do
  port=$((RANDOM % 20000 + 20000))
  port_in_use "$port" || break
done

truncate -s "${disk_mib}M" "$backing"
tgtd -f -C "$control" --iscsi "portal=127.0.0.1:$port" >"$dir/tgtd.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  tgtadm -C "$control" --mode system --op show >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { echo "bench: tgtd did not start:" >&2; tail -5 "$dir/tgtd.log" >&2; exit 1; }
  sleep 0.1
done
tgtadm_ --mode target --op new --tid 1 --targetname "$target"
tgtadm_ --mode logicalunit --op new --tid 1 --lun 1 --backing-store "$backing"
tgtadm_ --mode target --op bind --tid 1 --initiator-address ALL
for _ in $(seq 100); do port_in_use "$port" && break; sleep 0.1; done

url=iscsi://127.0.0.1:$port/$target/1

field() { sed -n "s/.*\"$1\":\\([0-9.]*\\).*/\\1/p"; }

# MB/s (10^6 bytes) of dd moving the whole backing file at one block size.
dd_rate() {
  local bs=$1 op=$2 count start end
  count=$((disk_mib * 1048576 / bs))
  start=$(date +%s%N)
  if [ "$op" = read ]; then
    dd if="$backing" of=/dev/null bs="$bs" count="$count" status=none
  else
    dd if=/dev/zero of="$backing" bs="$bs" count="$count" conv=notrunc,fdatasync status=none
  fi
  end=$(date +%s%N)
  awk -v b=$((count * bs)) -v ns=$((end - start)) 'BEGIN { printf "%.1f", (ns > 0 ? b / (ns / 1e9) / 1e6 : 0) }'
}

echo "fwhost bench against tgtd on 127.0.0.1:$port, $target LUN 1 (${disk_mib} MiB file in $shm)"
echo "queue depth 1, $seconds s per run, MB/s = 10^6 bytes per second"
echo
printf '%-8s %-6s %-10s %14s %10s %20s %18s\n' size op command "fwhost MB/s" IOPS "pool high-water B" "dd on file MB/s"
status=0
for size in 4K 64K 1M; do
  case $size in 4K) bytes=4096 ;; 64K) bytes=65536 ;; 1M) bytes=1048576 ;; esac
  for op in read write; do
    extra=()
    [ "$op" = write ] && extra=(--write)
    if ! json=$("$fwhost" bench --target "$url" --bs "$size" --seconds "$seconds" --json "${extra[@]}"); then
      echo "bench: fwhost bench --bs $size ${extra[*]} failed" >&2
      status=1
      continue
    fi
    command=$(sed -n 's/.*"command":"\([^"]*\)".*/\1/p' <<<"$json")
    printf '%-8s %-6s %-10s %14s %10s %20s %18s\n' "$size" "$op" "$command" \
      "$(field mbPerSecond <<<"$json")" "$(field iops <<<"$json")" "$(field poolHighWaterBytes <<<"$json")" \
      "$(dd_rate "$bytes" "$op")"
  done
done
echo
echo "dd on file: the backing file read or written by dd on this host at the same block"
echo "size, with no iSCSI and no network: what the storage alone can do, not a peer."
exit $status
