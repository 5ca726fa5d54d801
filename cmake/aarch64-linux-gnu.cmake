# Cross build of the engine for 64-bit ARM Linux with Debian's
# g++-aarch64-linux-gnu, or with clang (-DVALTREAN_AARCH64_COMPILER=clang,
# which uses the same package's headers, libraries and linker):
#   cmake -S . -B build-arm64/armv8 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DVALTREAN_ARCH=armv8 -DVALTREAN_NETWORK_PREBUILT=<default.nnue>
# The program is linked statically, so it runs on any AArch64 Linux (and under
# qemu-aarch64 without a library tree). The network is made by the tools of a
# native build (VALTREAN_NETWORK_PREBUILT).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_triple aarch64-linux-gnu)
if(VALTREAN_AARCH64_COMPILER STREQUAL "clang")
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_ASM_COMPILER clang)
  set(CMAKE_C_COMPILER_TARGET ${_triple})
  set(CMAKE_CXX_COMPILER_TARGET ${_triple})
  set(CMAKE_ASM_COMPILER_TARGET ${_triple})
else()
  set(CMAKE_C_COMPILER ${_triple}-gcc)
  set(CMAKE_CXX_COMPILER ${_triple}-g++)
  set(CMAKE_ASM_COMPILER ${_triple}-gcc)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
