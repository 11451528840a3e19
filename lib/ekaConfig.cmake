# find_package(eka CONFIG): the targets eka::eka (libeka, eka_*) and
# eka::voza (libvoza, voza_*, uses eka::eka), shared; eka::eka_static and
# eka::voza_static link the static archives.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/ekaTargets.cmake")
