#!/usr/bin/env bash
# make bench: fwhost bench and libiscsi's iscsi-perf, taking turns, against
# one tgtd of this script's own on loopback, at 4 KiB, 64 KiB and 1 MiB,
# queue depth 1, and the ratio of the two for reads. iscsi-perf only reads,
# so writes are fwhost's alone. Then the boot latency: whole runs of fwhost
# iscsi-boot (also from BENCH_HOST_IMAGES, if set) and of libiscsi's
# iscsi-inq, BENCH_LATENCY_RUNS (default 10) of each, taking turns, and
# their medians.
#
#   tools/bench.sh FWHOST [SECONDS] [ROUNDS]
#
# tgtd runs in the foreground with a control port of its own, a portal on a
# free loopback port and one target whose LUN 1 is a file in RAM
# (/dev/shm). The LUN uses tgtd's aio backing store (BENCH_BSTYPE, default
# aio): with its default thread pool (rdwr) every command waits for two
# thread hand-offs inside tgtd, which on a small virtual machine take longer
# than either initiator's own work and leave nothing to compare. Each
# measurement runs ROUNDS times (default 3), the two initiators alternating,
# and the median counts. Everything the script made is removed when it ends,
# also when it fails or is interrupted.
set -euo pipefail

fwhost=${1:?usage: tools/bench.sh FWHOST [SECONDS] [ROUNDS]}
seconds=${2:-5}
rounds=${3:-3}
# The driver images fwhost loads: BENCH_IMAGES (make bench: the PE images
# built for this machine, as make run boots them), else fwhost's default.
images=()
[ -n "${BENCH_IMAGES:-}" ] && images=(--images "$BENCH_IMAGES")
bstype=${BENCH_BSTYPE:-aio}
disk_mib=256
target=iqn.2026-12.org.example.bench:ramdisk

for tool in tgtd tgtadm iscsi-perf iscsi-inq; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run tools/install-deps.sh libiscsi-bin)" >&2; exit 1; }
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
# BENCH_PORT picks the portal's port instead (a firewall's opening, say).
if [ -n "${BENCH_PORT:-}" ]; then
  port=$BENCH_PORT
  if port_in_use "$port"; then echo "bench: BENCH_PORT $port is in use" >&2; exit 1; fi
fi

truncate -s "${disk_mib}M" "$backing"
tgtd -f -C "$control" --iscsi "portal=127.0.0.1:$port" >"$dir/tgtd.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  tgtadm -C "$control" --mode system --op show >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { echo "bench: tgtd did not start:" >&2; tail -5 "$dir/tgtd.log" >&2; exit 1; }
  sleep 0.1
done
tgtadm_ --mode target --op new --tid 1 --targetname "$target"
tgtadm_ --mode logicalunit --op new --tid 1 --lun 1 --bstype "$bstype" --backing-store "$backing"
tgtadm_ --mode target --op bind --tid 1 --initiator-address ALL
for _ in $(seq 100); do port_in_use "$port" && break; sleep 0.1; done

url=iscsi://127.0.0.1:$port/$target/1

field() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p"; }

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One fwhost run: "MB/s IOPS pool-high-water command calls-per-command" or
# nothing.
fwhost_run() {
  local size=$1 op=$2 json extra=()
  [ "$op" = write ] && extra=(--write)
  json=$("$fwhost" bench "${images[@]}" --target "$url" --bs "$size" --seconds "$seconds" --json "${extra[@]}") || return 1
  echo "$(field mbPerSecond <<<"$json") $(field iops <<<"$json") $(field poolHighWaterBytes <<<"$json")" \
    "$(sed -n 's/.*"command":"\([^"]*\)".*/\1/p' <<<"$json") $(field calls <<<"$json")"
}

# One iscsi-perf run at queue depth 1: "MB/s IOPS", MB/s in 10^6 bytes from
# its average IOPS (it prints its own MB/s rounded to whole binary megabytes).
libiscsi_run() {
  local bytes=$1 out iops
  out=$(iscsi-perf -t "$seconds" -m 1 -b $((bytes / 512)) "$url" 2>&1 | tr '\r' '\n') || true
  iops=$(sed -n 's/^iops average \([0-9]*\).*/\1/p' <<<"$out" | tail -1)
  [ -n "$iops" ] || return 1
  awk -v i="$iops" -v b="$bytes" 'BEGIN { printf "%.1f %d\n", i * b / 1e6, i }'
}

echo "fwhost bench and iscsi-perf against tgtd on 127.0.0.1:$port, $target LUN 1"
echo "(${disk_mib} MiB file in $shm, tgtd backing store $bstype), queue depth 1, $seconds s per run,"
echo "median of $rounds runs each, the two initiators taking turns; MB/s = 10^6 bytes per second"
[ -n "${BENCH_IMAGES:-}" ] && echo "fwhost loads the driver images in $BENCH_IMAGES"
echo
printf '%-5s %-6s %-10s %12s %8s %14s %10s %14s %9s %8s\n' size op command "fwhost MB/s" IOPS "pool peak B" "calls/cmd" \
  "libiscsi MB/s" IOPS ratio
status=0
for size in 4K 64K 1M; do
  case $size in 4K) bytes=4096 ;; 64K) bytes=65536 ;; 1M) bytes=1048576 ;; esac
  for op in read write; do
    fw_mb=() fw_iops=() fw_pool=() fw_calls=() li_mb=() li_iops=() command=
    for _ in $(seq "$rounds"); do
      if r=$(fwhost_run "$size" "$op"); then
        read -r mb iops pool command calls <<<"$r"
        fw_mb+=("$mb") fw_iops+=("$iops") fw_pool+=("$pool") fw_calls+=("$calls")
      else
        echo "bench: fwhost bench --bs $size ($op) failed" >&2
        status=1
      fi
      [ "$op" = read ] || continue
      if r=$(libiscsi_run "$bytes"); then
        read -r mb iops <<<"$r"
        li_mb+=("$mb") li_iops+=("$iops")
      else
        echo "bench: iscsi-perf -b $((bytes / 512)) failed" >&2
        status=1
      fi
    done
    fm=$(printf '%s\n' "${fw_mb[@]}" | median)
    fi_=$(printf '%s\n' "${fw_iops[@]}" | median)
    fp=$(printf '%s\n' "${fw_pool[@]}" | sort -n | tail -1)
    fc=$(printf '%s\n' "${fw_calls[@]}" | median)
    lm=- li=- ratio=-
    if [ "$op" = read ] && ((${#li_mb[@]})); then
      lm=$(printf '%s\n' "${li_mb[@]}" | median)
      li=$(printf '%s\n' "${li_iops[@]}" | median)
      [ -n "$fm" ] && ratio=$(awk -v a="$fm" -v b="$lm" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    fi
    printf '%-5s %-6s %-10s %12s %8s %14s %10s %14s %9s %8s\n' "$size" "$op" "${command:--}" "${fm:--}" "${fi_:--}" \
      "${fp:--}" "${fc:--}" "$lm" "$li" "$ratio"
  done
done
echo
echo "ratio: fwhost MB/s over libiscsi MB/s. pool peak: the largest pool high-water mark of"
echo "fwhost's runs, the session's working memory above what was live before the run."
echo "calls/cmd: what the driver asked of the firmware per command (boot services and protocol"
echo "members), the polls of its waits left out."
echo "iscsi-perf has no write mode, so writes have no libiscsi figure."

# Boot latency: one whole process each, from its start to its exit, timed
# here around the exec so both pay the same for it. fwhost iscsi-boot loads
# the driver, logs in, reads INQUIRY, READ CAPACITY and the first blocks,
# installs the boot table and exits boot services; iscsi-inq logs in, reads
# INQUIRY and logs out. With BENCH_HOST_IMAGES (make bench: the host shared
# objects) fwhost boots from those as well, in the same turns.
latency_runs=${BENCH_LATENCY_RUNS:-10}
# Prints the run's wall time in microseconds, or nothing if it failed. The
# clock is read in this shell itself, so no fork of a command substitution
# falls inside the time.
timed() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || return 1
  end=$EPOCHREALTIME
  echo $((10#${end/./} - 10#${start/./}))
}
fw_ms=() so_ms=() li_ms=()
for _ in $(seq "$latency_runs"); do
  if t=$(timed "$fwhost" iscsi-boot "${images[@]}" --target "$url"); then fw_ms+=("$t"); else
    echo "bench: fwhost iscsi-boot failed" >&2
    status=1
  fi
  if [ -n "${BENCH_HOST_IMAGES:-}" ]; then
    if t=$(timed "$fwhost" iscsi-boot --images "$BENCH_HOST_IMAGES" --target "$url"); then so_ms+=("$t"); else
      echo "bench: fwhost iscsi-boot --images $BENCH_HOST_IMAGES failed" >&2
      status=1
    fi
  fi
  if t=$(timed iscsi-inq "$url"); then li_ms+=("$t"); else
    echo "bench: iscsi-inq failed" >&2
    status=1
  fi
done
ms() { awk '{ printf "%.2f", $1 / 1000 }'; }
ratio() { if [ -n "$1" ] && [ -n "$2" ]; then awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; else echo -; fi; }
# The median of the runs in ms, or nothing when none succeeded.
median_ms() { (($#)) || return 0; printf '%s\n' "$@" | median | ms; }
fl=$(median_ms "${fw_ms[@]}")
sl=$(median_ms "${so_ms[@]}")
ll=$(median_ms "${li_ms[@]}")
what="fwhost iscsi-boot (login, INQUIRY, READ CAPACITY, blocks, iBFT)"
echo
echo "boot latency, process start to exit, median of $latency_runs runs each, taking turns:"
if [ -n "${BENCH_HOST_IMAGES:-}" ]; then
  echo "  $what"
  printf '    %-62s %8s ms\n' "${BENCH_IMAGES:+PE images in $BENCH_IMAGES}" "${fl:--}"
  printf '    %-62s %8s ms\n' "host shared objects in $BENCH_HOST_IMAGES" "${sl:--}"
else
  printf '  %-64s %8s ms\n' "$what" "${fl:--}"
fi
printf '  %-64s %8s ms\n' "iscsi-inq (login, INQUIRY, logout)" "${ll:--}"
if [ -n "${BENCH_HOST_IMAGES:-}" ]; then
  printf '  %-64s %8s\n' "ratio, ${BENCH_IMAGES:+PE images}" "$(ratio "$fl" "$ll")"
  printf '  %-64s %8s\n' "ratio, host shared objects" "$(ratio "$sl" "$ll")"
else
  printf '  %-64s %8s\n' "ratio" "$(ratio "$fl" "$ll")"
fi
exit $status
