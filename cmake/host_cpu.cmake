# Which of the optional instruction sets the configuring machine runs:
# VALTREAN_HOST_AVX512 (AVX-512 F, BW, VL and VNNI, with the registers enabled
# by the system), VALTREAN_HOST_AVX512_NOVNNI (F, BW and VL but no VNNI, as on
# Skylake-SP and Skylake-X) and VALTREAN_HOST_VBMI. All are false when the
# probe cannot be compiled or run (a cross build, an old compiler).
if(CMAKE_CROSSCOMPILING)
  set(VALTREAN_HOST_AVX512 OFF)
  set(VALTREAN_HOST_AVX512_NOVNNI OFF)
  set(VALTREAN_HOST_VBMI OFF)
elseif(NOT DEFINED VALTREAN_HOST_AVX512 OR NOT DEFINED VALTREAN_HOST_AVX512_NOVNNI)
  set(_probe_dir ${CMAKE_BINARY_DIR}/host_cpu)
  file(WRITE ${_probe_dir}/probe.cpp [=[
#include <cstdio>
int main() {
    __builtin_cpu_init();
    const bool bw = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
                 && __builtin_cpu_supports("avx512vl");
    const bool avx512 = bw && __builtin_cpu_supports("avx512vnni");
    const bool vbmi = avx512 && __builtin_cpu_supports("avx512vbmi");
    std::printf("%d;%d;%d", avx512 ? 1 : 0, vbmi ? 1 : 0, bw && !avx512 ? 1 : 0);
    return 0;
}
]=])
  try_run(_probe_run _probe_compile ${_probe_dir}/build ${_probe_dir}/probe.cpp
          RUN_OUTPUT_VARIABLE _probe_output)
  set(_avx512 OFF)
  set(_vbmi OFF)
  set(_novnni OFF)
  if(_probe_compile AND _probe_run EQUAL 0)
    list(GET _probe_output 0 _a)
    list(GET _probe_output 1 _v)
    list(GET _probe_output 2 _n)
    if(_a STREQUAL "1")
      set(_avx512 ON)
    endif()
    if(_v STREQUAL "1")
      set(_vbmi ON)
    endif()
    if(_n STREQUAL "1")
      set(_novnni ON)
    endif()
  endif()
  set(VALTREAN_HOST_AVX512 ${_avx512} CACHE INTERNAL "The configuring machine runs AVX-512 F/BW/VL with VNNI")
  set(VALTREAN_HOST_AVX512_NOVNNI ${_novnni} CACHE INTERNAL "The configuring machine runs AVX-512 F/BW/VL without VNNI")
  set(VALTREAN_HOST_VBMI ${_vbmi} CACHE INTERNAL "The configuring machine runs AVX-512 VBMI")
endif()
