# Regenerates the sample archive and compares it with the committed one.
# EMULATOR, when set, runs the generator (wine, for a Windows build).
execute_process(COMMAND ${EMULATOR} ${GENERATOR} ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make_sample failed: ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${COMMITTED} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "examples/sample.pak is stale: run make_sample examples/sample.pak")
endif()
