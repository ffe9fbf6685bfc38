# `cpack -G DEB` (in the build folder) makes shift-gateway_VERSION_ARCH.deb
# of the installation: everything `cmake --install` lays out, below
# /opt/shift. Installing it makes the system user "shift", puts the
# configuration under /etc/shift (GatewayConfig.ini, settings.ini and an
# empty tokens file, linked from the installation), and installs, enables
# and starts shift-gateway.service (loopback, port 8080).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME shift-gateway)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_VENDOR Shift)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Shift business module with the gateway host and its HTTP service")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/shift)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Shift <shift@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libpq is opened by the PostgreSQL driver when a PostgreSQL session is
# made, so the libraries' own dependencies no longer name it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libpq5")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
