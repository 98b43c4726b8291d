# Builds the static libcurl that the Linux host links in, once per source and target: run
# by the build (cmake -P) with
#   TARBALL, SHA256   the pinned source and its hash
#   WORK              the folder of this build, shared by every build tree that has the same key
#   STAMP             a file of the calling build tree, touched when the library is in place
#   C_COMPILER, C_COMPILER_TARGET, TOOLCHAIN_FILE, GENERATOR, MAKE_PROGRAM   passed on to curl's CMake
# Several build trees may ask at once: the first builds under a lock, the others find it done.
cmake_minimum_required(VERSION 3.22)

# Only what the host uses: plain HTTP to a literal loopback address, one request at a time. No
# resolver thread (an address literal is never looked up), no proxies (none from the environment
# either), nothing that reads files of the user's (netrc, cookies, alt-svc, HSTS), no TLS, no
# compression, no IDN, no PSL, no HTTP/2, no curl program, no manual. The error texts stay: the host
# passes them on. Nor does it keep the answer's headers for the headers API (the host reads them as
# they come): a peer sending headers without end cannot make it hold them all.
set(options
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  "-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections -DCURL_DISABLE_HEADERS_API"
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DPICKY_COMPILER=OFF
  -DHTTP_ONLY=ON -DENABLE_IPV6=OFF -DENABLE_UNIX_SOCKETS=OFF -DENABLE_THREADED_RESOLVER=OFF
  -DENABLE_ARES=OFF -DENABLE_WEBSOCKETS=OFF
  -DCURL_ENABLE_SSL=OFF -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF
  -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
  -DCURL_DISABLE_PROXY=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_ALTSVC=ON
  -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_DISABLE_HTTP_AUTH=ON
  -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_PARSEDATE=ON
  -DCURL_DISABLE_PROGRESS_METER=ON -DCURL_DISABLE_SHUFFLE_DNS=ON -DCURL_DISABLE_SOCKETPAIR=ON
  -DCURL_DISABLE_LIBCURL_OPTION=ON)

set(for_target -DCMAKE_C_COMPILER=${C_COMPILER})
if(C_COMPILER_TARGET)
  list(APPEND for_target -DCMAKE_C_COMPILER_TARGET=${C_COMPILER_TARGET})
endif()
if(TOOLCHAIN_FILE)
  list(APPEND for_target -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
if(MAKE_PROGRAM)
  list(APPEND for_target -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()

set(library ${WORK}/install/lib/libcurl.a)
# What was built, so that a change of source, options, target or this file builds again. Not which
# compiler: plain C, one build serves the build trees of every compiler for the target, and naming it
# here would have each rebuild what the other built.
file(SHA256 ${CMAKE_CURRENT_LIST_FILE} script_hash)
string(SHA256 signature "${SHA256};${script_hash};${C_COMPILER_TARGET};${TOOLCHAIN_FILE}")

file(MAKE_DIRECTORY ${WORK})
file(LOCK ${WORK}/lock GUARD PROCESS TIMEOUT 1800)
if(EXISTS ${library} AND EXISTS ${WORK}/built)
  file(READ ${WORK}/built built)
  if(built STREQUAL signature)
    file(TOUCH ${STAMP})
    return()
  endif()
endif()

file(SHA256 ${TARBALL} actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "${TARBALL} does not have the pinned SHA-256 (${SHA256}): run scripts/setup again")
endif()

message(STATUS "Building libcurl in ${WORK}")
file(REMOVE_RECURSE ${WORK}/src ${WORK}/build ${WORK}/install ${WORK}/built)
file(ARCHIVE_EXTRACT INPUT ${TARBALL} DESTINATION ${WORK}/src)
file(GLOB source LIST_DIRECTORIES true ${WORK}/src/*)

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_FILE ${WORK}/${what}.log ERROR_FILE ${WORK}/${what}.log)
  if(NOT rc EQUAL 0)
    file(READ ${WORK}/${what}.log log)
    string(LENGTH "${log}" length)
    if(length GREATER 4000)
      math(EXPR from "${length} - 4000")
      string(SUBSTRING "${log}" ${from} -1 log)
    endif()
    message(FATAL_ERROR "libcurl: ${what} failed (${WORK}/${what}.log):\n${log}")
  endif()
endfunction()

step(configure ${CMAKE_COMMAND} -S ${source} -B ${WORK}/build -G ${GENERATOR} ${for_target} ${options}
     -DCMAKE_INSTALL_PREFIX=${WORK}/install -DCMAKE_INSTALL_LIBDIR=lib)
step(build ${CMAKE_COMMAND} --build ${WORK}/build)
step(install ${CMAKE_COMMAND} --install ${WORK}/build)
file(REMOVE_RECURSE ${WORK}/src ${WORK}/build)
file(WRITE ${WORK}/built "${signature}")
file(TOUCH ${STAMP})
