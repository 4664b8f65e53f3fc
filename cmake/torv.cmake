# Helpers that keep each folder's CMakeLists.txt short.

# torv_library(<name> SRCS <files> [DEPS <targets>])
# A static library of one module folder.
function(torv_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# torv_proto_library(<name> PROTOS <files> [PLUGIN <executable target>]
#                    [DEPS <targets>])
# Generates C++ for the .proto files (imports are relative to the source
# root) and builds them into a static library. A PLUGIN runs in the same
# protoc call, right after the C++ generator, so that it can add code at the
# insertion points of the generated .pb.h and .pb.cc files.
function(torv_proto_library name)
  cmake_parse_arguments(ARG "" "PLUGIN" "PROTOS;DEPS" ${ARGN})
  set(plugin_options)
  set(plugin_target)
  if(ARG_PLUGIN)
    set(plugin_options --plugin=protoc-gen-torv=$<TARGET_FILE:${ARG_PLUGIN}>
                       --torv_out=${CMAKE_BINARY_DIR})
    set(plugin_target ${ARG_PLUGIN})
  endif()
  set(sources)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(absolute ${proto} ABSOLUTE)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${absolute})
    string(REGEX REPLACE "\\.proto$" "" stem ${relative})
    set(outputs ${CMAKE_BINARY_DIR}/${stem}.pb.cc ${CMAKE_BINARY_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${PROTOC} --cpp_out=${CMAKE_BINARY_DIR} ${plugin_options}
              -I${CMAKE_SOURCE_DIR} ${absolute}
      DEPENDS ${absolute} ${plugin_target}
      COMMENT "Generating C++ for ${relative}"
      VERBATIM)
    list(APPEND sources ${outputs})
  endforeach()
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-w")
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PkgConfig::PROTOBUF)
endfunction()

# torv_test(<name> SRCS <files> [DEPS <targets>])
# A GoogleTest program registered with CTest. Tests find their fixtures
# through TORV_SOURCE_DIR and built programs through TORV_BINARY_DIR.
function(torv_test name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock_main)
  target_compile_definitions(${name} PRIVATE
    TORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TORV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# torv_fuzzer(<name> SRCS <files> [DEPS <targets>] CORPUS <folder>)
# A fuzz target: SRCS define LLVMFuzzerTestOneInput (and may define
# LLVMFuzzerInitialize). CORPUS is a folder beside the target, relative to the
# current source folder, holding the committed seeds and every reproducer of a
# crash ever found. Every build replays the whole folder through the target
# as a GoogleTest program (<name>_replay_test), so CI checks the corpus on
# each change; with -DTORV_FUZZ=ON (clang-16, see cmake/sanitizers.cmake) the
# libFuzzer program <name> is built too, as part of the target torv_fuzzers.
# Both find fixtures through TORV_SOURCE_DIR, as tests do. The build folder's
# fuzzers.txt lists every target as "<name> <corpus folder>" for scripts/fuzz.
function(torv_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SRCS;DEPS" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "torv_fuzzer(${name}): CORPUS is required")
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  torv_test(${name}_replay_test
    SRCS ${ARG_SRCS} ${CMAKE_SOURCE_DIR}/fuzz/corpus_replay_test.cc
    DEPS ${ARG_DEPS})
  target_compile_definitions(${name}_replay_test PRIVATE
    TORV_FUZZ_CORPUS="${corpus}")
  set_property(GLOBAL APPEND PROPERTY TORV_FUZZERS "${name} ${corpus}")
  if(TORV_FUZZ)
    add_executable(${name} ${ARG_SRCS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_compile_definitions(${name} PRIVATE
      TORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TORV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(torv_fuzzers ${name})
  endif()
endfunction()

if(TORV_FUZZ)
  add_custom_target(torv_fuzzers)
endif()

# Writes fuzzers.txt once every folder has declared its targets.
function(torv_write_fuzzer_list)
  get_property(fuzzers GLOBAL PROPERTY TORV_FUZZERS)
  list(JOIN fuzzers "\n" lines)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${lines}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL torv_write_fuzzer_list)
