# Cross build for 64-bit Arm Linux with the same clang 14 as the native build
# (cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake, or `make test ARCH=aarch64`).
#
# The C++ runtime, glibc and binutils come from Debian's cross packages (libstdc++-12-dev-arm64-cross,
# libgcc-12-dev-arm64-cross, binutils-aarch64-linux-gnu); oneTBB and GoogleTest are the arm64
# multiarch packages under /usr/lib/aarch64-linux-gnu. Test binaries run under qemu-aarch64, which
# finds the arm64 loader and libraries that multiarch installs under /lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(NEMBRA_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${NEMBRA_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${NEMBRA_CROSS_TRIPLE})
set(CMAKE_ASM_COMPILER_TARGET ${NEMBRA_CROSS_TRIPLE})

# The target's binutils (clang drives aarch64-linux-gnu-ld itself); nm and friends for the tests
# and scripts that read the built files.
find_program(CMAKE_AR NAMES ${NEMBRA_CROSS_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${NEMBRA_CROSS_TRIPLE}-ranlib REQUIRED)
find_program(CMAKE_NM NAMES ${NEMBRA_CROSS_TRIPLE}-nm REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${NEMBRA_CROSS_TRIPLE}-objdump)
find_program(CMAKE_READELF NAMES ${NEMBRA_CROSS_TRIPLE}-readelf)
find_program(CMAKE_STRIP NAMES ${NEMBRA_CROSS_TRIPLE}-strip)

# ctest (and test discovery) run every target binary through the emulator.
find_program(NEMBRA_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${NEMBRA_QEMU_AARCH64})

# Libraries, headers and CMake packages of the target only; programs (LLVM's cmake files for the
# meter plugin, which is built for the build machine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${NEMBRA_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
