# Cross build for 64-bit ARM boards (Debian arm64) with Debian's cross
# compiler (g++-aarch64-linux-gnu):
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# ctest runs the tests under qemu-user (qemu-user-static), which finds the
# target's C library under /usr/aarch64-linux-gnu; no binfmt registration
# is needed.
set(RUDIDU_TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(RUDIDU_QEMU qemu-aarch64-static)
set(RUDIDU_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
