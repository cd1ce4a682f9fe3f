# Writes the bash completion with the command names the built kelctl lists
# from its table: cmake -DKELCTL=... -DIN=... -DOUT=... -P KelctlCompletion.cmake
execute_process(COMMAND ${KELCTL} help --commands OUTPUT_VARIABLE names RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR names STREQUAL "")
  message(FATAL_ERROR "${KELCTL} help --commands failed (${rc})")
endif()
string(STRIP "${names}" names)
string(REPLACE "\n" " " KELCTL_COMMANDS "${names}")
configure_file(${IN} ${OUT} @ONLY)
