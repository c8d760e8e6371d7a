# Makes the Debian package of the build BUILD_DIR with CPACK in a scratch folder of the build and
# checks it: lintian finds no error in it, and its control archive holds the control file and the
# checksums alone, with no maintainer script and no conffiles, so that `dpkg -r` removes the
# package whole instead of leaving it in the config-files state. Skipped, saying why, where
# lintian or dpkg-deb is missing.
cmake_minimum_required(VERSION 3.25)

foreach(tool lintian dpkg-deb)
  find_program(${tool}_program ${tool})
  if(NOT ${tool}_program)
    message("${tool} is not installed, so the Debian package is not checked")
    return()
  endif()
endforeach()

set(scratch ${BUILD_DIR}/debian-package-test)
file(REMOVE_RECURSE ${scratch})
execute_process(COMMAND ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${scratch}
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
file(GLOB package ${scratch}/*.deb)
list(LENGTH package package_count)
if(NOT status EQUAL 0 OR NOT package_count EQUAL 1)
  message(FATAL_ERROR "cpack made no single Debian package (${status}):\n${out}")
endif()

set(failures "")
execute_process(COMMAND ${lintian_program} --fail-on error ${package}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  string(APPEND failures "lintian finds errors (${status}):\n${out}${err}")
endif()

execute_process(COMMAND ${dpkg-deb_program} --ctrl-tarfile ${package} COMMAND tar --list
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
string(REPLACE "\n" ";" control_files "${out}")
list(REMOVE_ITEM control_files "")
list(SORT control_files)
if(NOT status EQUAL 0 OR NOT control_files STREQUAL "./control;./md5sums")
  string(APPEND failures "the control archive holds more than the control file and the checksums "
    "(${status}):\n${out}${err}")
endif()

file(REMOVE_RECURSE ${scratch})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
