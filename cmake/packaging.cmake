# Debian packages, one per install component:
#   rudidu        the rudidu program, its manual page and bash completion
#   libeka1       the shared libraries libeka.so.1 and libvoza.so.1
#   libeka-dev    headers, .so links, static libraries, pkg-config files,
#                 the CMake package and the section 3 manual pages
#   eka-agentsim  the agent simulator and its manual page
#
#   cpack -G DEB --config build/CPackConfig.cmake
set(doc_root ${PROJECT_BINARY_DIR}/debian-doc)
set(deb_components rudidu libeka1 libeka-dev eka-agentsim)

# Every package carries its copyright file and a compressed changelog
# (a native package: the upstream version is the package version).
string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
function(rudidu_package_docs component)
  set(dir ${doc_root}/${component})
  file(MAKE_DIRECTORY ${dir})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${dir}/copyright COPYONLY)
  file(WRITE ${dir}/changelog
    "${component} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}.\n\n"
    " -- rudidu maintainers <rudidu@example.org>  ${deb_date}\n")
  execute_process(COMMAND gzip -9 -n -f ${dir}/changelog)
  install(FILES ${dir}/copyright ${dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endfunction()
foreach(component IN LISTS deb_components)
  rudidu_package_docs(${component})
endforeach()

set(CPACK_PACKAGE_NAME rudidu)
set(CPACK_PACKAGE_VENDOR "rudidu maintainers")
set(CPACK_PACKAGE_CONTACT "rudidu maintainers <rudidu@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL ${deb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/rudidu")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_RUDIDU_PACKAGE_NAME rudidu)
set(CPACK_DEBIAN_RUDIDU_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUDIDU_DESCRIPTION "control tool for the device-management agent
rudidu lets shell scripts and operators use the device-management agent
that runs on this machine: post data items, alarms and events, wait for
the cloud's next change of a data item, serve remote actions, transfer
files and print the agent's status.")

set(CPACK_DEBIAN_LIBEKA1_PACKAGE_NAME libeka1)
set(CPACK_DEBIAN_LIBEKA1_PACKAGE_SECTION libs)
# A shlibs file, and ldconfig through a trigger rather than maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBEKA1_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_LIBEKA1_DESCRIPTION "client libraries of the device-management agent
libeka is the agent client library (eka_*: the agent's local protocol,
telemetry objects, actions, file transfer and a thin platform layer);
libvoza is the command layer on top of it (voza_*: one function per
operation).")

set(CPACK_DEBIAN_LIBEKA-DEV_PACKAGE_NAME libeka-dev)
set(CPACK_DEBIAN_LIBEKA-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBEKA-DEV_PACKAGE_DEPENDS "libeka1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_LIBEKA-DEV_DESCRIPTION "client libraries of the device-management agent - development files
Headers, static libraries, pkg-config files (eka, voza) and the CMake
package (find_package(eka) gives eka::eka and eka::voza) of libeka and
libvoza.")

set(CPACK_DEBIAN_EKA-AGENTSIM_PACKAGE_NAME eka-agentsim)
set(CPACK_DEBIAN_EKA-AGENTSIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_EKA-AGENTSIM_DESCRIPTION "simulator of the device-management agent
eka-agentsim stands in for the agent daemon: it serves the agent's
message queue protocol, journals every message it receives and can be
steered to answer as the agent and the cloud would, for tests and demos.")

# python3-eka: the Python binding (pure Python, Architecture: all), on
# exactly this libeka1.
rudidu_package_docs(python3-eka)
list(APPEND CPACK_COMPONENTS_ALL python3-eka)
set(CPACK_DEBIAN_PYTHON3-EKA_PACKAGE_NAME python3-eka)
set(CPACK_DEBIAN_PYTHON3-EKA_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON3-EKA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON3-EKA_PACKAGE_DEPENDS "libeka1 (= ${PROJECT_VERSION}), python3")
set(CPACK_DEBIAN_PYTHON3-EKA_DESCRIPTION "Python binding of the device-management agent's client library
The module eka lets Python programs use the device-management agent:
post data items, alarms and events, wait for the cloud's changes of a data
item, serve remote actions and transfer files, with context managers,
exceptions and time-outs in seconds. Pure Python over libeka.so.1.")

include(CPack)
