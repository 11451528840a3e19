# Build helpers shared by the layers, tests and benchmarks.

# Internal headers of a layer are reached as "<dir>/header.h" through a
# private include root that holds only that layer's directory, so nothing
# sees another layer's internals unless it links <layer>_internal.
function(rudidu_internal_headers name dir)
  set(root ${PROJECT_BINARY_DIR}/internal/${dir})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${root}/${dir} SYMBOLIC)
  endif()
  add_library(${name}_internal INTERFACE)
  target_include_directories(${name}_internal INTERFACE ${root})
endfunction()

# Every short command is a new process, and each C library function that it
# calls for the first time costs a symbol lookup by the dynamic loader. On
# x86 the compiler can write the small fills, copies and lengths in place
# instead of calling memset, memcpy and strlen; other targets' compilers
# refuse the flag and keep the calls.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-minline-all-stringops RUDIDU_INLINE_STRINGOPS)

# A layer is compiled once, position independent, from every .cc file of
# its directory; the objects go into the layer's archive (for rudidu, the
# tests and the benchmarks) and into the installed libraries. Only
# include/ is public; INTERNAL names the other layers' internal headers
# that this layer uses, DEPENDS the layers below it.
function(rudidu_layer name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS;INTERNAL")
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cc)
  rudidu_internal_headers(${name} ${dir})

  add_library(${name}_objects OBJECT ${sources})
  target_compile_options(${name}_objects PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  if(RUDIDU_INLINE_STRINGOPS)
    target_compile_options(${name}_objects PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-minline-all-stringops>)
  endif()
  set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name}_objects PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name}_objects PRIVATE ${name}_internal)
  foreach(other IN LISTS arg_INTERNAL)
    target_link_libraries(${name}_objects PRIVATE ${other}_internal)
  endforeach()

  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  if(arg_DEPENDS)
    target_link_libraries(${name} PUBLIC ${arg_DEPENDS})
  endif()
endfunction()

# Link every object of the given archives, so that exported functions that
# nothing inside the program calls are still carried.
function(rudidu_whole_archive target)
  set(archives)
  foreach(lib IN LISTS ARGN)
    list(APPEND archives "$<TARGET_FILE:${lib}>")
    add_dependencies(${target} ${lib})
  endforeach()
  target_link_options(${target} PRIVATE "LINKER:--whole-archive" ${archives} "LINKER:--no-whole-archive")
endfunction()
