# The Linux desktop integration and the Debian package, included by the root
# CMakeLists.txt on Linux: the desktop entry, the AppStream metainfo, the
# icons (made from one SVG at build time), the manual page, the copyright and
# changelog files, and CPack's DEB generator (scripts/package).
set(YOLVARA_PACKAGE_MAINTAINER "Yolvara developers <packaging@yolvara.app>" CACHE STRING
    "Maintainer field of the Debian package")

set(yolvara_desktop_src ${PROJECT_SOURCE_DIR}/yolvara/app/desktop)
set(yolvara_debian_src ${PROJECT_SOURCE_DIR}/yolvara/app/debian)
set(yolvara_desktop_out ${CMAKE_BINARY_DIR}/desktop)
set(yolvara_app_id app.yolvara.Yolvara)

find_program(YOLVARA_RSVG_CONVERT rsvg-convert)
if(NOT YOLVARA_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert is missing (Debian package librsvg2-bin; scripts/setup installs it)")
endif()
find_program(YOLVARA_GZIP gzip REQUIRED)

# The package's version is the program's with a revision of its packaging;
# the changelog's first entry names it.
set(YOLVARA_PACKAGE_RELEASE 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${yolvara_debian_src}/changelog)
file(STRINGS ${yolvara_debian_src}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^yolvara \\(${PROJECT_VERSION}-${YOLVARA_PACKAGE_RELEASE}\\) ")
  message(FATAL_ERROR "yolvara/app/debian/changelog does not start with version "
                      "${PROJECT_VERSION}-${YOLVARA_PACKAGE_RELEASE}")
endif()

# The icons: every size the desktop's icon theme looks up, and the SVG itself.
set(yolvara_icon_svg ${yolvara_desktop_src}/${yolvara_app_id}.svg)
set(yolvara_desktop_files "")
foreach(size IN ITEMS 16 24 32 48 64 128 256 512)
  set(png ${yolvara_desktop_out}/icons/${size}x${size}/${yolvara_app_id}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${yolvara_desktop_out}/icons/${size}x${size}
    COMMAND ${YOLVARA_RSVG_CONVERT} --width=${size} --height=${size} --output=${png}
            ${yolvara_icon_svg}
    DEPENDS ${yolvara_icon_svg}
    VERBATIM)
  list(APPEND yolvara_desktop_files ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Compressed as Debian keeps them: no name or time stamp inside, so the same
# input gives the same bytes.
function(yolvara_gzip source name)
  set(copy ${yolvara_desktop_out}/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${YOLVARA_GZIP} -9nf ${copy}
    DEPENDS ${source}
    VERBATIM)
  set(yolvara_desktop_files ${yolvara_desktop_files} ${copy}.gz PARENT_SCOPE)
endfunction()
yolvara_gzip(${yolvara_debian_src}/changelog changelog.Debian)
yolvara_gzip(${yolvara_debian_src}/yolvara.1 yolvara.1)

set(yolvara_copyright ${yolvara_desktop_out}/copyright)
add_custom_command(OUTPUT ${yolvara_copyright}
  COMMAND ${CMAKE_COMMAND} -DOUT=${yolvara_copyright} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -P ${yolvara_debian_src}/copyright.cmake
  DEPENDS ${yolvara_debian_src}/copyright.cmake ${PROJECT_SOURCE_DIR}/LICENSE
          ${PROJECT_SOURCE_DIR}/package-lock.json
  VERBATIM)
list(APPEND yolvara_desktop_files ${yolvara_copyright})

add_custom_target(yolvara_desktop_files ALL DEPENDS ${yolvara_desktop_files})

install(FILES ${yolvara_desktop_src}/${yolvara_app_id}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${yolvara_desktop_src}/${yolvara_app_id}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${yolvara_icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${yolvara_desktop_out}/yolvara.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${yolvara_copyright} ${yolvara_desktop_out}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/yolvara)

# The package: yolvara_<version>_amd64.deb, its libraries' packages found by
# dpkg-shlibdeps in every ELF file it holds (the program and the window shell,
# which the program opens at run time).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME yolvara)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Yolvara developers")
set(CPACK_PACKAGE_CONTACT "${YOLVARA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${YOLVARA_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${YOLVARA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Phones are reached through usbmuxd; chromium shows --browser-window.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS usbmuxd)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS chromium)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "set the GPS location of connected iPhones")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Yolvara sets the location that iPhones connected by USB or Wi-Fi report to
their apps: pick a point on the map to teleport there, or let the phone walk,
cycle or drive along a route at a realistic pace. Several phones can be
driven at once, each on its own route.")
# The package is built from what the build holds: scripts/package builds the
# targets it installs, so packing never builds the whole tree (the tests).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
include(CPack)
