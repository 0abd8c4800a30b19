# What installs Pelmora as a desktop application: the program's folder, the link on the PATH, the
# desktop entry, the icons, the AppStream data, the man page, and the Debian package (CPack).
include(GNUInstallDirs)

# The program, its codec library and its pages lie together in one folder; bin/pelmora links to
# the program there (the program finds its files beside the real executable).
set(PEL_INSTALL_PROGRAM_DIR ${CMAKE_INSTALL_LIBDIR}/pelmora)

find_program(PEL_RSVG rsvg-convert)
if(NOT PEL_RSVG)
  message(FATAL_ERROR "rsvg-convert is needed to draw the program's icon (Debian: librsvg2-bin, in tools/packages)")
endif()
set(PEL_ICON_SVG ${CMAKE_SOURCE_DIR}/packaging/pelmora.svg)

# A C++ source that gives the program its icon, in the sizes its windows carry, in `out`. For the
# program's own executable (its static initialiser hands the pictures over).
function(pel_program_icon_source out)
  set(source ${CMAKE_BINARY_DIR}/generated/pelmora/window-icon.cpp)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DSVG=${PEL_ICON_SVG} -DOUT=${source} -DRSVG=${PEL_RSVG}
            -DSIZES=16,24,32,48,64,128,256 -P ${CMAKE_SOURCE_DIR}/cmake/embed-icon.cmake
    DEPENDS ${PEL_ICON_SVG} ${CMAKE_SOURCE_DIR}/cmake/embed-icon.cmake
    COMMENT "Drawing the program's window icon"
    VERBATIM)
  set(${out} ${source} PARENT_SCOPE)
endfunction()

# The Debian package of what the install rules install: `cpack -G DEB` in the build folder
# writes pelmora_<version>_<arch>.deb. Its Depends are what dpkg-shlibdeps finds the program and
# its codec library need, plus the browser the pages run in, Tesseract's English data and libcups
# (loaded by name with the first print call, so dpkg-shlibdeps cannot see it).
function(pel_debian_package)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME pelmora)
  set(CPACK_PACKAGE_VENDOR "Pelmora Software")
  set(CPACK_PACKAGE_CONTACT "Pelmora Software <support@pelmora.example>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "image viewer, editor and converter")
  # Debian reads the description's lines as they stand: none longer than 80 columns.
  set(CPACK_PACKAGE_DESCRIPTION
      "Pelmora browses folders of pictures as thumbnails, shows, edits, converts and
prints them, and reads the text in them. Its windows are Chromium app windows;
its pictures go through its own codec library.")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://pelmora.example")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium, tesseract-ocr-eng, libcups2")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_THREADS 0)
  set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
  include(CPack)
endfunction()
