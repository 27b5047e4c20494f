# Cross-builds for 64-bit ARM (the NEON line scan), tested under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MSCUT_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
