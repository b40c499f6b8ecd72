#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when
# missing, and any further packages named as arguments (make bench's peer).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  clang lld llvm libclang-rt-14-dev
  tgt dnsmasq-base iproute2
  nlohmann-json3-dev
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
