# Linux: the host as one static executable, with a libcurl of our own built from the pinned source
# (cmake/curl-source.sha256, fetched by scripts/setup), so that it needs nothing of the system it
# runs on: no program interpreter, no shared library. Defines CURL::libcurl for the host to link.
#
# The library is built once per source and target and shared by the build trees under build/ (the
# presets): build/_deps/curl-<version>-<hash>/<system>-<processor>/install.
# A cross build names its target the usual way (CMAKE_TOOLCHAIN_FILE, or CMAKE_C_COMPILER and
# CMAKE_C_COMPILER_TARGET), and curl's build is given the same.
#
# OSTRANE_STATIC_HOST=OFF links the system's libcurl instead (find_package), as a packager may want.

option(OSTRANE_STATIC_HOST "Link the host statically, with libcurl built from the pinned source" ON)
if(NOT OSTRANE_STATIC_HOST)
  find_package(CURL REQUIRED)
  return()
endif()

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/curl-source.sha256 pin LIMIT_COUNT 1)
if(NOT pin MATCHES "^([0-9a-f]+)  (curl_([^_]+)\\.orig\\..+)$")
  message(FATAL_ERROR "cmake/curl-source.sha256 must hold one line: <sha256>  <file>")
endif()
set(curl_sha256 ${CMAKE_MATCH_1})
set(curl_version ${CMAKE_MATCH_3})
set(OSTRANE_CURL_TARBALL ${CMAKE_SOURCE_DIR}/.cache/sources/${CMAKE_MATCH_2} CACHE FILEPATH
    "The pinned libcurl source (scripts/setup fetches it)")
if(NOT EXISTS ${OSTRANE_CURL_TARBALL})
  message(FATAL_ERROR "${OSTRANE_CURL_TARBALL} is missing: run scripts/setup first "
                      "(or configure with -DOSTRANE_STATIC_HOST=OFF to link the system's libcurl)")
endif()

# The presets' build trees share one build per key; a build tree elsewhere keeps its own.
cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${CMAKE_BINARY_DIR} NORMALIZE in_source_tree)
if(in_source_tree)
  set(deps ${CMAKE_SOURCE_DIR}/build/_deps)
else()
  set(deps ${CMAKE_BINARY_DIR}/_deps)
endif()
string(SUBSTRING ${curl_sha256} 0 12 short_hash)
# Plain C with a stable ABI: one build per target serves every compiler's build tree (clang's, GCC's),
# so that a test run of all the presets builds it once.
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" target_key)
set(work ${deps}/curl-${curl_version}-${short_hash}/${target_key})
set(library ${work}/install/lib/libcurl.a)
set(stamp ${CMAKE_BINARY_DIR}/curl-static.stamp)

add_custom_command(
  OUTPUT ${stamp}
  BYPRODUCTS ${library}
  COMMAND ${CMAKE_COMMAND} -DTARBALL=${OSTRANE_CURL_TARBALL} -DSHA256=${curl_sha256} -DWORK=${work}
          -DSTAMP=${stamp} -DC_COMPILER=${CMAKE_C_COMPILER} -DC_COMPILER_TARGET=${CMAKE_C_COMPILER_TARGET}
          -DTOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DGENERATOR=${CMAKE_GENERATOR}
          -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -P ${CMAKE_CURRENT_LIST_DIR}/build-curl.cmake
  DEPENDS ${OSTRANE_CURL_TARBALL} ${CMAKE_CURRENT_LIST_DIR}/build-curl.cmake
  COMMENT "libcurl ${curl_version}, static, HTTP only (built once for ${target_key})"
  VERBATIM)
add_custom_target(curl_static DEPENDS ${stamp})

# An imported target must name an include folder that exists when the build is generated.
file(MAKE_DIRECTORY ${work}/install/include)
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${library}
  INTERFACE_INCLUDE_DIRECTORIES ${work}/install/include
  INTERFACE_COMPILE_DEFINITIONS "CURL_STATICLIB;OSTRANE_CURL_WITHOUT_PROXIES")
add_dependencies(CURL::libcurl curl_static)
