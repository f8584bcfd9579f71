# cmake -DDIR=<launcher folder> -DOUT=<zip> -P LauncherZip.cmake
# The self-update package: the launcher folder's contents, paths relative to it. Only the
# files the build puts there; logs, config.json or anything a run left behind stay out.
set(_entries)
foreach(_name halvorn.exe halvorn-cli.exe halvorn-publish.exe helper languages assets fonts licenses)
  if(EXISTS ${DIR}/${_name})
    list(APPEND _entries ${_name})
  endif()
endforeach()
file(REMOVE ${OUT}.tmp)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}.tmp --format=zip -- ${_entries}
  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "could not write ${OUT}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
