# Runs one replay with a temporary folder of its own and fails when the replay fails or
# leaves anything in that folder.
# cmake -DREPLAY=<fuzz_replay_x> -DCORPUS=<dir> -DTEMP=<empty folder> -P replay_leaves_nothing.cmake
file(REMOVE_RECURSE ${TEMP})
file(MAKE_DIRECTORY ${TEMP})
execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${TEMP} ${REPLAY} ${CORPUS} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${REPLAY} failed: ${rc}")
endif()
file(GLOB left ${TEMP}/*)
file(REMOVE_RECURSE ${TEMP})
if(left)
  message(FATAL_ERROR "the replay left temporary files behind: ${left}")
endif()
