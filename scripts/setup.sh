#!/usr/bin/env bash
# Installs what the build needs when it is missing (Debian packages only), then configures the
# build directory with CMake + Ninja and clang 14. With arch aarch64 it also installs the cross
# C++ runtime and binutils, qemu-user and the arm64 multiarch oneTBB and GoogleTest, and configures
# the cross build from cmake/aarch64-linux-gnu.cmake.
set -euo pipefail
build_dir=${1:-build}
sanitize=${2:-0}
arch=${3:-native}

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
case "$arch" in
  native) ;;
  aarch64)
    pkgs+=(libstdc++-12-dev-arm64-cross libgcc-12-dev-arm64-cross libc6-dev-arm64-cross
           binutils-aarch64-linux-gnu qemu-user libtbb-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64) ;;
  *) echo "setup: unknown arch '$arch' (native or aarch64)" >&2; exit 1 ;;
esac

# Once arm64 is a foreign architecture, a plain name of a multiarch package is ambiguous to dpkg:
# a name without an architecture means the build machine's own (or an Architecture: all) package.
native_arch=$(dpkg --print-architecture)
installed() {
  dpkg -s "$1" >/dev/null 2>&1 || { [[ $1 != *:* ]] && dpkg -s "$1:$native_arch" >/dev/null 2>&1; }
}
missing=()
for p in "${pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  # The arm64 packages come through Debian's multiarch.
  if [ "$arch" = aarch64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo_cmd dpkg --add-architecture arm64 || true
  fi
  $sudo_cmd apt-get update -qq || true
  # The cross packages without their recommendations (qemu-user's would register binfmt handlers).
  no_recommends=()
  [ "$arch" = aarch64 ] && no_recommends=(--no-install-recommends)
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${no_recommends[@]}" "${missing[@]}" ||
    echo "setup: apt-get could not install everything" >&2
  still=()
  for p in "${missing[@]}"; do
    installed "$p" || still+=("$p")
  done
  if [ ${#still[@]} -gt 0 ]; then
    for p in "${still[@]}"; do
      echo "setup: the $arch build needs the Debian package $p, which is not installed and could not be installed" >&2
    done
    exit 1
  fi
fi

san=OFF
tsan=OFF
[ "$sanitize" = "1" ] && san=ON
[ "$sanitize" = "thread" ] && tsan=ON
if [ "$arch" = aarch64 ]; then
  toolchain="$PWD/cmake/aarch64-linux-gnu.cmake"
  compilers=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  want="CMAKE_TOOLCHAIN_FILE:FILEPATH=$toolchain"
else
  compilers=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
  want="NEMBRA_SANITIZE_THREAD:BOOL=$tsan"
fi
cache="$build_dir/CMakeCache.txt"
if [ ! -f "$build_dir/build.ninja" ] || ! grep -q "NEMBRA_SANITIZE:BOOL=$san" "$cache" 2>/dev/null ||
   ! grep -q "NEMBRA_SANITIZE_THREAD:BOOL=$tsan" "$cache" 2>/dev/null || ! grep -qF "$want" "$cache" 2>/dev/null; then
  cmake -S . -B "$build_dir" -G Ninja "${compilers[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEMBRA_SANITIZE=$san -DNEMBRA_SANITIZE_THREAD=$tsan
fi
