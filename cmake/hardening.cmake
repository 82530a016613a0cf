# Release builds are hardened as Debian builds its own packages: fortified
# libc calls, stack protection, a read-only relocation table bound at start-up
# and position-independent executables. hardening-check (devscripts) checks
# the installed programs.
#
# _FORTIFY_SOURCE needs optimisation, so Debug builds leave all of it out,
# and so does the sanitizer build: AddressSanitizer intercepts the same libc
# calls that the fortified wrappers replace.
if(VORDAXIL_SANITIZE)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(vordaxil_release $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
add_compile_options(
  $<${vordaxil_release}:-D_FORTIFY_SOURCE=2>
  $<${vordaxil_release}:-fstack-protector-strong>)
add_link_options($<${vordaxil_release}:LINKER:-z,relro,-z,now>)
