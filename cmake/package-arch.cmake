# The target's Debian architecture (the toolchain files set
# RUDIDU_DEB_ARCH), which a cross build's packages and every static archive
# name, and cpack's own settings per generator (cpack-options.cmake.in).
if(NOT RUDIDU_DEB_ARCH)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(RUDIDU_DEB_ARCH arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(RUDIDU_DEB_ARCH armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(RUDIDU_DEB_ARCH amd64)
  elseif(CMAKE_CROSSCOMPILING)
    message(WARNING "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: set RUDIDU_DEB_ARCH")
  endif()
endif()
if(RUDIDU_DEB_ARCH)
  set(RUDIDU_PACKAGE_ARCH ${RUDIDU_DEB_ARCH})
else()
  set(RUDIDU_PACKAGE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/cpack-options.cmake.in
  ${PROJECT_BINARY_DIR}/cpack-options.cmake.gen @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/cpack-options.cmake
  INPUT ${PROJECT_BINARY_DIR}/cpack-options.cmake.gen)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-options.cmake)
