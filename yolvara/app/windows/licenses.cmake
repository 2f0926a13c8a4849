# Gathers the licences shipped beside the Windows program into OUT: ours, and
# one file per third-party component that yolvara.exe links or the page ships,
# each taken from the source the build uses, with a short index (index.txt).
#   cmake -DOUT=<folder> -DSOURCE_DIR=<repository> -DDEPS=<windows-deps prefix>
#         -DVENDOR_DIR=<folder of the vendored release tarballs> -P licenses.cmake
# The Debian source packages that scripts/windows-deps builds carry the same
# debian/copyright as their installed binary packages' /usr/share/doc files;
# the vendored libraries' texts come from their release tarballs.
cmake_minimum_required(VERSION 3.25)

foreach(var IN ITEMS OUT SOURCE_DIR DEPS VENDOR_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "licenses.cmake: -D${var}=... is required")
  endif()
endforeach()

set(common /usr/share/common-licenses)
set(debian_doc /usr/share/doc)

# need(<file> <what provides it>): a missing source is an error, never a
# licence left out.
function(need file provider)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Licence source missing: ${file} (${provider})")
  endif()
endfunction()

# The versions built into the dependency prefix (scripts/windows-deps writes
# "<library> <version> <seconds>" lines).
need("${DEPS}/manifest.txt" "run scripts/windows-deps")
file(STRINGS "${DEPS}/manifest.txt" manifest_lines REGEX "^[a-z]")
function(built_version library out)
  set(found "")
  foreach(line IN LISTS manifest_lines)
    if(line MATCHES "^${library} ([^ ]+) ")
      set(found "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(found STREQUAL "")
    message(FATAL_ERROR "${DEPS}/manifest.txt names no version of ${library}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(staging "${OUT}.new")
file(REMOVE_RECURSE "${staging}")
file(MAKE_DIRECTORY "${staging}")
set(index_rows "")

# component(<name> <version> <licence> [HEADING <text>] FILES <source files...>):
# writes <name>.txt, the heading followed by the files in order, and a row of
# the index.
function(component name version licence)
  cmake_parse_arguments(ARG "" "HEADING" "FILES" ${ARGN})
  set(text "${ARG_HEADING}")
  set(separator "")
  foreach(file IN LISTS ARG_FILES)
    file(READ "${file}" part)
    string(APPEND text "${separator}${part}")
    set(separator "\n\n----------------------------------------------------------------------\n\n")
  endforeach()
  file(WRITE "${staging}/${name}.txt" "${text}")
  string(LENGTH "${name}" n)
  math(EXPR pad "20 - ${n}")
  string(REPEAT " " ${pad} spaces)
  string(LENGTH "${version}" v)
  math(EXPR vpad "22 - ${v}")
  string(REPEAT " " ${vpad} vspaces)
  set(row "${name}${spaces}${version}${vspaces}${licence}  (${name}.txt)\n")
  set(index_rows "${index_rows}${row}" PARENT_SCOPE)
endfunction()

# Ours.
need("${SOURCE_DIR}/LICENSE" "the repository's LICENSE")
file(COPY_FILE "${SOURCE_DIR}/LICENSE" "${staging}/Yolvara.txt")

# Linked into yolvara.exe.
foreach(pair IN ITEMS "libssl-dev;Apache-2.0" "libplist-dev;LGPL-2.1")
  list(GET pair 0 package)
  list(GET pair 1 text)
  need("${debian_doc}/${package}/copyright" "Debian package ${package}")
  need("${common}/${text}" "Debian package base-files")
endforeach()
built_version(openssl openssl_version)
component(OpenSSL ${openssl_version} "Apache-2.0"
  FILES "${debian_doc}/libssl-dev/copyright" "${common}/Apache-2.0")
built_version(libplist libplist_version)
component(libplist ${libplist_version} "LGPL-2.1-or-later"
  FILES "${debian_doc}/libplist-dev/copyright" "${common}/LGPL-2.1")

# libusbmuxd and libimobiledevice: their authors and licence from the release
# tarballs that the build compiles.
set(vendor_out "${staging}.vendor")
file(REMOVE_RECURSE "${vendor_out}")
foreach(entry IN ITEMS "libusbmuxd;2.0.2;COPYING" "libimobiledevice;1.3.0;COPYING.LESSER")
  list(GET entry 0 library)
  list(GET entry 1 version)
  list(GET entry 2 licence_file)
  set(tarball "${VENDOR_DIR}/${library}-${version}.tar.gz")
  need("${tarball}" "shared/vendor, or YOLVARA_VENDOR_DIR")
  file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${vendor_out}"
       PATTERNS "${library}-${version}/AUTHORS" "${library}-${version}/${licence_file}")
  built_version(${library} built)
  if(NOT built STREQUAL version)
    message(FATAL_ERROR "${library}: the prefix holds ${built}, the tarball is ${version}")
  endif()
  set(tree "${vendor_out}/${library}-${version}")
  need("${tree}/${licence_file}" "${tarball}")
  component(${library} ${version} "LGPL-2.1-or-later"
    HEADING "${library} ${version}\nCopyright (C) the ${library} authors, listed below.\nLicensed under the GNU Lesser General Public License, version 2.1 or later (its text follows the list).\n\nAuthors:\n"
    FILES "${tree}/AUTHORS" "${tree}/${licence_file}")
endforeach()
file(REMOVE_RECURSE "${vendor_out}")

foreach(entry IN ITEMS "lwIP;lwip;liblwip-dev;BSD-3-Clause"
                       "pugixml;pugixml;libpugixml-dev;MIT"
                       "nlohmann-json;nlohmann-json;nlohmann-json3-dev;MIT"
                       "cpp-httplib;cpp-httplib;libcpp-httplib-dev;MIT")
  list(GET entry 0 name)
  list(GET entry 1 library)
  list(GET entry 2 package)
  list(GET entry 3 licence)
  need("${debian_doc}/${package}/copyright" "Debian package ${package}")
  built_version(${library} version)
  component(${name} ${version} ${licence} FILES "${debian_doc}/${package}/copyright")
endforeach()

# The compiler's C runtime and thread library (winpthreads), linked statically.
need("${debian_doc}/mingw-w64-x86-64-dev/copyright" "Debian package mingw-w64-x86-64-dev")
set(mingw_version "")
find_program(DPKG_QUERY dpkg-query)
if(DPKG_QUERY)
  execute_process(COMMAND ${DPKG_QUERY} -W -f=\${Version} mingw-w64-x86-64-dev
                  OUTPUT_VARIABLE mingw_version ERROR_QUIET)
endif()
if(mingw_version STREQUAL "")
  set(mingw_version "-")
endif()
component(mingw-w64 ${mingw_version} "ZPL-2.1, MIT, BSD"
  FILES "${debian_doc}/mingw-w64-x86-64-dev/copyright")

# Shipped with the page.
set(leaflet "${SOURCE_DIR}/node_modules/leaflet")
need("${leaflet}/LICENSE" "run `npm ci` in the repository root")
file(READ "${leaflet}/package.json" leaflet_package)
string(JSON leaflet_version GET "${leaflet_package}" version)
component(Leaflet ${leaflet_version} "BSD-2-Clause" FILES "${leaflet}/LICENSE")

file(WRITE "${staging}/index.txt"
"Yolvara lisansları

Yolvara.txt: Yolvara'nın kendi lisansı.

Yolvara aşağıdaki açık kaynak bileşenleri içerir; her birinin telif bildirimi ve
lisans metni bu klasörde, adını taşıyan dosyadadır.

bileşen             sürüm                 lisans
${index_rows}")

# The folder is replaced whole, so a component no longer shipped leaves no file.
file(REMOVE_RECURSE "${OUT}")
file(RENAME "${staging}" "${OUT}")
