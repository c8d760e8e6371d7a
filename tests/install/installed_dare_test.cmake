# Installs the build BUILD_DIR into a scratch prefix and runs the installed dare from a scratch
# working folder, with neither DARE_PLUGIN_PATH nor LD_LIBRARY_PATH set: it must load the
# installed modules and library, run the tour of the installed examples exactly as the golden
# output TOUR_GOLDEN says, and name its version VERSION, its line editing LINE_EDITING and the
# modules' versions. Every check runs; the scratch folder goes before the test reports what failed.
cmake_minimum_required(VERSION 3.25)

unset(ENV{DARE_PLUGIN_PATH})
unset(ENV{LD_LIBRARY_PATH})

set(temporary_folder /tmp)
if(NOT "$ENV{TMPDIR}" STREQUAL "")
  set(temporary_folder $ENV{TMPDIR})
endif()
execute_process(COMMAND mktemp -d ${temporary_folder}/dare-install-XXXXXX
  OUTPUT_VARIABLE scratch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# With its links resolved, as dare sees its own folder.
file(REAL_PATH ${scratch} scratch)
set(prefix ${scratch}/prefix)
set(work ${scratch}/work)
file(MAKE_DIRECTORY ${work})

function(fail message)
  set_property(GLOBAL APPEND_STRING PROPERTY failures "${message}\n")
endfunction()

function(expect_equal what actual expected)
  if(NOT actual STREQUAL expected)
    fail("${what}:\n  expected: [${expected}]\n  actual:   [${actual}]")
  endif()
endfunction()

# Runs the command in the working folder, standard input from /dev/null; sets out, err and
# status in the caller.
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${work} INPUT_FILE /dev/null TIMEOUT 60
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  set(status "${status}" PARENT_SCOPE)
endfunction()

# Runs the installed dare and checks everything it gives.
function(expect_dare what expected_out expected_err expected_status)
  run(${prefix}/bin/dare ${ARGN})
  expect_equal("${what}: standard output" "${out}" "${expected_out}")
  expect_equal("${what}: standard error" "${err}" "${expected_err}")
  expect_equal("${what}: exit status" "${status}" "${expected_status}")
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
if(NOT status EQUAL 0)
  fail("cmake --install failed (${status}):\n${out}${err}")
else()
  # What the installation holds: exactly these files.
  file(GLOB examples RELATIVE ${EXAMPLES_DIR} ${EXAMPLES_DIR}/*)
  list(TRANSFORM examples PREPEND share/dare/examples/)
  set(expected_files
    bin/dare
    include/dare/DareClassRecords.h
    include/dare/DarePluginSDK.h
    lib/dare/foundation/libFoundation.so
    lib/dare/plugins/NSErrorQVX.Info.plist
    lib/dare/plugins/NSErrorQVX.so
    lib/dare/plugins/NSFileHandleQVX.Info.plist
    lib/dare/plugins/NSFileHandleQVX.so
    lib/dare/plugins/NotificationQVX.Info.plist
    lib/dare/plugins/NotificationQVX.so
    share/doc/dare/changelog.gz
    share/doc/dare/copyright
    share/man/man1/dare.1.gz
    ${examples})
  list(SORT expected_files)
  file(GLOB_RECURSE installed_files LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
  list(SORT installed_files)
  expect_equal("the installed files" "${installed_files}" "${expected_files}")

  # The manual page and the change log, compressed, each with the version in its heading.
  run(gzip --decompress --stdout ${prefix}/share/man/man1/dare.1.gz)
  string(REGEX MATCH "\n\\.TH [^\n]*" heading "${out}")
  expect_equal("the manual page's heading" "${heading}" "\n.TH DARE 1 \"\" \"dare ${VERSION}\" \"User Commands\"")
  run(gzip --decompress --stdout ${prefix}/share/doc/dare/changelog.gz)
  string(REGEX MATCH "^[^\n]*" heading "${out}")
  expect_equal("the change log's heading" "${heading}" "dare (${VERSION}) unstable; urgency=medium")

  set(plugins ${prefix}/lib/dare/plugins)
  expect_dare("--version"
    "dare ${VERSION}\nline editing: ${LINE_EDITING}\nNSFileHandleQVX ${VERSION}\nNSErrorQVX ${VERSION}\nNotificationQVX ${VERSION}\n" "" 0
    --version)
  # Only the modules named, whatever the order of the options; one whose Info gives no
  # CFBundleShortVersionString has no line.
  expect_dare("--version with modules named" "dare ${VERSION}\nline editing: ${LINE_EDITING}\nNSErrorQVX ${VERSION}\n" "" 0
    --version --plugin ${MODULE_WITHOUT_VERSION} --plugin ${plugins}/NSErrorQVX.so)
  # A module that does not load stops dare before it prints anything.
  expect_dare("--version with a module that does not load" ""
    "dare: ./missing.so: cannot be read: No such file or directory\n" 2
    --plugin missing.so --version)

  run(${prefix}/bin/dare classes --json)
  expect_equal("classes --json: exit status" "${status}" 0)
  string(JSON module_count ERROR_VARIABLE json_error LENGTH "${out}" modules)
  set(module_files "")
  if(json_error)
    fail("classes --json gives no list of modules (${json_error}):\n${out}")
  else()
    math(EXPR last "${module_count} - 1")
    foreach(index RANGE ${last})
      string(JSON file GET "${out}" modules ${index} file)
      list(APPEND module_files ${file})
    endforeach()
  endif()
  expect_equal("the modules loaded" "${module_files}" "${plugins}/NSFileHandleQVX.so;${plugins}/NSErrorQVX.so;${plugins}/NotificationQVX.so")

  # The dynamic loader's account of the libraries dare loads: Foundation from the installation.
  run(${CMAKE_COMMAND} -E env LD_TRACE_LOADED_OBJECTS=1 ${prefix}/bin/dare)
  string(FIND "${out}" "libFoundation.so => ${prefix}/bin/../lib/dare/foundation/libFoundation.so (" installed_foundation)
  string(FIND "${out}" "${BUILD_DIR}" build_tree)
  if(installed_foundation EQUAL -1 OR NOT build_tree EQUAL -1)
    fail("dare does not load Foundation from the installation alone:\n${out}${err}")
  endif()

  file(READ ${TOUR_GOLDEN} tour)
  expect_dare("the tour" "${tour}" "" 0 run ${prefix}/share/dare/examples/tour.dare)
  file(GLOB left_behind ${work}/*)
  expect_equal("what the tour left in the working folder" "${left_behind}" "")

  # The plug-in SDK compiles on its own, from its folder in the installation's include folder.
  file(WRITE ${work}/module.cpp "#include <dare/DarePluginSDK.h>\n#include <dare/DareClassRecords.h>\n")
  run(${CXX_COMPILER} -std=c++20 -fsyntax-only -I${prefix}/include module.cpp)
  expect_equal("the installed SDK headers on their own" "${status}: ${err}" "0: ")
endif()

file(REMOVE_RECURSE ${scratch})
get_property(failures GLOBAL PROPERTY failures)
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
