# The converter's sources, and those of safe replacement of an output file
# (which the tape tools share): one list for every build that compiles them
# (the main build's libraries and the fuzz build's), so that a new source
# file reaches both. Run from the main build and from fuzz/clang.
include(${CMAKE_CURRENT_LIST_DIR}/scankernels.cmake)

set(vordaxil_converter_sources
  utilities.cpp
  voc.cpp
  pulse.cpp
  tapwriter.cpp
  pulsetable.cpp
  wavescan.cpp
  stream.cpp)

set(vordaxil_replace_sources
  replace.cpp)

# Adds the sources of safe replacement in `srcdir` to `target`.
function(vordaxil_add_replace_sources target srcdir)
  list(TRANSFORM vordaxil_replace_sources PREPEND ${srcdir}/ OUTPUT_VARIABLE sources)
  target_sources(${target} PRIVATE ${sources})
  target_include_directories(${target} PUBLIC ${srcdir})
endfunction()

# Adds the converter's sources in `srcdir`, and the instruction-set kernels
# the compiler can build, to `target`.
function(vordaxil_add_converter_sources target srcdir)
  list(TRANSFORM vordaxil_converter_sources PREPEND ${srcdir}/ OUTPUT_VARIABLE sources)
  target_sources(${target} PRIVATE ${sources})
  # littleendian.h lives with the card library, which builds on its own.
  target_include_directories(${target} PUBLIC ${srcdir} ${srcdir}/../sb)
  vordaxil_add_scan_kernels(${target} ${srcdir})
endfunction()
