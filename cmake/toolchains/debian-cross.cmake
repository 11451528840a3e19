# What the two toolchain files share: Debian's cross compiler for
# RUDIDU_TARGET_TRIPLE, the target's libraries under /usr/<triple>, and
# qemu-user as the emulator through which CTest starts target programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${RUDIDU_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${RUDIDU_TARGET_TRIPLE}-g++)
# Installed libraries go to lib/<triple>, as Debian has them.
set(CMAKE_LIBRARY_ARCHITECTURE ${RUDIDU_TARGET_TRIPLE})

set(CMAKE_FIND_ROOT_PATH /usr/${RUDIDU_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target's .pc files only (multiarch and cross
# directories, and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR}
  "/usr/lib/${RUDIDU_TARGET_TRIPLE}/pkgconfig:/usr/${RUDIDU_TARGET_TRIPLE}/lib/pkgconfig:/usr/share/pkgconfig")

# Without binfmt, a target program runs only when started through qemu;
# -L gives it the target's dynamic loader and C library.
set(CMAKE_CROSSCOMPILING_EMULATOR ${RUDIDU_QEMU} -L /usr/${RUDIDU_TARGET_TRIPLE})
