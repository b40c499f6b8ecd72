#!/usr/bin/env bash
# Installs what the AArch64 Linux test run needs, only when missing: the cross
# compilers, the arm64 GoogleTest and C/C++ libraries, and the user-mode
# emulator that runs the cross-built tests on this machine.
set -euo pipefail
packages=(
  qemu-user gcc-aarch64-linux-gnu g++-aarch64-linux-gnu
  libc6-dev:arm64 libstdc++-12-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
)
export DEBIAN_FRONTEND=noninteractive
updated=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "adding the arm64 architecture"
  dpkg --add-architecture arm64
  apt-get update -qq
  updated=1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  ((updated)) || apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
