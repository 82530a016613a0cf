# The instruction-set kernels of the half-wave scan. On x86-64 the SSE2
# kernel (the baseline, no flags), the AVX2 kernel and the AVX-512 kernel,
# whose files alone are compiled for their instruction sets and which the
# converter calls only after asking the processor. Elsewhere the portable
# kernel stands alone.
include(CheckCXXCompilerFlag)

# Off: the AVX-512 kernel left out, as on a processor without it; the bench
# builds such a converter to compare the AVX2 kernel's whole run.
option(VORDAXIL_SCAN_AVX512 "Build the AVX-512 scan kernel where the compiler has it" ON)

function(vordaxil_add_scan_kernels target srcdir)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    return()
  endif()
  set(avx2_flags -mavx2 -mbmi -mpopcnt)
  check_cxx_compiler_flag("${avx2_flags}" vordaxil_cxx_has_avx2)
  if(NOT vordaxil_cxx_has_avx2)
    return()
  endif()
  target_sources(${target} PRIVATE ${srcdir}/wavescan_sse2.cpp ${srcdir}/wavescan_avx2.cpp)
  set_source_files_properties(${srcdir}/wavescan_avx2.cpp PROPERTIES COMPILE_OPTIONS "${avx2_flags}")
  target_compile_definitions(${target} PRIVATE VORDAXIL_X86_KERNELS)
  set(avx512_flags ${avx2_flags} -mavx512f -mavx512bw -mavx512vbmi2)
  check_cxx_compiler_flag("${avx512_flags}" vordaxil_cxx_has_avx512)
  if(VORDAXIL_SCAN_AVX512 AND vordaxil_cxx_has_avx512)
    target_sources(${target} PRIVATE ${srcdir}/wavescan_avx512.cpp)
    set_source_files_properties(${srcdir}/wavescan_avx512.cpp PROPERTIES COMPILE_OPTIONS "${avx512_flags}")
    target_compile_definitions(${target} PRIVATE VORDAXIL_AVX512_KERNEL)
  endif()
endfunction()
