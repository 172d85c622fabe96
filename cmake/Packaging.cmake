# `cpack` makes a Debian package of what `cmake --install` puts in place,
# installed under /usr with the library dependencies dpkg-shlibdeps finds.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kel-data)
set(CPACK_PACKAGE_VENDOR "K-EL Cloud")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "K-EL Cloud desktop client for K-EL Object Storage (S3-compatible).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The desktop entry names the executable by its path under /usr, not the staging folder's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "K-EL Cloud <support@kel.cloud>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Backup plans run these two programs when no copy of them lies beside the executable.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "rclone, restic")
include(CPack)
