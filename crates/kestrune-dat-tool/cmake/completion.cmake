# Writes the bash completion script the tool prints for `completion bash`.
# cmake -DTOOL=path/to/kestrune-dat -DOUTPUT=path/to/script -P completion.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${TOOL} completion bash
  OUTPUT_VARIABLE script ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR script STREQUAL "")
  message(FATAL_ERROR "${TOOL} completion bash failed (${status}): ${errors}")
endif()
# A failed run leaves no half-written script behind to look up to date.
file(WRITE ${OUTPUT}.tmp "${script}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
