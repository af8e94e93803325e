# `cpack -G DEB` in a Release build tree (`cmake --preset release`): the
# Debian package golden-live_VERSION_ARCH.deb, installed under /usr: the
# suite, stripped, its golden files and the CI job, and never the stand-in,
# so that the packaged suite tests /usr/bin/quorl when QUORL_BINARY is unset.
# Needs dpkg-dev (dpkg-shlibdeps works out the libraries it depends on).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_GENERATOR DEB)
