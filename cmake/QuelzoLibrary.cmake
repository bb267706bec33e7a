# quelzo_module(<target> DIR <folder under src/> [USES <modules and libraries>] [PRIVATE <libraries>]
#               [EXCLUDE <files or folders>])
# One static library per module folder: its sources are globbed recursively (a new file joins its module), its
# public headers live under <folder>/include/quelzo/<module>/. A module sees the headers of itself and of what it
# USES, nothing else, so an include against the layering does not compile. PRIVATE libraries serve only its sources.
function(quelzo_module target)
  cmake_parse_arguments(ARG "" "DIR" "USES;PRIVATE;EXCLUDE" ${ARGN})
  set(root ${QUELZO_SRC_DIR}/${ARG_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/*.cpp)
  foreach(file IN LISTS ARG_EXCLUDE)
    if(IS_DIRECTORY ${root}/${file})
      list(FILTER sources EXCLUDE REGEX "^${root}/${file}/")  # a module of its own inside this one
    else()
      list(REMOVE_ITEM sources ${root}/${file})
    endif()
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root}/include)
  target_link_libraries(${target} PUBLIC ${ARG_USES} PRIVATE ${ARG_PRIVATE})
endfunction()
