# Helpers that keep each folder's CMakeLists.txt short.

# torv_library(<name> SRCS <files> [DEPS <targets>])
# A static library of one module folder.
function(torv_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# torv_proto_library(<name> PROTOS <files> [DEPS <targets>])
# Generates C++ for the .proto files (imports are relative to the source
# root) and builds them into a static library.
function(torv_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS" ${ARGN})
  set(sources)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(absolute ${proto} ABSOLUTE)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${absolute})
    string(REGEX REPLACE "\\.proto$" "" stem ${relative})
    set(outputs ${CMAKE_BINARY_DIR}/${stem}.pb.cc ${CMAKE_BINARY_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${PROTOC} --cpp_out=${CMAKE_BINARY_DIR} -I${CMAKE_SOURCE_DIR}
              ${absolute}
      DEPENDS ${absolute}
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

# torv_proto_library_with_plugin(<name> PLUGIN <executable target>
#                                PROTOS <files> [DEPS <targets>])
# Like torv_proto_library, but runs the protoc plugin <executable target> in
# the same protoc call, right after the C++ generator, so that the plugin can
# add code at the insertion points of the generated .pb.h and .pb.cc files.
function(torv_proto_library_with_plugin name)
  cmake_parse_arguments(ARG "" "PLUGIN" "PROTOS;DEPS" ${ARGN})
  set(sources)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(absolute ${proto} ABSOLUTE)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${absolute})
    string(REGEX REPLACE "\\.proto$" "" stem ${relative})
    set(outputs ${CMAKE_BINARY_DIR}/${stem}.pb.cc ${CMAKE_BINARY_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${PROTOC} --cpp_out=${CMAKE_BINARY_DIR}
              --plugin=protoc-gen-torv=$<TARGET_FILE:${ARG_PLUGIN}>
              --torv_out=${CMAKE_BINARY_DIR} -I${CMAKE_SOURCE_DIR} ${absolute}
      DEPENDS ${absolute} ${ARG_PLUGIN}
      COMMENT "Generating C++ for ${relative}"
      VERBATIM)
    list(APPEND sources ${outputs})
  endforeach()
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-w")
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PkgConfig::PROTOBUF)
endfunction()
