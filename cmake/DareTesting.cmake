include(GoogleTest)

# The test areas whose programs run no host runtime: Foundation's and the test support's own.
set(DARE_AREAS_BELOW_THE_HOST foundation support)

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
  # The area is the test's folder (foundation, host, module, dare...). Outside the areas below
  # the host, scenarios count the host runtime's objects, strings and locks too.
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(area IN_LIST DARE_AREAS_BELOW_THE_HOST)
    set(support dare_test_support)
  else()
    set(support dare_host_test_support)
  endif()
  add_executable(${name} ${file})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES} ${support} GTest::gtest GTest::gtest_main Threads::Threads)
  dare_warnings(${name})
  # Labelled with the area, so that a run can pick areas.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${area})
endfunction()
