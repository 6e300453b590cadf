# Cross-builds the Windows programs on Debian with mingw-w64 (posix threads,
# so std::thread and std::mutex work) and runs what the build or ctest must
# run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OST_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OST_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OST_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${OST_MINGW}-windres)
set(CMAKE_OBJDUMP ${OST_MINGW}-objdump CACHE FILEPATH "objdump for the target")

# Only the mingw-w64 tree is searched for libraries and headers: nothing of
# the Linux system's /usr may leak into a Windows program.
set(CMAKE_FIND_ROOT_PATH /usr/${OST_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime and winpthreads linked in: a program needs only the DLLs
# that every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Unicode Win32 entry points (the W functions) unless a file asks otherwise;
# Windows 10 is the oldest system the programs start on.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# ctest (and gtest's test discovery) run the programs under wine, in a
# prefix of the build's own, quietly, and without offering to download the
# .NET and HTML engines into it; a listing of tests that wine failed to
# start is tried again.
find_program(OST_WINE NAMES wine64 wine)
if(OST_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
      ${CMAKE_CURRENT_LIST_DIR}/wine-run ${OST_WINE})
endif()
