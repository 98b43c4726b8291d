# What an application packager takes, laid out by `cmake --install <build> --prefix <dir>`:
#   libexec/ostrane/ostrane-native-host        the host; its ostrane-native-host.json goes beside it
#   lib/ostrane/<addon>/<addon>.node           each addon, with its index.d.ts beside it
#   share/ostrane/register-host.mjs            registers the installed host with the browsers
#   share/ostrane/host-deploy.mjs, .d.mts      deploys the host per user, for the application
# Elsewhere than macOS the two macOS addons sit on stand-in libraries, installed beside them.

install(TARGETS ostrane-native-host RUNTIME DESTINATION libexec/ostrane)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/register-host.mjs DESTINATION share/ostrane)
install(FILES ${CMAKE_SOURCE_DIR}/scripts/host-deploy.mjs ${CMAKE_SOURCE_DIR}/scripts/host-deploy.d.mts DESTINATION share/ostrane)

foreach(addon input_control notify_access dir_cursor)
  if(NOT TARGET ${addon})
    continue()
  endif()
  get_target_property(addon_dir ${addon} SOURCE_DIR)
  install(TARGETS ${addon} LIBRARY DESTINATION lib/ostrane/${addon})
  install(FILES ${addon_dir}/index.d.ts DESTINATION lib/ostrane/${addon})
  if(TARGET ${addon}_standin)
    set_target_properties(${addon} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${addon}_standin LIBRARY DESTINATION lib/ostrane/${addon})
  endif()
endforeach()

if(OSTRANE_TESTS)
  # Installs this build into a temporary prefix, then loads and runs what landed there.
  ostrane_add_node_test(install_layout ${CMAKE_SOURCE_DIR}/test/install.test.mjs ENV "CMAKE_COMMAND=${CMAKE_COMMAND}")
endif()
