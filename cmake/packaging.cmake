# `cpack -G DEB` in a build folder makes the Debian package of the program
# (the build folder must be built first; only the installed files go in).
set(CPACK_PACKAGE_NAME lumastamp)
set(CPACK_PACKAGE_VENDOR Lumastamp)
set(CPACK_PACKAGE_CONTACT "Lumastamp developers <lumastamp@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stamp copyright notices onto pictures")
set(CPACK_PACKAGE_DESCRIPTION
    "Lumastamp puts a copyright notice, and optionally a decorative frame, onto a picture and saves the \
result in a picture format of the user's choice, from a desktop window or headless from the command \
line for scripts and batches. It reads BMP, ICO/CUR, PCX, GIF, TIFF, JPEG, PNG, JPEG 2000, DICOM and \
Windows metafiles.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so dpkg-shlibdeps cannot see them: Qt's platform
# plugins (the commands draw text on the offscreen one) and the fonts the
# notice is drawn with.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-liberation2, fonts-wqy-zenhei | fonts-noto-cjk")
include(CPack)
