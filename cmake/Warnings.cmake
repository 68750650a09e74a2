# Warnings for the project's own targets (not for third-party code).
function(cvflash_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Wno-unused-parameter)
  endif()
endfunction()
