# cmake -DSTRIP=... -DEXECUTABLE=... -P stripped_size.cmake
# Writes EXECUTABLE.stripped and prints both sizes.
execute_process(COMMAND ${STRIP} -o ${EXECUTABLE}.stripped ${EXECUTABLE} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${STRIP} failed on ${EXECUTABLE}")
endif()
file(SIZE ${EXECUTABLE} full)
file(SIZE ${EXECUTABLE}.stripped stripped)
get_filename_component(name ${EXECUTABLE} NAME)
message(STATUS "${name}: ${stripped} bytes stripped (${name}.stripped), ${full} bytes with symbols")
