include(GoogleTest)

# dare_add_test(FILE [LIBRARIES lib...] [TIMEOUT seconds])
# Turns one test source file into a test program named after it and registers each of its
# test cases with CTest; every case runs in a process of its own and fails when it outlives
# its timeout, so that a hung read cannot stall the run.
function(dare_add_test file)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBRARIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  get_filename_component(name ${file} NAME_WE)
  add_executable(${name} ${file})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES} dare_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  dare_warnings(${name})
  # Labelled with the area's folder (foundation, host, module, dare), so that a run can pick areas.
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${area})
endfunction()
