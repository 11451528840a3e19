# The tests' libraries for a cross build: GoogleTest built from Debian's
# sources (package googletest) with the target's compiler and flags, and
# nlohmann-json, whose headers are the same for every architecture, from
# the host. Sets GTest_FOUND and nlohmann_json_FOUND.
set(GTest_FOUND FALSE)
set(gtest_source /usr/src/googletest)
if(NOT EXISTS ${gtest_source}/CMakeLists.txt)
  message(STATUS "GoogleTest sources not found in ${gtest_source}: the tests are skipped (scripts/deps.sh installs package googletest)")
  return()
endif()

set(BUILD_GMOCK OFF CACHE BOOL "GoogleTest for the target: gtest only")
set(INSTALL_GTEST OFF CACHE BOOL "GoogleTest for the target: not installed")
add_subdirectory(${gtest_source} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
if(NOT TARGET GTest::gtest_main) # the sources name them so since 1.11
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

set(GTest_FOUND TRUE)

# Only the nlohmann directory, not the host's whole /usr/include, which
# holds the host's C library headers. Without it, tests/ skips the tests
# that need it.
set(nlohmann_json_FOUND FALSE)
if(EXISTS /usr/include/nlohmann/json.hpp AND NOT CMAKE_DISABLE_FIND_PACKAGE_nlohmann_json)
  set(json_root ${PROJECT_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${json_root})
  if(NOT EXISTS ${json_root}/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${json_root}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${json_root})
  set(nlohmann_json_FOUND TRUE)
endif()
