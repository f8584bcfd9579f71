# Runs at install time: $(prefix)/bin/halvorn-cli and halvorn-publish as relative links to
# the programs in the launcher folder, so that the commands are on PATH while the programs
# stay beside their languages/, assets/ and helper/. DESTDIR stages the links too.
# Needs HALVORN_INSTALL_DIR.
set(_dir "${HALVORN_INSTALL_DIR}")
if(NOT IS_ABSOLUTE "${_dir}")
  set(_dir "${CMAKE_INSTALL_PREFIX}/${_dir}")
endif()
set(_bin "${CMAKE_INSTALL_PREFIX}/bin")
cmake_path(RELATIVE_PATH _dir BASE_DIRECTORY "${_bin}" OUTPUT_VARIABLE _target)
set(_staged "$ENV{DESTDIR}${_bin}")
file(MAKE_DIRECTORY "${_staged}")
foreach(_program halvorn-cli halvorn-publish)
  message(STATUS "Installing: ${_staged}/${_program} -> ${_target}/${_program}")
  file(REMOVE "${_staged}/${_program}")
  file(CREATE_LINK "${_target}/${_program}" "${_staged}/${_program}" SYMBOLIC)
endforeach()
