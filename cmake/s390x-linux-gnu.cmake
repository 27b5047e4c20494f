# Cross-builds for IBM Z, big-endian and without a vector scan of its own
# (the plain loop), tested under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(MSCUT_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
