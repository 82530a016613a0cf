# The test kit's sources (tests/support): one list for the main build's kit
# library and the fuzz build's, so that a new source file reaches both. Run
# from tests/support and from fuzz/clang.
#
# The in-process part (VOC files, the TAP oracle, the reset of the module
# state) is all that the fuzz target and its seeds need; the rest runs the
# built programs and compares their runs.
set(vordaxil_kit_inprocess_sources
  state.cpp
  tap.cpp
  voc.cpp)

set(vordaxil_kit_sources
  ${vordaxil_kit_inprocess_sources}
  convert.cpp
  files.cpp
  invariants.cpp
  run.cpp
  writers.cpp)

# Adds the kit's in-process sources under `root` (the project's top folder)
# to `target`, with the project's VOC writer that they build on.
function(vordaxil_add_inprocess_kit_sources target root)
  list(TRANSFORM vordaxil_kit_inprocess_sources PREPEND ${root}/tests/support/ OUTPUT_VARIABLE sources)
  target_sources(${target} PRIVATE ${sources} ${root}/tools/common/vocfile.cpp)
  target_include_directories(${target} PUBLIC ${root}/tests/support ${root}/tools)
endfunction()
