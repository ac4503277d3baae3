# Cross-build for 64-bit Windows with Debian's mingw-w64. The -posix
# compilers: the win32 thread model has no std::thread, which the bounded
# name lookup needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# Windows 10 / Server 2016 and later (_WIN32_WINNT_WIN10).
set(CMAKE_SYSTEM_VERSION 10.0)

set(QR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QR_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs and test discovery run under Wine when it is there.
find_program(QR_WINE NAMES wine)
if(QR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QR_WINE})
endif()
