# The Debian package of the service, made by CPack from this build (`cmake --build build --target
# package`, or `cpack` in the build folder): the program, its systemd user unit, the autostart
# entry with its start helper, the icon, the manual page and the package's documents, with
# maintainer scripts that add and remove the hosts-file entry.
#
# The program is packaged with the provisioned material of this build: without a given
# certificate chain and key, or without a domain-signing key, that is the development material
# (see Provisioning.cmake), and the package says so in its description.

set(QUILLET_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the package")
set(QUILLET_PACKAGE_MAINTAINER "Broval Quillet developers <quillet@broval.test>" CACHE STRING
    "Maintainer field and changelog signature of the package")

# The files refer to each other by absolute path, so they are made for the package's prefix.
set(QUILLET_PACKAGE_PREFIX /usr)
set(QUILLET_DEB_VERSION "${QUILLET_VERSION}.${QUILLET_BUILD}-${QUILLET_PACKAGE_RELEASE}")

set(_pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(_pkg_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_pkg_out}/control ${_pkg_out}/icons)

configure_file(${_pkg_src}/quillet.service.in ${_pkg_out}/quillet.service @ONLY)
configure_file(${_pkg_src}/quillet-autostart.desktop.in ${_pkg_out}/quillet.desktop @ONLY)
configure_file(${_pkg_src}/changelog.in ${_pkg_out}/changelog.Debian @ONLY)
configure_file(${_pkg_src}/quillet.1.in ${_pkg_out}/quillet.1 @ONLY)
file(WRITE ${_pkg_out}/control/conffiles "/etc/xdg/autostart/quillet.desktop\n")
foreach(_script postinst prerm)
  file(COPY ${_pkg_src}/${_script} DESTINATION ${_pkg_out}/control
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endforeach()

# Compressed documents (without a time stamp, so that the same sources give the same package)
# and the theme icons, one PNG per size that the Windows icon holds.
find_program(GZIP_PROGRAM gzip REQUIRED)
find_program(QUILLET_ICOTOOL icotool)
set(_icon_source ${CMAKE_SOURCE_DIR}/media/images/icons/broval_edit_icon.ico)
set(QUILLET_ICON_SIZES 16 32)
set(_icons)
foreach(_size ${QUILLET_ICON_SIZES})
  list(APPEND _icons ${_pkg_out}/icons/quillet-${_size}.png)
endforeach()
if(QUILLET_ICOTOOL)
  set(_icon_commands)
  foreach(_size ${QUILLET_ICON_SIZES})
    list(APPEND _icon_commands COMMAND ${QUILLET_ICOTOOL} --extract --width=${_size}
         --height=${_size} --output=${_pkg_out}/icons/quillet-${_size}.png ${_icon_source})
  endforeach()
  add_custom_command(OUTPUT ${_icons} ${_icon_commands} DEPENDS ${_icon_source}
                     COMMENT "Extracting the theme icons")
  set(_icon_outputs ${_icons})
else()
  # The program and the tests build without it; only making the package stops, saying why.
  message(STATUS "icotool (Debian package icoutils) not found: the package cannot be made")
  set(_icon_outputs)
endif()
add_custom_command(
  OUTPUT ${_pkg_out}/changelog.Debian.gz ${_pkg_out}/quillet.1.gz
  COMMAND ${GZIP_PROGRAM} -9nkf ${_pkg_out}/changelog.Debian ${_pkg_out}/quillet.1
  DEPENDS ${_pkg_out}/changelog.Debian ${_pkg_out}/quillet.1)
add_custom_target(quillet_package_files ALL
  DEPENDS ${_icon_outputs} ${_pkg_out}/changelog.Debian.gz ${_pkg_out}/quillet.1.gz)

# ---- What the package holds ----
if(NOT QUILLET_ICOTOOL)
  install(CODE "message(FATAL_ERROR \"icotool (Debian package icoutils) is needed for the icons\")")
endif()
# The whole global offset table read-only after start, as Debian builds its programs.
target_link_options(quillet PRIVATE -Wl,-z,relro -Wl,-z,now)
install(TARGETS quillet RUNTIME DESTINATION bin)
install(PROGRAMS ${_pkg_src}/quillet-autostart DESTINATION libexec/quillet)
install(FILES ${_pkg_out}/quillet.service DESTINATION lib/systemd/user)
install(FILES ${_pkg_out}/quillet.desktop DESTINATION /etc/xdg/autostart)
foreach(_size ${QUILLET_ICON_SIZES})
  install(FILES ${_pkg_out}/icons/quillet-${_size}.png
          DESTINATION share/icons/hicolor/${_size}x${_size}/apps RENAME quillet.png)
endforeach()
install(FILES ${_pkg_out}/quillet.1.gz DESTINATION share/man/man1)
# The tray's icon, where the program looks for it beside its prefix.
install(FILES ${_icon_source} DESTINATION share/broval-quillet/media/images/icons)
install(FILES ${_pkg_src}/copyright ${_pkg_out}/changelog.Debian.gz DESTINATION share/doc/quillet)
install(FILES ${_pkg_src}/lintian-overrides DESTINATION share/lintian/overrides RENAME quillet)

# ---- The package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillet)
set(CPACK_PACKAGE_VENDOR Broval)
set(CPACK_PACKAGE_VERSION "${QUILLET_VERSION}.${QUILLET_BUILD}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${QUILLET_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUILLET_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLET_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The first line is the synopsis; a line of its own in the extended text becomes a blank line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "edit files of a Broval file server in desktop applications
Broval Quillet is a per-user background service. The web page of a Broval
file server calls its local HTTPS API on 127.0.0.1:9404. The service
downloads the file, opens it in its desktop application, locks it on the
server while it is open, uploads every saved change and cleans up when the
application lets go. Work that cannot be uploaded is moved to the Desktop.

It starts at login from an autostart entry, or from a systemd user unit
(systemctl --user enable --now quillet) that also restarts it after a failure.")
if(QUILLET_DEV_CA OR QUILLET_DEV_DOMAIN_KEY)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "

This build carries development material (a throw-away certificate or
domain-signing key): it is meant for trying the service on one machine.")
endif()
# Libraries from dpkg-shlibdeps; the opener of files, the session bus of the systemd user unit, a
# Secret Service for the master key and the MIME table are used at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, dbus-user-session, media-types")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg_out}/control/postinst ${_pkg_out}/control/prerm ${_pkg_out}/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package test builds the package from this build into a folder of its own. Sanitizer builds
# are not packaged, so they do not run it.
if(QUILLET_BUILD_TESTS AND NOT QUILLET_SANITIZE)
  add_test(NAME package
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/package_test.sh ${CMAKE_BINARY_DIR}
            ${QUILLET_DEB_VERSION})
  set_tests_properties(package PROPERTIES LABELS package TIMEOUT 300)
endif()
