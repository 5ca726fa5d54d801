# Which of the instruction sets the configuring machine runs, for the
# automatic choice of the set. x86-64: VALTREAN_HOST_AVX512 (AVX-512 F, BW, VL
# and VNNI, with the registers enabled by the system),
# VALTREAN_HOST_AVX512_NOVNNI (F, BW and VL but no VNNI, as on Skylake-SP and
# Skylake-X), VALTREAN_HOST_VBMI, VALTREAN_HOST_AVX2 (AVX2, BMI2 and POPCNT)
# and VALTREAN_HOST_SSE41 (SSE4.1, SSSE3 and POPCNT). AArch64:
# VALTREAN_HOST_DOTPROD (the Armv8.2 dot products). All are false when the
# probe cannot be compiled or run (a cross build, an old compiler).
set(_host_cpu_vars VALTREAN_HOST_AVX512 VALTREAN_HOST_AVX512_NOVNNI VALTREAN_HOST_VBMI VALTREAN_HOST_AVX2
    VALTREAN_HOST_SSE41 VALTREAN_HOST_DOTPROD)
set(_probe_needed OFF)
foreach(_var ${_host_cpu_vars})
  if(NOT DEFINED ${_var})
    set(_probe_needed ON)
  endif()
endforeach()
if(CMAKE_CROSSCOMPILING)
  foreach(_var ${_host_cpu_vars})
    set(${_var} OFF)
  endforeach()
elseif(_probe_needed)
  set(_probe_dir ${CMAKE_BINARY_DIR}/host_cpu)
  file(WRITE ${_probe_dir}/probe.cpp [=[
#include <cstdio>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif
int main() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool bw = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
                 && __builtin_cpu_supports("avx512vl");
    const bool avx512 = bw && __builtin_cpu_supports("avx512vnni");
    const bool vbmi = avx512 && __builtin_cpu_supports("avx512vbmi");
    const bool popcnt = __builtin_cpu_supports("popcnt");
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && popcnt;
    const bool sse41 = __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3") && popcnt;
    const bool dotprod = false;
#elif defined(__aarch64__)
    const bool avx512 = false, vbmi = false, bw = false, avx2 = false, sse41 = false;
    const bool dotprod = (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
#endif
    std::printf("%d;%d;%d;%d;%d;%d", avx512 ? 1 : 0, bw && !avx512 ? 1 : 0, vbmi ? 1 : 0, avx2 ? 1 : 0,
                sse41 ? 1 : 0, dotprod ? 1 : 0);
    return 0;
}
]=])
  try_run(_probe_run _probe_compile ${_probe_dir}/build ${_probe_dir}/probe.cpp
          RUN_OUTPUT_VARIABLE _probe_output)
  set(_docs "runs AVX-512 F/BW/VL with VNNI" "runs AVX-512 F/BW/VL without VNNI" "runs AVX-512 VBMI"
      "runs AVX2, BMI2 and POPCNT" "runs SSE4.1, SSSE3 and POPCNT" "runs the Armv8.2 dot products")
  set(_index 0)
  foreach(_var ${_host_cpu_vars})
    set(_value OFF)
    if(_probe_compile AND _probe_run EQUAL 0)
      list(GET _probe_output ${_index} _bit)
      if(_bit STREQUAL "1")
        set(_value ON)
      endif()
    endif()
    list(GET _docs ${_index} _doc)
    set(${_var} ${_value} CACHE INTERNAL "The configuring machine ${_doc}")
    math(EXPR _index "${_index} + 1")
  endforeach()
endif()
