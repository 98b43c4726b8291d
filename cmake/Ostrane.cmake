# Shared build helpers: warnings, sanitizers, Node-API addons and node test suites.

# Tables of test cases lean on default member values, so missing initialisers are fine. Warnings are
# errors where CMAKE_COMPILE_WARNING_AS_ERROR is on (the presets and CI set it), not in a packager's
# plain configure, whose compiler may warn about things ours do not.
set(OSTRANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_COMPILE_WARNING_AS_ERROR AND CMAKE_VERSION VERSION_LESS 3.24)
  list(APPEND OSTRANE_WARNINGS -Werror)  # older CMake ignores the variable
endif()

if(OSTRANE_SANITIZE)
  set(OSTRANE_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${OSTRANE_SAN_FLAGS})
  # clang links the runtime into executables only; shared objects (the Node addons) take it from
  # the runtime preloaded into node below.
  add_link_options(${OSTRANE_SAN_FLAGS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                    OUTPUT_VARIABLE OSTRANE_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE OSTRANE_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  # Node itself leaks by design at exit, so leak reports are off for node suites.
  set(OSTRANE_NODE_TEST_ENV
      "LD_PRELOAD=${OSTRANE_ASAN_RUNTIME}"
      "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1:exitcode=66"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
else()
  set(OSTRANE_NODE_TEST_ENV "")
endif()

find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)

set(NODE_API_HEADERS_DIR ${CMAKE_SOURCE_DIR}/node_modules/node-api-headers/include)
if(NOT EXISTS ${NODE_API_HEADERS_DIR}/node_api.h)
  message(FATAL_ERROR "node-api-headers missing: run scripts/setup (npm ci) first")
endif()

set(OSTRANE_ADDON_DIR ${CMAKE_BINARY_DIR}/addons)

# A Node-API addon: <name>.node in build/addons, Node-API symbols resolved from the host process.
function(ostrane_add_addon target)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".node"
                        LIBRARY_OUTPUT_DIRECTORY ${OSTRANE_ADDON_DIR})
  target_include_directories(${target} SYSTEM PRIVATE ${NODE_API_HEADERS_DIR})
  target_compile_definitions(${target} PRIVATE NAPI_VERSION=8)
  target_compile_options(${target} PRIVATE ${OSTRANE_WARNINGS})
  # Only the two entry points leave the image, whatever else the compiler left visible (type
  # information of standard templates, say).
  if(APPLE)
    target_link_options(${target} PRIVATE -undefined dynamic_lookup
                        -Wl,-exported_symbol,_napi_register_module_v1
                        -Wl,-exported_symbol,_node_api_module_get_api_version_v1)
  else()
    target_link_options(${target} PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/addon.map)
  endif()
endfunction()

# A node:test suite run by CTest. Extra node flags may follow NODE_ARGS. NO_PRELOAD keeps the
# sanitizer runtime out of node, for suites that load no addon but run sanitized executables (which
# carry their own runtime and refuse a second one).
function(ostrane_add_node_test name file)
  cmake_parse_arguments(ARG "NO_PRELOAD" "" "NODE_ARGS;ENV" ${ARGN})
  add_test(NAME ${name} COMMAND ${NODE_EXECUTABLE} ${ARG_NODE_ARGS} --test ${file}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set(env ${OSTRANE_NODE_TEST_ENV})
  if(ARG_NO_PRELOAD)
    list(FILTER env EXCLUDE REGEX "^LD_PRELOAD=")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "OSTRANE_BUILD_DIR=${CMAKE_BINARY_DIR};OSTRANE_ADDON_DIR=${OSTRANE_ADDON_DIR};OSTRANE_SANITIZE=$<BOOL:${OSTRANE_SANITIZE}>;${env};${ARG_ENV}")
endfunction()

if(OSTRANE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# On systems without the macOS SDK: compile a platform_macos.mm as Objective-C++ (syntax only, with
# the real build's warnings, visibility, ARC and blocks) against our own declaration headers in
# DECLS_DIR, which stand where the framework headers would. Registered as a CTest check.
function(ostrane_add_objcxx_check name mm_file decls_dir)
  if(APPLE)
    return()
  endif()
  find_program(OSTRANE_CLANGXX NAMES clang++ clang++-14)
  if(NOT OSTRANE_CLANGXX)
    return()
  endif()
  set(werror)
  if(CMAKE_COMPILE_WARNING_AS_ERROR)
    set(werror -Werror)
  endif()
  add_test(NAME ${name}
           COMMAND ${OSTRANE_CLANGXX} -x objective-c++ -std=c++20 -fobjc-arc -fblocks -fobjc-exceptions
                   -fobjc-runtime=macosx-12.0 -fvisibility=hidden -fvisibility-inlines-hidden
                   -fsyntax-only ${OSTRANE_WARNINGS} ${werror}
                   -isystem ${decls_dir} -I ${CMAKE_CURRENT_SOURCE_DIR}/src ${mm_file})
endfunction()
