#!/usr/bin/env bash
# Installs what the build needs when it is missing (Debian packages only), then configures the
# build directory with CMake + Ninja and clang 14.
set -euo pipefail
build_dir=${1:-build}
sanitize=${2:-0}

pkgs=(clang-14 llvm-14-dev libtbb-dev libclang-rt-14-dev cmake ninja-build libgtest-dev libgmock-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

san=OFF
tsan=OFF
[ "$sanitize" = "1" ] && san=ON
[ "$sanitize" = "thread" ] && tsan=ON
if [ ! -f "$build_dir/build.ninja" ] || ! grep -q "NEMBRA_SANITIZE:BOOL=$san" "$build_dir/CMakeCache.txt" 2>/dev/null ||
   ! grep -q "NEMBRA_SANITIZE_THREAD:BOOL=$tsan" "$build_dir/CMakeCache.txt" 2>/dev/null; then
  cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEMBRA_SANITIZE=$san -DNEMBRA_SANITIZE_THREAD=$tsan
fi
