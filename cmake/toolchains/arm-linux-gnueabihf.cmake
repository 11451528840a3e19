# Cross build for 32-bit ARM boards (Debian armhf) with Debian's cross
# compiler (g++-arm-linux-gnueabihf):
#   cmake -S . -B build-armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
# ctest runs the tests under qemu-user (qemu-user-static), which finds the
# target's C library under /usr/arm-linux-gnueabihf; no binfmt
# registration is needed.
#
# time_t is 64-bit (-D_TIME_BITS=64), as Debian 13 builds armhf, so that
# time-outs and time stamps hold past 2038. -DRUDIDU_TIME64=OFF keeps the
# C library's 32-bit default.
set(RUDIDU_TARGET_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RUDIDU_QEMU qemu-arm-static)
set(RUDIDU_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

option(RUDIDU_TIME64 "64-bit time_t on 32-bit ARM" ON)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RUDIDU_TIME64)
if(RUDIDU_TIME64)
  set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
  set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
endif()
