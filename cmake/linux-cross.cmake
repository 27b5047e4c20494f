# What the Linux cross-builds share: Debian's cross compiler for
# MSCUT_CROSS_TRIPLE, its libraries under /usr/<triple>, and qemu-user to run
# what it builds on this machine. Included by the toolchain file of each
# processor, which sets the triple and the processor first.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${MSCUT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MSCUT_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${MSCUT_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user runs the programs one by one, without binfmt_misc: CTest starts
# each test through it, and the tests start mscut through it. Every program
# is static, so that qemu needs no prefix for the target's libraries: with
# one, it would take an absolute path such as "/" for that prefix, and the
# file's folder would be looked for in the wrong tree.
find_program(MSCUT_QEMU NAMES qemu-${CMAKE_SYSTEM_PROCESSOR} qemu-${CMAKE_SYSTEM_PROCESSOR}-static)
if(MSCUT_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MSCUT_QEMU})
endif()
