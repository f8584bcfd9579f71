# Runs at install time, when the prefix in use is known (cmake --install --prefix): the
# desktop entry starts the launcher in its own folder, where it keeps config.json,
# settings.bin and launcher.log. DESTDIR only stages the files, so it is not in the entry.
# Needs HALVORN_DESKTOP_TEMPLATE, HALVORN_DESKTOP_OUT and HALVORN_INSTALL_DIR.
set(_dir "${HALVORN_INSTALL_DIR}")
if(NOT IS_ABSOLUTE "${_dir}")
  set(_dir "${CMAKE_INSTALL_PREFIX}/${_dir}")
endif()
cmake_path(ABSOLUTE_PATH _dir NORMALIZE)
string(REGEX REPLACE "(.)/$" "\\1" _dir "${_dir}")

# Path is a plain string value; Exec is one quoted argument (", `, $ and \ escaped inside
# the quotes, then every \ escaped again as a string value, % doubled).
string(REPLACE "\\" "\\\\" HALVORN_DESKTOP_PATH "${_dir}")
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" _exec "${_dir}/halvorn")
string(REPLACE "\\" "\\\\" _exec "${_exec}")
string(REPLACE "%" "%%" _exec "${_exec}")
set(HALVORN_DESKTOP_EXEC "\"${_exec}\"")

configure_file(${HALVORN_DESKTOP_TEMPLATE} ${HALVORN_DESKTOP_OUT} @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES ${HALVORN_DESKTOP_OUT})
