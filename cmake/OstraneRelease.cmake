# The release: each package built on several systems is merged into one package for all of them by
# scripts/merge-packages (see .github/workflows/release.yml).

if(OSTRANE_TESTS)
  # This build's packages merged with a hand-made build for another system, installed offline into a
  # fresh project and loaded there; and what the merge refuses.
  ostrane_add_node_test(package_merge ${CMAKE_SOURCE_DIR}/test/merge.test.mjs
                        ENV "OSTRANE_PACKAGES_DIR=${OSTRANE_PACKAGES_DIR}")
  # The release's scripts as a person runs them: setup's Node.js floor, release-merge's paths and refusals.
  ostrane_add_node_test(release_scripts ${CMAKE_SOURCE_DIR}/test/release-scripts.test.mjs NO_PRELOAD
                        ENV "OSTRANE_PACKAGES_DIR=${OSTRANE_PACKAGES_DIR}")
endif()
