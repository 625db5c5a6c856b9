#!/usr/bin/env bash
# Installs what the build needs when it is missing (Debian packages only), then configures the
# build directory with CMake + Ninja and clang 14.
set -euo pipefail
build_dir=${1:-build}
sanitize=${2:-0}

# The CUDA 13 headers and libraries the vendor layers are built and tested against: not Debian
# packages, so they are checked first and named when missing, never installed here.
cuda_dirs=(/usr/local/cuda /usr/local/cuda-13.0)
cuda_missing=()
for h in cuda_runtime_api.h cublas_v2.h cublasLt.h curand.h nvrtc.h; do
  found=0
  for d in "${cuda_dirs[@]/%//include}" /usr/include; do [ -f "$d/$h" ] && found=1; done
  [ $found = 1 ] || cuda_missing+=("$h")
done
for l in libcudart.so libcublas.so libcublasLt.so libcurand.so libnvrtc.so; do
  found=0
  for d in "${cuda_dirs[@]/%//lib}" "${cuda_dirs[@]/%//lib64}"; do [ -e "$d/$l" ] && found=1; done
  ldconfig -p 2>/dev/null | grep -q "^[[:space:]]*$l " && found=1
  [ $found = 1 ] || cuda_missing+=("$l")
done
if [ ${#cuda_missing[@]} -gt 0 ]; then
  echo "setup: the CUDA 13 toolkit's headers and libraries are needed (under /usr/local/cuda or /usr/local/cuda-13.0); missing: ${cuda_missing[*]}" >&2
  exit 1
fi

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
