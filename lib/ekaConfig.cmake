# find_package(eka CONFIG): the targets eka::eka (libeka, eka_*) and
# eka::voza (libvoza, voza_*, uses eka::eka), shared; eka::eka_static and
# eka::voza_static link the static archives. These four are also the
# package's components; asking for any other one fails as REQUIRED says.
set(_eka_components eka voza eka_static voza_static)
foreach(_eka_component IN LISTS eka_FIND_COMPONENTS)
  if(_eka_component IN_LIST _eka_components)
    set(eka_${_eka_component}_FOUND TRUE)
  else()
    set(eka_${_eka_component}_FOUND FALSE)
    if(eka_FIND_REQUIRED_${_eka_component})
      set(eka_FOUND FALSE)
      string(REPLACE ";" " " _eka_known "${_eka_components}")
      set(eka_NOT_FOUND_MESSAGE
          "eka has no component \"${_eka_component}\" (its components: ${_eka_known})")
    endif()
  endif()
endforeach()
unset(_eka_component)
unset(_eka_components)
unset(_eka_known)
if(DEFINED eka_FOUND AND NOT eka_FOUND)
  return()
endif()

include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/ekaTargets.cmake")
