# Build helpers shared by the layers, tests and benchmarks.

# A layer is a static library of every .cc file in its directory.
function(rudidu_layer name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cc)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(ARGN)
    target_link_libraries(${name} PUBLIC ${ARGN})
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
