# Instrumented builds, each in a build folder of its own (with line tables,
# so that reports name source lines):
#   -DTORV_SANITIZE=ON  (g++ or clang) the whole project and its tests with
#                       AddressSanitizer and UndefinedBehaviorSanitizer, any
#                       report ending the process (scripts/test --sanitize).
#   -DTORV_FUZZ=ON      (clang-16) the same sanitizers plus libFuzzer's
#                       coverage instrumentation on every source, so that the
#                       fuzz programs see the whole project (scripts/fuzz).
# Both turn on the standard library's own checks (_GLIBCXX_ASSERTIONS), so
# that an index past the end of a vector or string, or front() of an empty
# one, stops the program where it happens instead of reading a neighbour.
set(torv_sanitizers address,undefined)
if(TORV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR
      "TORV_FUZZ needs clang (clang++-16); this build uses "
      "${CMAKE_CXX_COMPILER_ID}. Run scripts/fuzz, or configure with "
      "-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16.")
  endif()
  set(torv_sanitizers fuzzer-no-link,${torv_sanitizers})
endif()
if(TORV_SANITIZE OR TORV_FUZZ)
  add_compile_options(-fsanitize=${torv_sanitizers}
                      -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g1
                      -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=${torv_sanitizers})
endif()
