# Writes the package's /usr/share/doc/yolvara/copyright in Debian's
# machine-readable format: ours (the repository's LICENSE), Leaflet, shipped
# with the page (its LICENSE from npm, as the Windows licences take it), and
# nlohmann json, compiled into the program from its headers. The libraries the
# program and its window shell link are listed with their licences; each comes
# with its own Debian package, which carries its full notice.
#   cmake -DOUT=<file> -DSOURCE_DIR=<repository> -P copyright.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var IN ITEMS OUT SOURCE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "copyright.cmake: -D${var}=... is required")
  endif()
endforeach()

function(need file provider)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Licence source missing: ${file} (${provider})")
  endif()
endfunction()

# A licence text as the format wants it below a License field: every line
# indented by one space, an empty line written as " .".
function(indented file out)
  file(READ "${file}" whole)
  string(REPLACE ";" "\\;" whole "${whole}")
  string(REGEX REPLACE "\r?\n$" "" whole "${whole}")
  string(REPLACE "\n" ";" lines "${whole}")
  set(text "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t\r]+$" "" line "${line}")
    if(line STREQUAL "")
      string(APPEND text " .\n")
    else()
      string(APPEND text " ${line}\n")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

need("${SOURCE_DIR}/LICENSE" "the repository's LICENSE")
indented("${SOURCE_DIR}/LICENSE" ours)

set(leaflet "${SOURCE_DIR}/node_modules/leaflet")
need("${leaflet}/LICENSE" "run `npm ci` in the repository root")
file(READ "${leaflet}/package.json" leaflet_package)
string(JSON leaflet_version GET "${leaflet_package}" version)
# The licence's own copyright lines go to the Copyright field; the rest is the
# licence text.
file(READ "${leaflet}/LICENSE" leaflet_licence)
string(REGEX MATCHALL "Copyright \\(c\\) [^\n]+" leaflet_holders "${leaflet_licence}")
if(NOT leaflet_holders)
  message(FATAL_ERROR "Leaflet's LICENSE names no copyright holder")
endif()
set(leaflet_copyright "")
set(separator "")
foreach(holder IN LISTS leaflet_holders)
  string(REGEX REPLACE "^Copyright \\(c\\) " "" holder "${holder}")
  string(APPEND leaflet_copyright "${separator}${holder}")
  set(separator "\n ")
endforeach()
indented("${leaflet}/LICENSE" leaflet_text)

file(WRITE "${OUT}" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Yolvara
Upstream-Contact: Yolvara developers <packaging@yolvara.app>
Comment: The program links these libraries of the system, each installed from
 its own Debian package, whose copyright file under /usr/share/doc carries its
 full notice:
 .
  libimobiledevice (libimobiledevice6)     LGPL-2.1+
  libusbmuxd (libusbmuxd6)                 LGPL-2.1+
  libplist (libplist3)                     LGPL-2.1+
  lwIP (liblwip0)                          BSD-3-Clause
  OpenSSL (libssl3)                        Apache-2.0
  libcurl (libcurl4)                       curl
  pugixml (libpugixml1v5)                  MIT
  cpp-httplib (libcpp-httplib0.11)         MIT
  the GNU C++ library (libstdc++6)         GPL-3+ with the GCC runtime exception
 .
 The window, /usr/lib/yolvara/libyolvara_shell_gtk.so, links:
 .
  GTK 3 (libgtk-3-0)                       LGPL-2+
  WebKitGTK (libwebkit2gtk-4.1-0,
   libjavascriptcoregtk-4.1-0)             LGPL-2+, BSD-2-Clause
  GLib (libglib2.0-0)                      LGPL-2.1+

Files: *
Copyright: 2026 Yolvara developers
License: Yolvara

Files: usr/bin/yolvara
Copyright: 2026 Yolvara developers
 2013-2022 Niels Lohmann
 2009 Florian Loitsch
 2008-2009 Bjoern Hoehrmann <bjoern@hoehrmann.de>
License: Yolvara and MIT
Comment: nlohmann json, compiled in from its headers, is under the MIT
 licence (its authors are the last three holders).

Files: usr/share/yolvara/ui/vendor/leaflet/*
Copyright: ${leaflet_copyright}
License: BSD-2-Clause
Comment: Leaflet ${leaflet_version}, the map of the page.

License: Yolvara
${ours}
License: BSD-2-Clause
${leaflet_text}
License: MIT
 Permission is hereby granted, free of charge, to any person obtaining a copy
 of this software and associated documentation files (the \"Software\"), to deal
 in the Software without restriction, including without limitation the rights
 to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
 copies of the Software, and to permit persons to whom the Software is
 furnished to do so, subject to the following conditions:
 .
 The above copyright notice and this permission notice shall be included in
 all copies or substantial portions of the Software.
 .
 THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
 IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
 FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
 AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
 LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
 OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
 SOFTWARE.
")
