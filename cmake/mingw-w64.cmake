# Cross build of the engine for x86-64 Windows with Debian's MinGW-w64
# (package g++-mingw-w64-x86-64, its POSIX-threads compiler):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DVALTREAN_ARCH=x86-64-bmi2 -DVALTREAN_NETWORK_PREBUILT=<default.nnue>
# The program is linked statically, so valtrean.exe needs no DLLs beside the
# system's own. The network is made by the tools of a native build
# (VALTREAN_NETWORK_PREBUILT), as the build cannot run Windows programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_ASM_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
