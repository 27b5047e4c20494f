# Cross-builds the Windows mscut.exe on Linux with mingw-w64 (the POSIX
# threading flavour, which std::thread in the tests needs), linked statically
# so that the program needs no DLL beyond those of Windows itself. The tests
# run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MSCUT_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MSCUT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MSCUT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${MSCUT_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MSCUT_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine; tests/CMakeLists.txt gives it a prefix of its
# own inside the build tree.
find_program(MSCUT_WINE NAMES wine wine64)
if(MSCUT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MSCUT_WINE})
endif()
