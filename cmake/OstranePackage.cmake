# Every addon folder is an npm package, in the build tree (build/<preset>/packages/<addon>/, beside
# build/<preset>/addons/<addon>.node, which the tests load directly) and in the install layout:
#   package.json      name, version, main, types, an exports map, and the os/cpu the binary runs on
#   index.js          require(): loads prebuilds/<platform>-<arch>/<addon>.node through node-gyp-build
#   index.mjs         import: the same addon, its functions as named exports
#   index.d.ts        the addon's declarations
#   prebuilds/<platform>-<arch>/<addon>.node
#   vendor/node-gyp-build/   the loader, carried so that the package needs no registry
# The host is a package too, @ostrane/native-host (packages/native-host/): its JavaScript from
# ostrane-native-host/package/ (deploy, hostPath, the register-host command as its bin) and the host
# itself in prebuilds/<platform>-<arch>/ostrane-native-host. Whatever is built for one system lies under
# prebuilds/<platform>-<arch>/ only, so packages built on several systems merge by that folder.

set(OSTRANE_PACKAGE_SCOPE "@ostrane")
set(OSTRANE_PACKAGE_TEMPLATES ${CMAKE_SOURCE_DIR}/cmake/addon-package)
set(OSTRANE_PACKAGE_LOADER ${CMAKE_SOURCE_DIR}/node_modules/node-gyp-build)
if(NOT EXISTS ${OSTRANE_PACKAGE_LOADER}/node-gyp-build.js)
  message(FATAL_ERROR "node-gyp-build missing: run scripts/setup (npm ci) first")
endif()
set(OSTRANE_PACKAGES_DIR ${CMAKE_BINARY_DIR}/packages)

# What each addon puts on its exports object (named exports of index.mjs; the package test checks
# them against the loaded addon) and its one-line description.
set(OSTRANE_PACKAGE_input_control_EXPORTS accessibilityTrusted screenCaptureGranted injectMouse injectScroll
    injectKey injectUnicode releaseHeldInput quitRequestSource)
set(OSTRANE_PACKAGE_input_control_DESCRIPTION "Tagged mouse, scroll, key and text input on macOS")
set(OSTRANE_PACKAGE_notify_access_EXPORTS getStatus requestAuthorization)
set(OSTRANE_PACKAGE_notify_access_DESCRIPTION "The permission to post notifications on macOS")
set(OSTRANE_PACKAGE_dir_cursor_EXPORTS open)
set(OSTRANE_PACKAGE_dir_cursor_DESCRIPTION "Lists an open directory descriptor in batches on a worker thread")

# The addons that work on macOS alone name no os or cpu, so that npm installs them on every system: a
# cross-platform application's code, its TypeScript included, can name them everywhere, and loading
# one where it holds no build throws ERR_OSTRANE_NO_BINARY, naming what it holds.
set(OSTRANE_MACOS_ONLY_PACKAGES input_control notify_access)

# Node.js names for the target system and its architectures; a universal macOS build is one binary
# for both, in the folder node-gyp-build reads as such (darwin-x64+arm64).
function(ostrane_node_arch out processor)
  string(TOLOWER "${processor}" p)
  if(p MATCHES "^(x86_64|amd64|x64)$")
    set(a x64)
  elseif(p MATCHES "^(arm64|aarch64)$")
    set(a arm64)
  elseif(p MATCHES "^(i[3-6]86|x86)$")
    set(a ia32)
  elseif(p MATCHES "^arm")
    set(a arm)
  elseif(p STREQUAL "ppc64le")
    set(a ppc64)
  else()
    set(a ${p})
  endif()
  set(${out} ${a} PARENT_SCOPE)
endfunction()

if(APPLE)
  set(OSTRANE_NODE_PLATFORM darwin)
  set(archs ${CMAKE_OSX_ARCHITECTURES})
  if(NOT archs)
    set(archs ${CMAKE_SYSTEM_PROCESSOR})
  endif()
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" OSTRANE_NODE_PLATFORM)
  set(archs ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(OSTRANE_NODE_ARCHS)
foreach(arch ${archs})
  ostrane_node_arch(node_arch ${arch})
  list(APPEND OSTRANE_NODE_ARCHS ${node_arch})
endforeach()
# The tests may name more architectures than are built, to lay a one-architecture build out as a
# universal one is (linux-x64+arm64, say): the folder is then not the running Node.js's own name, as
# on an arm64 Mac running a universal build. A packager's build never does: its os/cpu would claim
# what it does not hold.
set(OSTRANE_TEST_PREBUILD_ARCHS "" CACHE STRING
    "Tests only: the Node.js architectures the prebuild folder names, those built among them")
if(OSTRANE_TEST_PREBUILD_ARCHS)
  if(NOT OSTRANE_TESTS)
    message(FATAL_ERROR "OSTRANE_TEST_PREBUILD_ARCHS is for the tests' builds, not with OSTRANE_TESTS=OFF")
  endif()
  foreach(arch ${OSTRANE_NODE_ARCHS})
    if(NOT arch IN_LIST OSTRANE_TEST_PREBUILD_ARCHS)
      message(FATAL_ERROR "OSTRANE_TEST_PREBUILD_ARCHS (${OSTRANE_TEST_PREBUILD_ARCHS}) must name ${arch}, which is built")
    endif()
  endforeach()
  set(OSTRANE_NODE_ARCHS ${OSTRANE_TEST_PREBUILD_ARCHS})
endif()
list(REMOVE_DUPLICATES OSTRANE_NODE_ARCHS)
list(SORT OSTRANE_NODE_ARCHS ORDER DESCENDING)  # x64 before arm64, as the loader's own example
string(JOIN "+" arch_tuple ${OSTRANE_NODE_ARCHS})
set(OSTRANE_PREBUILD_TUPLE "${OSTRANE_NODE_PLATFORM}-${arch_tuple}")

# npm's libc field: the binaries link the GNU C library wherever it is the system's.
set(OSTRANE_PACKAGE_LIBC "")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  include(CheckSymbolExists)
  check_symbol_exists(__GLIBC__ "features.h" OSTRANE_GLIBC)
  if(OSTRANE_GLIBC)
    set(OSTRANE_PACKAGE_LIBC "\n  \"libc\": [\"glibc\"],")
  endif()
endif()

function(ostrane_json_list out)
  set(items)
  foreach(item ${ARGN})
    list(APPEND items "\"${item}\"")
  endforeach()
  string(JOIN ", " joined ${items})
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# The parts every package shares: package.json from the template, and the target's binary copied
# into prebuilds/<tuple>/<file> on every build that changes it. FILES are the package's own files
# (npm's "files"); BIN, when given, is its one command, "<name>=<script>".
function(ostrane_package folder)
  cmake_parse_arguments(ARG "EVERYWHERE" "NAME;DESCRIPTION;TARGET;BINARY;BIN" "FILES" ${ARGN})
  set(dir ${OSTRANE_PACKAGES_DIR}/${folder})
  set(OSTRANE_PACKAGE_NAME "${ARG_NAME}")
  set(OSTRANE_PACKAGE_DESCRIPTION "${ARG_DESCRIPTION}")
  ostrane_json_list(OSTRANE_PACKAGE_FILES ${ARG_FILES} prebuilds/)
  set(OSTRANE_PACKAGE_BIN "")
  if(ARG_BIN)
    string(REPLACE "=" ";" bin "${ARG_BIN}")
    list(GET bin 0 command)
    list(GET bin 1 script)
    set(OSTRANE_PACKAGE_BIN "\n  \"bin\": { \"${command}\": \"${script}\" },")
  endif()
  if(ARG_EVERYWHERE)
    # npm refuses a package naming a libc wherever it finds none, which is every system but Linux.
    set(OSTRANE_PACKAGE_PLATFORM "")
    set(OSTRANE_PACKAGE_LIBC "")
  else()
    ostrane_json_list(os ${OSTRANE_NODE_PLATFORM})
    ostrane_json_list(cpu ${OSTRANE_NODE_ARCHS})
    set(OSTRANE_PACKAGE_PLATFORM "\n  \"os\": [${os}],\n  \"cpu\": [${cpu}],")
  endif()
  configure_file(${OSTRANE_PACKAGE_TEMPLATES}/package.json.in ${dir}/package.json @ONLY)

  # A folder left by an earlier configure for other architectures would be picked up too.
  file(GLOB tuples LIST_DIRECTORIES true ${dir}/prebuilds/*)
  foreach(tuple ${tuples})
    if(NOT tuple STREQUAL "${dir}/prebuilds/${OSTRANE_PREBUILD_TUPLE}")
      file(REMOVE_RECURSE ${tuple})
    endif()
  endforeach()
  set(binary ${dir}/prebuilds/${OSTRANE_PREBUILD_TUPLE}/${ARG_BINARY})
  add_custom_command(OUTPUT ${binary}
                     COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${ARG_TARGET}> ${binary}
                     DEPENDS ${ARG_TARGET} $<TARGET_FILE:${ARG_TARGET}> VERBATIM)
  add_custom_target(${ARG_TARGET}_package ALL DEPENDS ${binary})
endfunction()

# Lays out <addon>'s package folder in the build tree.
function(ostrane_addon_package addon)
  set(dir ${OSTRANE_PACKAGES_DIR}/${addon})
  get_target_property(source_dir ${addon} SOURCE_DIR)
  set(description "${OSTRANE_PACKAGE_${addon}_DESCRIPTION}")
  if(TARGET ${addon}_standin)
    string(APPEND description " (stand-in platform, for tests only)")
  endif()
  set(everywhere)
  if(addon IN_LIST OSTRANE_MACOS_ONLY_PACKAGES)
    set(everywhere EVERYWHERE)
  endif()
  ostrane_package(${addon} NAME "${OSTRANE_PACKAGE_SCOPE}/${addon}" DESCRIPTION "${description}"
                  TARGET ${addon} BINARY ${addon}.node FILES index.js index.mjs index.d.ts vendor/ ${everywhere})
  string(JOIN ", " OSTRANE_PACKAGE_EXPORTS ${OSTRANE_PACKAGE_${addon}_EXPORTS})
  configure_file(${OSTRANE_PACKAGE_TEMPLATES}/index.mjs.in ${dir}/index.mjs @ONLY)
  configure_file(${OSTRANE_PACKAGE_TEMPLATES}/index.js ${dir}/index.js COPYONLY)
  configure_file(${source_dir}/index.d.ts ${dir}/index.d.ts COPYONLY)
  foreach(file node-gyp-build.js LICENSE)
    configure_file(${OSTRANE_PACKAGE_LOADER}/${file} ${dir}/vendor/node-gyp-build/${file} COPYONLY)
  endforeach()
endfunction()

foreach(addon input_control notify_access dir_cursor)
  if(TARGET ${addon})
    ostrane_addon_package(${addon})
  endif()
endforeach()

# The host's package: every module of ostrane-native-host/package/ as written (register-host.js, the
# command, keeps its executable mode), the host in prebuilds/.
set(OSTRANE_HOST_PACKAGE native-host)
set(OSTRANE_HOST_PACKAGE_SOURCE ${CMAKE_SOURCE_DIR}/ostrane-native-host/package)
set(OSTRANE_HOST_PACKAGE_BIN register-host.js)
file(GLOB OSTRANE_HOST_PACKAGE_FILES CONFIGURE_DEPENDS RELATIVE ${OSTRANE_HOST_PACKAGE_SOURCE}
     ${OSTRANE_HOST_PACKAGE_SOURCE}/*.js ${OSTRANE_HOST_PACKAGE_SOURCE}/*.mjs ${OSTRANE_HOST_PACKAGE_SOURCE}/*.d.ts)
list(REMOVE_ITEM OSTRANE_HOST_PACKAGE_FILES ${OSTRANE_HOST_PACKAGE_BIN})
list(SORT OSTRANE_HOST_PACKAGE_FILES)
ostrane_package(${OSTRANE_HOST_PACKAGE} NAME "${OSTRANE_PACKAGE_SCOPE}/${OSTRANE_HOST_PACKAGE}"
                DESCRIPTION "The browser bridge host, deployed per user and registered with the browsers"
                TARGET ostrane-native-host BINARY ostrane-native-host
                BIN register-host=${OSTRANE_HOST_PACKAGE_BIN}
                FILES ${OSTRANE_HOST_PACKAGE_FILES} ${OSTRANE_HOST_PACKAGE_BIN})
foreach(file ${OSTRANE_HOST_PACKAGE_FILES} ${OSTRANE_HOST_PACKAGE_BIN})
  configure_file(${OSTRANE_HOST_PACKAGE_SOURCE}/${file} ${OSTRANE_PACKAGES_DIR}/${OSTRANE_HOST_PACKAGE}/${file} COPYONLY)
endforeach()
