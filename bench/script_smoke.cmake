# Runs `DARE run SCRIPT ARGUMENT` with the modules of DARE's build tree and fails unless it exits
# with 0, prints nothing on standard error and exactly the line EXPECTED on standard output.
cmake_minimum_required(VERSION 3.25)

unset(ENV{DARE_PLUGIN_PATH})
execute_process(COMMAND ${DARE} run ${SCRIPT} ${ARGUMENT} INPUT_FILE /dev/null TIMEOUT 50
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status STREQUAL "0" OR NOT err STREQUAL "" OR NOT out STREQUAL "${EXPECTED}\n")
  message(FATAL_ERROR "dare run ${SCRIPT} ${ARGUMENT}: status ${status}, expected the line [${EXPECTED}]\n"
    "standard output: [${out}]\nstandard error: [${err}]")
endif()
