// The instruction sets the engine is built for, what each needs of the
// processor, and which program to take on a processor that lacks a build's
// set. The engine makes this check before any other code of it runs (see
// instruction_set.cpp, which is compiled for the architecture's baseline).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Brennvik {

// What a set needs of the processor beyond the baseline of its architecture
// (SSE2 on x86-64, NEON on AArch64), as bits.
using CpuFeatures = std::uint32_t;

namespace Cpu {
inline constexpr CpuFeatures Sse3 = 1u << 0;
inline constexpr CpuFeatures Ssse3 = 1u << 1;
inline constexpr CpuFeatures Sse41 = 1u << 2;
inline constexpr CpuFeatures Popcnt = 1u << 3;
inline constexpr CpuFeatures Avx2 = 1u << 4;
inline constexpr CpuFeatures Bmi1 = 1u << 5;
inline constexpr CpuFeatures Bmi2 = 1u << 6;
inline constexpr CpuFeatures Lzcnt = 1u << 7;
inline constexpr CpuFeatures Avx512F = 1u << 8;
inline constexpr CpuFeatures Avx512Bw = 1u << 9;
inline constexpr CpuFeatures Avx512Vl = 1u << 10;
inline constexpr CpuFeatures Avx512Vnni = 1u << 11;
inline constexpr CpuFeatures Avx512Vbmi = 1u << 12;
inline constexpr CpuFeatures DotProd = 1u << 13;  // AArch64 SDOT/UDOT (Armv8.2)
}  // namespace Cpu

// The x86 CPUID words the sets are told apart by, and the register state the
// operating system saves (XCR0, read with XGETBV; 0 when leaf 1 does not
// report OSXSAVE).
struct X86CpuId {
    std::uint32_t leaf1Ecx = 0;
    std::uint32_t leaf7Ebx = 0;  // leaf 7, subleaf 0
    std::uint32_t leaf7Ecx = 0;
    std::uint32_t extendedLeaf1Ecx = 0;  // leaf 0x80000001
    std::uint64_t xcr0 = 0;
};

// The features those words report. AVX2 counts only when the system saves
// the 256-bit registers, AVX-512 only when it saves the opmask and 512-bit
// ones too: without that the instructions fault although CPUID lists them.
CpuFeatures x86_cpu_features(const X86CpuId& id);

// The features of the processor this runs on.
CpuFeatures detect_cpu_features();

// Whether `name` is one of the sets ("x86-64-bmi2", "armv8-dotprod", ...).
bool is_instruction_set(const char* name);

// How the programs of the sets are named: "valtrean-<set>" on Linux,
// "valtrean-<set>.exe" on Windows.
enum class ProgramNames { Linux, Windows };

// For a program of the set `buildSet` (with AVX-512 VBMI when `vbmi`) on a
// processor with the features `cpu`: when the processor lacks the set, writes
//   This build needs <what>, which this processor lacks; use valtrean-<set> (or valtrean.exe on Windows).
// into `out` (cut to fit `capacity` with its terminating NUL) and returns its
// length. The program it names is that of the widest set of the same
// architecture the processor runs. Returns 0, writing nothing, when the
// processor runs the set or the set is none of ours.
std::size_t wrong_processor_message(const char* buildSet, bool vbmi, CpuFeatures cpu, ProgramNames names,
                                    char* out, std::size_t capacity);

}  // namespace Brennvik
