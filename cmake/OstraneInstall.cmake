# What an application packager takes, laid out by `cmake --install <build> [--prefix <dir>]`, in the
# GNU directories (CMAKE_INSTALL_LIBEXECDIR, _LIBDIR and _DATADIR may be set at configure time):
#   libexec/ostrane/ostrane-native-host        the host
#   lib/ostrane/<addon>/                       each addon as an npm package (see OstranePackage.cmake)
#   share/ostrane/register-host.js             registers the installed host with the browsers
#   share/ostrane/index.js, deploy.js, ...     deploys the host per user, for the application
# Only what works on the target system is installed: elsewhere than macOS the two macOS addons sit on
# stand-in platforms made for the tests, so they stay in the build tree and only dir_cursor installs.

include(GNUInstallDirs)
include(cmake/OstranePackage.cmake)

set(OSTRANE_INSTALL_HOSTDIR ${CMAKE_INSTALL_LIBEXECDIR}/ostrane)
set(OSTRANE_INSTALL_ADDONDIR ${CMAKE_INSTALL_LIBDIR}/ostrane)
set(OSTRANE_INSTALL_SHAREDIR ${CMAKE_INSTALL_DATADIR}/ostrane)

install(TARGETS ostrane-native-host RUNTIME DESTINATION ${OSTRANE_INSTALL_HOSTDIR})
set(host_js ${CMAKE_SOURCE_DIR}/ostrane-native-host/package)
install(PROGRAMS ${host_js}/register-host.js DESTINATION ${OSTRANE_INSTALL_SHAREDIR})
install(FILES ${host_js}/index.js ${host_js}/index.mjs ${host_js}/index.d.ts ${host_js}/deploy.js ${host_js}/host-path.js
              ${host_js}/check.js
        DESTINATION ${OSTRANE_INSTALL_SHAREDIR})

foreach(addon input_control notify_access dir_cursor)
  if(NOT TARGET ${addon} OR TARGET ${addon}_standin)
    continue()
  endif()
  set(from ${OSTRANE_PACKAGES_DIR}/${addon})
  set(to ${OSTRANE_INSTALL_ADDONDIR}/${addon})
  install(FILES ${from}/package.json ${from}/index.js ${from}/index.mjs ${from}/index.d.ts DESTINATION ${to})
  install(DIRECTORY ${from}/vendor DESTINATION ${to})
  install(TARGETS ${addon} LIBRARY DESTINATION ${to}/prebuilds/${OSTRANE_PREBUILD_TUPLE})
endforeach()

if(OSTRANE_TESTS)
  # Installs this build into a temporary prefix, then loads and runs what landed there, packs the
  # installed addon folders and installs the tarballs into a fresh project.
  ostrane_add_node_test(install_layout ${CMAKE_SOURCE_DIR}/test/install.test.mjs
                        ENV "CMAKE_COMMAND=${CMAKE_COMMAND}" "OSTRANE_INSTALL_HOSTDIR=${OSTRANE_INSTALL_HOSTDIR}"
                            "OSTRANE_INSTALL_ADDONDIR=${OSTRANE_INSTALL_ADDONDIR}"
                            "OSTRANE_INSTALL_SHAREDIR=${OSTRANE_INSTALL_SHAREDIR}"
                            "OSTRANE_PACKAGES_DIR=${OSTRANE_PACKAGES_DIR}")
  # The build tree's addon packages: require() and import by folder and by name, the loader's
  # refusal, and their declarations compiled by TypeScript --strict against small consumers.
  ostrane_add_node_test(addon_packages ${CMAKE_SOURCE_DIR}/test/packages.test.mjs
                        ENV "OSTRANE_PACKAGES_DIR=${OSTRANE_PACKAGES_DIR}")
  ostrane_add_node_test(addon_types ${CMAKE_SOURCE_DIR}/test/types.test.mjs NO_PRELOAD
                        ENV "OSTRANE_PACKAGES_DIR=${OSTRANE_PACKAGES_DIR}")
endif()
