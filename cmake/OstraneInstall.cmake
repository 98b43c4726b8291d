# What an application packager takes, laid out by `cmake --install <build> [--prefix <dir>]`, in the
# GNU directories (CMAKE_INSTALL_LIBDIR may be set at configure time):
#   lib/ostrane/<addon>/                       each addon as an npm package (see OstranePackage.cmake)
#   lib/ostrane/native-host/                   the host as the npm package @ostrane/native-host: the
#                                              host in prebuilds/<tuple>/, deploy and register-host
# The host is installed in its package only: it runs as a per-user copy that the package's deploy()
# makes (its configuration lies beside its resolved path), never from the install itself.
# Only what works on the target system is installed: elsewhere than macOS the two macOS addons sit on
# stand-in platforms made for the tests, so they stay in the build tree and only dir_cursor installs.

include(GNUInstallDirs)
include(cmake/OstranePackage.cmake)

set(OSTRANE_INSTALL_PACKAGEDIR ${CMAKE_INSTALL_LIBDIR}/ostrane)

foreach(addon input_control notify_access dir_cursor)
  if(NOT TARGET ${addon} OR TARGET ${addon}_standin)
    continue()
  endif()
  set(from ${OSTRANE_PACKAGES_DIR}/${addon})
  set(to ${OSTRANE_INSTALL_PACKAGEDIR}/${addon})
  install(FILES ${from}/package.json ${from}/index.js ${from}/index.mjs ${from}/index.d.ts DESTINATION ${to})
  install(DIRECTORY ${from}/vendor DESTINATION ${to})
  install(TARGETS ${addon} LIBRARY DESTINATION ${to}/prebuilds/${OSTRANE_PREBUILD_TUPLE})
endforeach()

set(from ${OSTRANE_PACKAGES_DIR}/${OSTRANE_HOST_PACKAGE})
set(to ${OSTRANE_INSTALL_PACKAGEDIR}/${OSTRANE_HOST_PACKAGE})
list(TRANSFORM OSTRANE_HOST_PACKAGE_FILES PREPEND ${from}/ OUTPUT_VARIABLE host_files)
install(FILES ${from}/package.json ${host_files} DESTINATION ${to})
install(PROGRAMS ${from}/${OSTRANE_HOST_PACKAGE_BIN} DESTINATION ${to})
install(TARGETS ostrane-native-host RUNTIME DESTINATION ${to}/prebuilds/${OSTRANE_PREBUILD_TUPLE})

if(OSTRANE_TESTS)
  # Installs this build into a temporary prefix, then runs what landed there, packs the installed
  # package folders and installs the tarballs into a fresh project, which deploys the host and gets a
  # token through it.
  ostrane_add_node_test(install_layout ${CMAKE_SOURCE_DIR}/test/install.test.mjs
                        ENV "CMAKE_COMMAND=${CMAKE_COMMAND}"
                            "OSTRANE_INSTALL_PACKAGEDIR=${OSTRANE_INSTALL_PACKAGEDIR}"
                            "OSTRANE_PACKAGES_DIR=${OSTRANE_PACKAGES_DIR}"
                            "OSTRANE_PREBUILD_TUPLE=${OSTRANE_PREBUILD_TUPLE}")
  # What installs on Linux runs wherever Node.js does: the ELF files against the policy that says so.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    ostrane_add_node_test(elf_policy ${CMAKE_SOURCE_DIR}/test/elf-policy.test.mjs NO_PRELOAD
                          ENV "CMAKE_COMMAND=${CMAKE_COMMAND}"
                              "OSTRANE_INSTALL_PACKAGEDIR=${OSTRANE_INSTALL_PACKAGEDIR}"
                              "OSTRANE_CC=${CMAKE_C_COMPILER}" "OSTRANE_CXX=${CMAKE_CXX_COMPILER}")
  endif()
  # The build tree's packages: require() and import by folder and by name, the loader's and
  # hostPath()'s refusals, and their declarations compiled by TypeScript --strict against small
  # consumers.
  ostrane_add_node_test(addon_packages ${CMAKE_SOURCE_DIR}/test/packages.test.mjs
                        ENV "OSTRANE_PACKAGES_DIR=${OSTRANE_PACKAGES_DIR}"
                            "OSTRANE_PREBUILD_TUPLE=${OSTRANE_PREBUILD_TUPLE}")
  ostrane_add_node_test(addon_types ${CMAKE_SOURCE_DIR}/test/types.test.mjs NO_PRELOAD
                        ENV "OSTRANE_PACKAGES_DIR=${OSTRANE_PACKAGES_DIR}")
endif()
