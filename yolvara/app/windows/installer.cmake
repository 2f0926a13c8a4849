# The Windows build's installer, made by every build of it:
#   licenses/                          the licences shipped beside the program (licenses.cmake)
#   Yolvara-Setup-<version>.exe        the per-user installer (installer.nsi, NSIS 3)
# Included by the root CMakeLists.txt after the yolvara target; sets
# YOLVARA_INSTALLER_FILE for the installer's tests.

find_program(YOLVARA_MAKENSIS makensis)
if(NOT YOLVARA_MAKENSIS)
  message(FATAL_ERROR
    "makensis not found: the Windows build makes its installer with NSIS "
    "(apt-get install nsis, or scripts/setup windows).")
endif()

# The vendored release tarballs of libusbmuxd and libimobiledevice, found as
# scripts/windows-deps finds them.
if(NOT YOLVARA_VENDOR_DIR)
  set(vendor_dir "")
  foreach(candidate IN ITEMS "$ENV{YOLVARA_VENDOR_DIR}" "${PROJECT_SOURCE_DIR}/../shared/vendor"
                             "/work/shared/vendor")
    if(candidate AND EXISTS "${candidate}/libusbmuxd-2.0.2.tar.gz")
      get_filename_component(vendor_dir "${candidate}" ABSOLUTE)
      break()
    endif()
  endforeach()
  set(YOLVARA_VENDOR_DIR "${vendor_dir}" CACHE PATH
      "Folder of the vendored libusbmuxd and libimobiledevice release tarballs")
endif()

set(licenses_dir ${CMAKE_BINARY_DIR}/licenses)
set(licenses_script ${CMAKE_CURRENT_LIST_DIR}/licenses.cmake)
# Sources that exist now; the script itself names any that are missing when
# it runs (node_modules may come after configuring).
set(licence_sources ${licenses_script} ${PROJECT_SOURCE_DIR}/LICENSE ${YOLVARA_WINDOWS_DEPS}/manifest.txt
    ${PROJECT_SOURCE_DIR}/package-lock.json)
foreach(file IN ITEMS /usr/share/doc/libssl-dev/copyright /usr/share/doc/libplist-dev/copyright
                      /usr/share/doc/liblwip-dev/copyright /usr/share/doc/libpugixml-dev/copyright
                      /usr/share/doc/nlohmann-json3-dev/copyright
                      /usr/share/doc/libcpp-httplib-dev/copyright
                      /usr/share/doc/mingw-w64-x86-64-dev/copyright
                      ${YOLVARA_VENDOR_DIR}/libusbmuxd-2.0.2.tar.gz
                      ${YOLVARA_VENDOR_DIR}/libimobiledevice-1.3.0.tar.gz)
  if(EXISTS ${file})
    list(APPEND licence_sources ${file})
  endif()
endforeach()
add_custom_command(
  OUTPUT ${licenses_dir}/index.txt
  COMMAND ${CMAKE_COMMAND} -DOUT=${licenses_dir} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DDEPS=${YOLVARA_WINDOWS_DEPS} -DVENDOR_DIR=${YOLVARA_VENDOR_DIR} -P ${licenses_script}
  DEPENDS ${licence_sources}
  COMMENT "Gathering the licences into ${licenses_dir}"
  VERBATIM)
add_custom_target(yolvara_licenses ALL DEPENDS ${licenses_dir}/index.txt)

# The page is copied on every build (yolvara_page); the installer is made
# again when the page's sources, Leaflet's version, the executable, the
# licences or the script change.
set(YOLVARA_INSTALLER_FILE ${CMAKE_BINARY_DIR}/Yolvara-Setup-${PROJECT_VERSION}.exe)
set(installer_script ${CMAKE_CURRENT_LIST_DIR}/installer.nsi)
set(icon ${PROJECT_SOURCE_DIR}/yolvara/ui/assets/icon.ico)
file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/yolvara/ui/*)
add_custom_command(
  OUTPUT ${YOLVARA_INSTALLER_FILE}
  COMMAND ${YOLVARA_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION}
          -DEXE=$<TARGET_FILE:yolvara> -DPAGE=${CMAKE_BINARY_DIR}/ui -DLICENSES=${licenses_dir}
          -DICON=${icon} -DOUTFILE=${YOLVARA_INSTALLER_FILE} ${installer_script}
  DEPENDS yolvara ${installer_script} ${licenses_dir}/index.txt ${page_sources}
          ${PROJECT_SOURCE_DIR}/package-lock.json
  COMMENT "Making the installer ${YOLVARA_INSTALLER_FILE}"
  VERBATIM)
add_custom_target(yolvara_installer ALL DEPENDS ${YOLVARA_INSTALLER_FILE})
add_dependencies(yolvara_installer yolvara_page yolvara_licenses)
