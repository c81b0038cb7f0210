# cmake -DSCDOC=scdoc -DGZIP=gzip -DINPUT=page.scd -DOUTPUT=page -P scdoc.cmake
# Writes OUTPUT (roff), and OUTPUT.gz through packaging/gzip.cmake.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}.tmp
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "scdoc failed on ${INPUT}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
set(INPUT ${OUTPUT})
set(OUTPUT ${OUTPUT}.gz)
include(${CMAKE_CURRENT_LIST_DIR}/../packaging/gzip.cmake)
