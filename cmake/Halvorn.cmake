# Helpers shared by the src/, tools/ and tests/ build files.

# halvorn_subsystem(NAME [RECURSE] [DEPS lib...] [SOURCES extra...])
# One static library per subsystem folder, built from src/<NAME>/*.cpp (with RECURSE, from
# its subfolders too: a subsystem grouped into rooms). Subsystems link only what sits
# below them, so the dependency direction is checked by the linker.
function(halvorn_subsystem name)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS;SOURCES;PRIVATE_DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  endif()
  if(NOT _srcs AND NOT ARG_SOURCES)
    # A subsystem whose first source has not landed yet still gives a linkable library.
    set(_srcs ${CMAKE_BINARY_DIR}/generated/empty_${name}.cpp)
    file(WRITE ${_srcs} "// no sources yet\n")
  endif()
  add_library(halvorn_${name} STATIC ${_srcs} ${ARG_SOURCES})
  target_include_directories(halvorn_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(halvorn_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# halvorn_put_in_launcher(TARGET [SUBDIR dir]): the executable lands in the launcher folder.
function(halvorn_put_in_launcher target)
  cmake_parse_arguments(ARG "" "SUBDIR" "" ${ARGN})
  set(_dir ${HALVORN_LAUNCHER_DIR})
  if(ARG_SUBDIR)
    set(_dir ${HALVORN_LAUNCHER_DIR}/${ARG_SUBDIR})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_dir})
endfunction()

# halvorn_windows_resources(TARGET DESCRIPTION text): on Windows, the program's version
# information (HALVORN_VERSION) and its application manifest.
function(halvorn_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
  set(HV_RES_NAME ${target})
  set(HV_RES_DESCRIPTION "${ARG_DESCRIPTION}")
  set(HV_RES_VERSION "${HALVORN_VERSION}")
  string(REPLACE "." "," HV_RES_VERSION_COMMAS "${HALVORN_VERSION}")
  set(_dir ${CMAKE_BINARY_DIR}/generated/resources)
  set(HV_RES_MANIFEST ${_dir}/${target}.manifest)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows/program.manifest.in ${HV_RES_MANIFEST} @ONLY)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows/program.rc.in ${_dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${_dir}/${target}.rc)
  set_property(SOURCE ${_dir}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS ${HV_RES_MANIFEST})
endfunction()
