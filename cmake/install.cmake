# Install rules and packaging.
#
#   Runtime      the converter and the tape tools (tapdecode, tapesynth, and
#                tapeprep where libsndfile was found),
#                their manual pages, the README and the bundled recordings
#   Development  the card library, its headers, its CMake package
#                configuration (find_package(vordaxil_sb) gives vordaxil::sb)
#                and pkg-config files, with the model of the PC as the
#                backend for host tests (vordaxil::pcmodel); the library's
#                guide, examples and manual page
#
# `cmake --install` installs both; `cpack -G DEB` packs each into a Debian
# package of its own: vordaxil and libvordaxil-sb-dev. Each package's doc
# folder holds its copyright file and the changelog.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VORDAXIL_MAINTAINER "VORDAXIL developers <vordaxil@example.org>"
  CACHE STRING "Maintainer of the Debian packages: name <address>")

set(vordaxil_runtime_package vordaxil)
set(vordaxil_development_package libvordaxil-sb-dev)
set(vordaxil_runtime_docdir ${CMAKE_INSTALL_DOCDIR})
set(vordaxil_development_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vordaxil_development_package})

find_program(VORDAXIL_GZIP gzip)

# Compresses FILE into the build tree as man and Debian expect: -9 for the
# smallest file, -n to keep the name and time stamp out of it so that builds
# are reproducible. Sets OUT to the compressed file, or to FILE itself when
# there is no gzip.
function(vordaxil_gzip file out)
  if(NOT VORDAXIL_GZIP)
    set(${out} ${file} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(name ${file} NAME)
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/doc/${name}.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
    COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${VORDAXIL_GZIP} ${file} ${gz}
    DEPENDS ${file}
    COMMENT "Compressing ${name}"
    VERBATIM)
  string(REPLACE "." "_" target vordaxil_gzip_${name})
  add_custom_target(${target} ALL DEPENDS ${gz})
  set(${out} ${gz} PARENT_SCOPE)
endfunction()

# An install that strips (`cmake --install --strip`, and every package)
# removes what Debian's own packaging removes besides: the compiler's .comment
# and .note sections from the programs, and the debugging sections, .comment
# and .note from the static libraries, which keep their symbols for linking.
#   vordaxil_strip_installed(COMPONENT STRIP-OPTIONS FILE...)
# FILEs are relative to the prefix; STRIP-OPTIONS a ;-list.
function(vordaxil_strip_installed component options)
  if(NOT CMAKE_STRIP)
    return()
  endif()
  foreach(file IN LISTS ARGN)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" ${options} \"\${file}\"
          RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR \"cannot strip \${file}\")
        endif()
      endif()"
      COMPONENT ${component})
  endforeach()
endfunction()
set(vordaxil_strip_program --remove-section=.comment --remove-section=.note)
set(vordaxil_strip_archive --strip-debug --remove-section=.comment --remove-section=.note
  --enable-deterministic-archives)

# The licence, as the machine-readable copyright file of each package: the
# holder and the terms are taken from LICENSE, so that the two cannot differ.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE vordaxil_license)
if(NOT vordaxil_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE has no line 'Copyright (c) YEAR HOLDER'")
endif()
set(vordaxil_copyright ${CMAKE_MATCH_1})
string(FIND "${vordaxil_license}" "Permission is hereby granted" terms_start)
if(terms_start LESS 0)
  message(FATAL_ERROR "LICENSE does not hold the terms of the MIT licence")
endif()
string(SUBSTRING "${vordaxil_license}" ${terms_start} -1 vordaxil_license_terms)
string(STRIP "${vordaxil_license_terms}" vordaxil_license_terms)
# In a copyright file the text is indented by one space and an empty line is
# written " .".
string(REPLACE "\n\n" "\n.\n" vordaxil_license_terms "${vordaxil_license_terms}")
string(REPLACE "\n" "\n " vordaxil_license_terms " ${vordaxil_license_terms}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/copyright.in
  ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright @ONLY)

# The changelog, in Debian's format; its latest entry is this version.
vordaxil_gzip(${CMAKE_CURRENT_SOURCE_DIR}/doc/changelog vordaxil_changelog)

set(vordaxil_components Runtime Development)
foreach(component IN LISTS vordaxil_components)
  string(TOLOWER ${component} c)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright ${vordaxil_changelog}
    DESTINATION ${vordaxil_${c}_docdir}
    COMPONENT ${component})
endforeach()

# ---- The converter and the tape tools ---------------------------------------

set(vordaxil_programs vordaxil tapdecode tapesynth)
# tapeprep is built where libsndfile is found; the package's Depends gets
# libsndfile from dpkg-shlibdeps.
if(TARGET tapeprep)
  list(APPEND vordaxil_programs tapeprep)
endif()

install(TARGETS ${vordaxil_programs}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT Runtime)
list(TRANSFORM vordaxil_programs PREPEND ${CMAKE_INSTALL_BINDIR}/
  OUTPUT_VARIABLE vordaxil_installed_programs)
vordaxil_strip_installed(Runtime "${vordaxil_strip_program}" ${vordaxil_installed_programs})

foreach(program IN LISTS vordaxil_programs)
  vordaxil_gzip(${CMAKE_CURRENT_SOURCE_DIR}/doc/${program}.1 manpage)
  install(FILES ${manpage}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT Runtime)
endforeach()

install(FILES README.md
  DESTINATION ${vordaxil_runtime_docdir}
  COMPONENT Runtime)
# The pilot tone of vordaxil(1)'s example, and the demo tape of the README and
# of tapdecode(1) and tapesynth(1): its recording, its program and the listing.
install(FILES examples/pilot.voc examples/demo.voc examples/demo.prg examples/demo.bas
  DESTINATION ${vordaxil_runtime_docdir}/examples
  COMPONENT Runtime)

# ---- The card library and the model of the PC ------------------------------------

set(vordaxil_sb_includedir ${CMAKE_INSTALL_INCLUDEDIR}/vordaxil)
set(vordaxil_sb_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/vordaxil_sb)
# pkg-config files go where Debian's pkg-config and its cross wrappers look:
# the multiarch folder when the libraries go to plain lib/.
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(vordaxil_sb_pkgconfigdir ${CMAKE_INSTALL_LIBDIR}/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig)
else()
  set(vordaxil_sb_pkgconfigdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# A target's include directories name the source tree, which an installed
# package must not point into: they count for the build tree only, and the
# installed headers' folders take their place, so that a program includes
# <sb.h> or <vordaxil/sb.h> alike.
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
  list(APPEND relocated "$<INSTALL_INTERFACE:${vordaxil_sb_includedir}>"
                        "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${relocated}")
endfunction()

foreach(lib IN ITEMS sb pcmodel)
  vordaxil_relocate_includes(vordaxil_${lib})
  set_target_properties(vordaxil_${lib} PROPERTIES EXPORT_NAME ${lib})
  install(TARGETS vordaxil_${lib}
    EXPORT vordaxil_sb_targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Development)
  vordaxil_strip_installed(Development "${vordaxil_strip_archive}"
    ${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:vordaxil_${lib}>)
endforeach()
# sb.h includes platform.h beside it, and the model's headers include one
# another and ../platform.h by their own folder, so no include path of the
# installed tree is assumed.
install(FILES sb/sb.h sb/platform.h
  DESTINATION ${vordaxil_sb_includedir}
  COMPONENT Development)
install(DIRECTORY sb/model/
  DESTINATION ${vordaxil_sb_includedir}/model
  COMPONENT Development
  FILES_MATCHING PATTERN "*.h")
set(vordaxil_sb_components sb pcmodel)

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

# The pkg-config files name the prefix installed into, so they are written
# when the install runs: --prefix and the packages' /usr each get their own.
foreach(pc IN ITEMS vordaxil-sb vordaxil-pcmodel)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
    set(includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(version \"${PROJECT_VERSION}\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/${pc}.pc.in\"
      \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${pc}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${vordaxil_sb_pkgconfigdir}\"
      TYPE FILE FILES \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${pc}.pc\")"
    COMPONENT Development)
endforeach()

# The guide, the examples that build against the installed package, and the
# manual page.
install(FILES sb/README.md
  DESTINATION ${vordaxil_development_docdir}
  COMPONENT Development)
install(FILES sb/examples/CMakeLists.txt sb/examples/single_block.cpp sb/examples/stream.cpp
  DESTINATION ${vordaxil_development_docdir}/examples
  COMPONENT Development)
vordaxil_gzip(${CMAKE_CURRENT_SOURCE_DIR}/doc/vordaxil-sb.3 manpage)
install(FILES ${manpage}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT Development)

# ---- Debian packages -------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vordaxil)
set(CPACK_PACKAGE_VENDOR "VORDAXIL developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VORDAXIL_MAINTAINER})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${vordaxil_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE vordaxil)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORDAXIL_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Each description is a synopsis line, then the long description, wrapped as
# it is to be shown.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vordaxil_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"convert C64 cassette recordings in VOC files to TAP images
VORDAXIL turns a recording of a Commodore 64 cassette, held in a Creative
Voice File (VOC, 8-bit unsigned mono PCM), into a C64 TAP image of version 0
of the same tape, for emulators and tape writers. It measures every
half-wave of the recording and writes the length of each full wave in units
of 8 cycles of the PAL clock.

Three tape tools come with it: tapeprep makes a recording in WAV, FLAC or
any other format libsndfile reads into a VOC file the converter reads as
meant, choosing the channel, the offset, a hysteresis against noise and the
polarity by itself and saying why; tapdecode reads the first program back
out of a TAP image, to check that a C64 would load it; and tapesynth records
a program as the C64 saves it to tape, in VOC, WAV or TAP files, clean or
with the faults of real tapes.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${vordaxil_development_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"Sound Blaster card driver library of VORDAXIL, with a model of the PC
A small static C++ library that drives a Sound Blaster card: detection
through the BLASTER variable or by probing, DSP reset, sampling and playback
of single bytes, and 8-bit DMA playback and recording with an interrupt
handler. It reaches the hardware only through a small platform layer, whose
backend is chosen at link time.

The package holds the library, its headers, a CMake package configuration
(find_package(vordaxil_sb)) and a model of the PC (the card's DSP, the 8237
DMA and 8259 interrupt controllers, memory and a clock) as a backend, for
running and testing programs that use the library on the host.")

include(CPack)
