# Freestanding 32-bit code for an i486 PC: no operating system, no C
# library. The compiler comes from the outer build (CMAKE_CXX_COMPILER); it
# assembles entry.S as well.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i486)
set(CMAKE_ASM_COMPILER ${CMAKE_CXX_COMPILER})
# The compiler checks cannot link a program without a C library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
