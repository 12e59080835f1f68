# Cross-building the Windows program with Debian's MinGW-w64 (x86-64, the
# POSIX thread model: the win32 one has no std::mutex, which GoogleTest needs).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Test programs run under wine where it is installed (QAV_WINE), in a wine
# prefix of the build's own (CMakeLists.txt sets the emulator).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QAV_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${QAV_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QAV_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QAV_MINGW_TRIPLET}-windres)
find_program(CMAKE_AR NAMES ${QAV_MINGW_TRIPLET}-gcc-ar-posix ${QAV_MINGW_TRIPLET}-ar)
find_program(CMAKE_RANLIB NAMES ${QAV_MINGW_TRIPLET}-gcc-ranlib-posix ${QAV_MINGW_TRIPLET}-ranlib)
find_program(CMAKE_STRIP NAMES ${QAV_MINGW_TRIPLET}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${QAV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QAV_WINE NAMES wine wine64)
