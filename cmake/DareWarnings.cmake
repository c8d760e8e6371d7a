# Warnings as errors for the project's own code; third-party headers come in as system headers.
function(dare_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 at -O3 warns of overlapping copies inside std::string's operator+ that cannot happen
  # (a false positive of its -Wrestrict), which would stop the release build on ordinary code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()
