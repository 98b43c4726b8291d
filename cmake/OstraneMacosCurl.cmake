# macOS: the host links the system's libcurl (/usr/lib/libcurl.4.dylib, on every Mac) through the SDK
# it is built against. Wherever Homebrew's prefix is on PATH or CMAKE_PREFIX_PATH, its curl (a
# CURLConfig.cmake, headers, a library) would be found first, and a user's Mac does not have it. Only
# the SDK is searched here; find_package(CURL) then takes these results and searches nothing itself.
set(ostrane_sdk "${CMAKE_OSX_SYSROOT}")
if(NOT IS_DIRECTORY "${ostrane_sdk}")
  # Left unnamed, or named (macosx) under the Xcode generator: the SDK the compiler uses.
  execute_process(COMMAND xcrun --sdk macosx --show-sdk-path
                  OUTPUT_VARIABLE ostrane_sdk OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
find_path(ostrane_sdk_curl_include curl/curl.h PATHS "${ostrane_sdk}/usr/include"
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
find_library(ostrane_sdk_curl_library curl PATHS "${ostrane_sdk}/usr/lib"
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
if(NOT ostrane_sdk_curl_include OR NOT ostrane_sdk_curl_library)
  message(FATAL_ERROR "No libcurl in the macOS SDK '${ostrane_sdk}' (curl/curl.h, libcurl): name the SDK with -DCMAKE_OSX_SYSROOT")
endif()
set(CURL_NO_CURL_CMAKE ON)
set(CURL_INCLUDE_DIR "${ostrane_sdk_curl_include}")
set(CURL_LIBRARY "${ostrane_sdk_curl_library}")
