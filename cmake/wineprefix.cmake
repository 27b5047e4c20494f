# Makes the wine prefix for the Windows tests, quietly and small. Run as
#   cmake -D WINE=<wine> -D WINESERVER=<wineserver> -P wineprefix.cmake
# with WINEPREFIX, TMPDIR and the rest of wine's settings in the environment.
# A fresh prefix holds a copy of every DLL that wine ships (about 700 MB);
# each copy becomes a symbolic link to wine's own file, which wine loads the
# same. What wine reports on every first start (the prefix made, no 32-bit
# rundll32 without the 32-bit wine) is dropped; anything else is shown.
cmake_minimum_required(VERSION 3.25)

if(NOT WINE OR NOT WINESERVER OR NOT DEFINED ENV{WINEPREFIX} OR NOT DEFINED ENV{TMPDIR})
  message(FATAL_ERROR "wineprefix.cmake needs WINE, WINESERVER, and WINEPREFIX and TMPDIR set")
endif()
set(PREFIX $ENV{WINEPREFIX})

file(REMOVE_RECURSE ${PREFIX})
file(MAKE_DIRECTORY $ENV{TMPDIR})
execute_process(
  COMMAND ${WINE} wineboot --init
  RESULT_VARIABLE boot
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
# wineboot returns while the server still writes the registry out.
execute_process(COMMAND ${WINESERVER} -w)

string(REPLACE "\n" ";" lines "${output}")
set(known "^wine: created the configuration directory" "^wine: configuration in .* has been updated"
          "^wine: failed to open .*rundll32\\.exe")
foreach(line IN LISTS lines)
  set(noise FALSE)
  foreach(pattern IN LISTS known)
    if(line MATCHES "${pattern}")
      set(noise TRUE)
    endif()
  endforeach()
  if(NOT noise AND NOT line STREQUAL "")
    message(NOTICE "${line}")
  endif()
endforeach()
if(NOT boot EQUAL 0 OR NOT EXISTS ${PREFIX}/system.reg)
  message(FATAL_ERROR "wineboot failed (${boot})")
endif()

# Wine's DLLs are where its own kernel32.dll is.
get_filename_component(wine_real ${WINE} REALPATH)
get_filename_component(wine_dir ${wine_real} DIRECTORY)
find_path(wine_dlls kernel32.dll NO_CACHE NO_DEFAULT_PATH
          PATHS ${wine_dir}/../x86_64-windows ${wine_dir}/../lib/wine/x86_64-windows
                /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows
                /usr/lib64/wine/x86_64-windows)
if(wine_dlls)
  file(GLOB_RECURSE copies LIST_DIRECTORIES false ${PREFIX}/drive_c/*)
  foreach(copy IN LISTS copies)
    get_filename_component(name ${copy} NAME)
    set(original ${wine_dlls}/${name})
    if(NOT IS_SYMLINK ${copy} AND EXISTS ${original})
      # Only wineboot has written here: the same name and size is wine's file.
      file(SIZE ${copy} copy_size)
      file(SIZE ${original} original_size)
      if(copy_size EQUAL original_size)
        file(CREATE_LINK ${original} ${copy} SYMBOLIC)
      endif()
    endif()
  endforeach()
endif()
file(TOUCH ${PREFIX}/mscut-ready)
