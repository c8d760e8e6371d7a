# Warnings as errors for the project's own code; third-party headers come in as system headers.
function(dare_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
