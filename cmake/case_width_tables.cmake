# The generator of the case and width tables, built only on request:
#   cmake -DTORV_GENERATE_CASE_WIDTH_TABLES=ON <build folder>
#   cmake --build <build folder> --target regenerate_case_width_tables
# rewrites util/utf8/internal/case_width_tables.cc from ICU's Unicode data.
# The normal build compiles the committed tables and needs neither.
option(TORV_GENERATE_CASE_WIDTH_TABLES
       "Build the generator of the case and width tables" OFF)

if(TORV_GENERATE_CASE_WIDTH_TABLES)
  add_executable(generate_case_width_tables
    ${CMAKE_SOURCE_DIR}/scripts/case_width_tables/generate.cc
    ${CMAKE_SOURCE_DIR}/scripts/case_width_tables/machine_check.cc)
  target_link_libraries(generate_case_width_tables PRIVATE
    util_utf8 PkgConfig::ICU)
  add_custom_target(regenerate_case_width_tables
    COMMAND generate_case_width_tables
            util/utf8/internal/case_width_tables.cc
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Generating util/utf8/internal/case_width_tables.cc"
    VERBATIM)
endif()
