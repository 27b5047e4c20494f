# The tests of the Windows build under wine, included by tests/CMakeLists.txt
# where the build is cross-compiled for Windows with wine as its emulator. It
# makes the prefix, gives every test program wine's settings through
# CMAKE_CROSSCOMPILING_EMULATOR, adds the tests that start and stop wine's
# server with the fixture MSCUT_TEST_FIXTURE that every test then requires,
# and names mscut as wine sees it (mscut_binary).
#
# Under wine, in a prefix of its own that is made once, at build time (the
# first start of wine takes a while). No display: the runs are headless.
# The locale gives wine UTF-8 names on the host's disk and the code pages
# (ANSI 1252, OEM 437) that the cases of converted names are written for;
# C.UTF-8 is the one locale that every Debian system has.
# Wine keeps its server's socket under TMPDIR: in the build tree too, so
# that nothing of a run is left in /tmp. The overrides keep wine from
# installing Mono and Gecko and from adding menu entries to the home folder.
set(MSCUT_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(MSCUT_WINE_TMPDIR ${CMAKE_BINARY_DIR}/wine-tmp)
file(MAKE_DIRECTORY ${MSCUT_WINE_TMPDIR})
set(mscut_wine ${CMAKE_CROSSCOMPILING_EMULATOR})
find_program(MSCUT_WINESERVER NAMES wineserver wineserver64 REQUIRED)
set(mscut_wine_env
    ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY WINEPREFIX=${MSCUT_WINEPREFIX}
    TMPDIR=${MSCUT_WINE_TMPDIR} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d
    LC_ALL=C.UTF-8)
add_custom_command(
  OUTPUT ${MSCUT_WINEPREFIX}/mscut-ready
  COMMAND ${mscut_wine_env} ${CMAKE_COMMAND} -D WINE=${mscut_wine} -D WINESERVER=${MSCUT_WINESERVER}
          -P ${PROJECT_SOURCE_DIR}/cmake/wineprefix.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/wineprefix.cmake
  COMMENT "Making the wine prefix for the tests"
  VERBATIM)
add_custom_target(mscut_wineprefix ALL DEPENDS ${MSCUT_WINEPREFIX}/mscut-ready)
set(CMAKE_CROSSCOMPILING_EMULATOR ${mscut_wine_env} ${mscut_wine})
# Wine's server ends with its last process and takes seconds to come back:
# one server stays up for all the tests (and half a minute after, should
# the cleanup never run), and goes when they are done. Its helper processes
# are started here, away from any test's output, which they would
# otherwise hold open.
string(JOIN " " mscut_wineserver_start
       "${MSCUT_WINESERVER} -k 2>/dev/null;" "${MSCUT_WINESERVER} -w;"
       "${MSCUT_WINESERVER} -p30 </dev/null >/dev/null 2>&1;"
       "${mscut_wine} cmd /c exit </dev/null >/dev/null 2>&1")
add_test(NAME wine_server_start COMMAND ${mscut_wine_env} sh -c "${mscut_wineserver_start}")
add_test(NAME wine_server_stop COMMAND ${mscut_wine_env} sh -c "${MSCUT_WINESERVER} -k || true")
set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine)
set(MSCUT_TEST_FIXTURE FIXTURES_REQUIRED wine)
# Wine shows the build host's root as drive Z:.
set(mscut_binary "Z:$<TARGET_FILE:mscut>")
