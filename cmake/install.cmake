# Install rules and packaging.
#
#   Runtime      the converter, its manual page, the README and the bundled
#                recording
#   Development  the card library, its headers and its CMake package
#                configuration (find_package(vordaxil_sb) gives vordaxil::sb),
#                with the model of the PC as the backend for host tests
#                (vordaxil::pcmodel)
#
# `cmake --install` installs both; `cpack -G DEB` packs both into one .deb.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# ---- The converter ------------------------------------------------------------

install(TARGETS vordaxil
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT Runtime)

# Manual pages are installed compressed, as man and Debian expect; -n keeps
# the name and time stamp out of the archive so that builds are reproducible.
set(vordaxil_manpage ${CMAKE_CURRENT_SOURCE_DIR}/doc/vordaxil.1)
find_program(VORDAXIL_GZIP gzip)
if(VORDAXIL_GZIP)
  set(vordaxil_manpage_gz ${CMAKE_CURRENT_BINARY_DIR}/doc/vordaxil.1.gz)
  add_custom_command(
    OUTPUT ${vordaxil_manpage_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
    COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${VORDAXIL_GZIP} ${vordaxil_manpage}
            ${vordaxil_manpage_gz}
    DEPENDS ${vordaxil_manpage}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(vordaxil_manpage ALL DEPENDS ${vordaxil_manpage_gz})
  install(FILES ${vordaxil_manpage_gz}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT Runtime)
else()
  install(FILES ${vordaxil_manpage}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT Runtime)
endif()

install(FILES README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT Runtime)
install(FILES examples/pilot.voc
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  COMPONENT Runtime)

# ---- The card library and the model of the PC ------------------------------------

set(vordaxil_sb_includedir ${CMAKE_INSTALL_INCLUDEDIR}/vordaxil)
set(vordaxil_sb_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/vordaxil_sb)

# A target's include directories name the source tree, which an installed
# package must not point into: they count for the build tree only, and the
# installed headers' folder takes their place.
function(vordaxil_relocate_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT dirs)
    set(dirs "")
  endif()
  set(relocated "")
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<")
      list(APPEND relocated "${dir}")
    else()
      list(APPEND relocated "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  list(APPEND relocated "$<INSTALL_INTERFACE:${vordaxil_sb_includedir}>")
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${relocated}")
endfunction()

if(TARGET vordaxil_sb)
  vordaxil_relocate_includes(vordaxil_sb)
  set_target_properties(vordaxil_sb PROPERTIES EXPORT_NAME sb)
  install(TARGETS vordaxil_sb
    EXPORT vordaxil_sb_targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Development)
  # sb.h includes platform.h beside it; both go into one folder.
  install(FILES sb/sb.h sb/platform.h
    DESTINATION ${vordaxil_sb_includedir}
    COMPONENT Development)
  set(vordaxil_sb_components sb)

  if(TARGET vordaxil_pcmodel)
    vordaxil_relocate_includes(vordaxil_pcmodel)
    set_target_properties(vordaxil_pcmodel PROPERTIES EXPORT_NAME pcmodel)
    install(TARGETS vordaxil_pcmodel
      EXPORT vordaxil_sb_targets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT Development)
    # The model's headers include one another as "model/NAME.h".
    install(DIRECTORY sb/model/
      DESTINATION ${vordaxil_sb_includedir}/model
      COMPONENT Development
      FILES_MATCHING PATTERN "*.h")
    list(APPEND vordaxil_sb_components pcmodel)
  endif()

  install(EXPORT vordaxil_sb_targets
    NAMESPACE vordaxil::
    FILE vordaxil_sbTargets.cmake
    DESTINATION ${vordaxil_sb_cmakedir}
    COMPONENT Development)
  configure_package_config_file(
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/vordaxil_sbConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/vordaxil_sbConfig.cmake
    INSTALL_DESTINATION ${vordaxil_sb_cmakedir})
  # Before 1.0 a minor version may change the library's interface.
  write_basic_package_version_file(
    ${CMAKE_CURRENT_BINARY_DIR}/vordaxil_sbConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES
      ${CMAKE_CURRENT_BINARY_DIR}/vordaxil_sbConfig.cmake
      ${CMAKE_CURRENT_BINARY_DIR}/vordaxil_sbConfigVersion.cmake
    DESTINATION ${vordaxil_sb_cmakedir}
    COMPONENT Development)
endif()

# ---- Debian package -----------------------------------------------------------------

set(VORDAXIL_MAINTAINER "VORDAXIL developers <vordaxil@example.org>"
  CACHE STRING "Maintainer of the Debian package: name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vordaxil)
set(CPACK_PACKAGE_VENDOR "VORDAXIL developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VORDAXIL_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "convert C64 cassette recordings in VOC files to TAP images")
# The long description, wrapped as it is to be shown.
set(CPACK_PACKAGE_DESCRIPTION
"VORDAXIL turns a recording of a Commodore 64 cassette, held in a Creative
Voice File (VOC, 8-bit unsigned mono PCM), into a C64 TAP image of version 0
of the same tape, for emulators and tape writers. It measures every
half-wave of the recording and writes the length of each full wave in units
of 8 cycles of the PAL clock.

The package also carries a small Sound Blaster driver library as a static
library with its headers and a CMake package configuration, together with a
model of the PC for testing programs that use it on the host.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORDAXIL_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
