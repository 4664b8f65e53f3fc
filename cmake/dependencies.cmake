# The Debian packages the build uses. scripts/setup installs all of them.
find_package(PkgConfig REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libcrypto)

find_program(PROTOC protoc REQUIRED)
find_library(PROTOC_LIBRARY protoc REQUIRED)

# Abseil is linked from its static archives: a program that maps forty-odd
# shared libraries as it starts spends longer in the dynamic loader than in
# scanning a small game folder. No shared library we use links Abseil.
get_directory_property(imported_targets IMPORTED_TARGETS)
foreach(target IN LISTS imported_targets)
  if(NOT target MATCHES "^absl::")
    continue()
  endif()
  get_target_property(location ${target} IMPORTED_LOCATION_NONE)
  if(NOT location MATCHES "^(.*/libabsl_[a-z0-9_]+)\\.so[.0-9]*$")
    continue()
  endif()
  set(archive "${CMAKE_MATCH_1}.a")
  if(EXISTS "${archive}")
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION_NONE "${archive}"
      IMPORTED_NO_SONAME TRUE)
  endif()
endforeach()
