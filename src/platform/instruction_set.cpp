#include "platform/instruction_set.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_ASIMDDP
#define HWCAP_ASIMDDP (1ul << 20)
#endif
#endif
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "build_info.h"

// This file is compiled for the baseline of its architecture and is linked
// whole into the engine: its constructor runs before every other static
// initialiser of the program, any of which the compiler may have given the
// wider instructions of the build's set. So that nothing of it is shared with
// the files compiled for that set, it calls no inline function of the C++
// library (whose out-of-line copies the linker may take from any file): only
// its own functions and C ones.

namespace Brennvik {
namespace {

struct InstructionSet {
    const char* name;
    const char* needs;  // what the message says the build needs
    CpuFeatures features;
    bool arm;
};

constexpr CpuFeatures Sse41PopcntFeatures = Cpu::Sse3 | Cpu::Ssse3 | Cpu::Sse41 | Cpu::Popcnt;
constexpr CpuFeatures Bmi2Features = Sse41PopcntFeatures | Cpu::Avx2 | Cpu::Bmi1 | Cpu::Bmi2 | Cpu::Lzcnt;
constexpr CpuFeatures Avx512Features = Bmi2Features | Cpu::Avx512F | Cpu::Avx512Bw | Cpu::Avx512Vl;

// Widest first within each architecture: the first one a processor runs is
// the program to take on it.
constexpr InstructionSet Sets[] = {
    {"x86-64-avx512", "AVX-512 with VNNI", Avx512Features | Cpu::Avx512Vnni, false},
    {"x86-64-avx512-novnni", "AVX-512 F/BW/VL", Avx512Features, false},
    {"x86-64-bmi2", "AVX2 and BMI2", Bmi2Features, false},
    {"x86-64-sse41-popcnt", "SSE4.1, SSSE3 and POPCNT", Sse41PopcntFeatures, false},
    {"x86-64", "x86-64", 0, false},
    {"armv8-dotprod", "the Armv8.2 dot-product instructions", Cpu::DotProd, true},
    {"armv8", "NEON", 0, true},
};

// valtrean.exe is a copy of the AVX2 program: on Linux the message offers it
// for Windows wherever the processor runs that set, and the program of the
// set it names elsewhere.
constexpr const char* WindowsDefaultProgramSet = "x86-64-bmi2";

const InstructionSet* find_set(const char* name) {
    for (const InstructionSet& set : Sets)
        if (std::strcmp(set.name, name) == 0) return &set;
    return nullptr;
}

bool runs(CpuFeatures cpu, CpuFeatures needed) { return (cpu & needed) == needed; }

bool bit(std::uint32_t word, int n) { return (word >> n) & 1; }

// Appends text to a NUL-terminated buffer, as much as fits.
class Text {
public:
    Text(char* buffer, std::size_t bufferSize) : out(buffer), capacity(bufferSize) {
        if (capacity > 0) out[0] = '\0';
    }
    Text& operator<<(const char* text) {
        while (*text && length + 1 < capacity) out[length++] = *text++;
        if (capacity > 0) out[length] = '\0';
        return *this;
    }
    std::size_t size() const { return length; }

private:
    char* out;
    std::size_t capacity;
    std::size_t length = 0;
};

#if defined(__x86_64__) || defined(_M_X64)
X86CpuId read_cpuid() {
    X86CpuId id;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return id;
    id.leaf1Ecx = c;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        id.leaf7Ebx = b;
        id.leaf7Ecx = c;
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) id.extendedLeaf1Ecx = c;
    if (id.leaf1Ecx & (1u << 27)) {  // OSXSAVE: XGETBV is there
        unsigned low, high;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        id.xcr0 = (std::uint64_t(high) << 32) | low;
    }
    return id;
}
#endif

void write_all(int fd, const char* text, std::size_t size) {
    while (size > 0) {
#if defined(_WIN32)
        const int written = _write(fd, text, unsigned(size));
#else
        const auto written = ::write(fd, text, size);
#endif
        if (written <= 0) return;
        text += written;
        size -= std::size_t(written);
    }
}

#if defined(VALTREAN_BUILD_VBMI)
constexpr bool BuildHasVbmi = true;
#else
constexpr bool BuildHasVbmi = false;
#endif
#if defined(_WIN32)
constexpr ProgramNames ThisSystem = ProgramNames::Windows;
#else
constexpr ProgramNames ThisSystem = ProgramNames::Linux;
#endif

// A program started on a processor without its set says which program to
// take, as an "info string" line for a GUI and on standard error for a
// person, and ends with exit status 1 instead of dying on an illegal
// instruction. Priority 101 runs it before the other files' static
// initialisers (default priority); what runs earlier is the start-up of the
// C and C++ runtimes and of the system's shared libraries.
[[gnu::constructor(101)]] void exit_on_wrong_processor() {
    constexpr char Prefix[] = "info string ";
    constexpr std::size_t PrefixLength = sizeof Prefix - 1;
    char line[320];
    std::memcpy(line, Prefix, PrefixLength);
    char* message = line + PrefixLength;
    const std::size_t length = wrong_processor_message(VALTREAN_ARCH_NAME, BuildHasVbmi, detect_cpu_features(),
                                                       ThisSystem, message, sizeof line - PrefixLength - 1);
    if (length == 0) return;
    message[length] = '\n';
    write_all(1, line, PrefixLength + length + 1);
    write_all(2, message, length + 1);
    _exit(1);
}

}  // namespace

CpuFeatures x86_cpu_features(const X86CpuId& id) {
    // Bit numbers from the processor manuals: leaf 1 ECX, leaf 7 EBX and ECX,
    // leaf 0x80000001 ECX; XCR0 bits 1-2 (SSE, AVX) and 5-7 (AVX-512 state).
    constexpr std::uint64_t AvxState = 0x6, Avx512State = 0xe6;
    const bool avxState = bit(id.leaf1Ecx, 27) && bit(id.leaf1Ecx, 28) && (id.xcr0 & AvxState) == AvxState;
    const bool avx512State = avxState && (id.xcr0 & Avx512State) == Avx512State;
    CpuFeatures f = 0;
    if (bit(id.leaf1Ecx, 0)) f |= Cpu::Sse3;
    if (bit(id.leaf1Ecx, 9)) f |= Cpu::Ssse3;
    if (bit(id.leaf1Ecx, 19)) f |= Cpu::Sse41;
    if (bit(id.leaf1Ecx, 23)) f |= Cpu::Popcnt;
    if (bit(id.leaf7Ebx, 3)) f |= Cpu::Bmi1;
    if (bit(id.leaf7Ebx, 8)) f |= Cpu::Bmi2;
    if (bit(id.extendedLeaf1Ecx, 5)) f |= Cpu::Lzcnt;
    if (avxState && bit(id.leaf7Ebx, 5)) f |= Cpu::Avx2;
    if (avx512State) {
        if (bit(id.leaf7Ebx, 16)) f |= Cpu::Avx512F;
        if (bit(id.leaf7Ebx, 30)) f |= Cpu::Avx512Bw;
        if (bit(id.leaf7Ebx, 31)) f |= Cpu::Avx512Vl;
        if (bit(id.leaf7Ecx, 1)) f |= Cpu::Avx512Vbmi;
        if (bit(id.leaf7Ecx, 11)) f |= Cpu::Avx512Vnni;
    }
    return f;
}

CpuFeatures detect_cpu_features() {
#if defined(__x86_64__) || defined(_M_X64)
    return x86_cpu_features(read_cpuid());
#elif defined(__aarch64__) && defined(__linux__)
    return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) ? Cpu::DotProd : 0;
#else
    return 0;
#endif
}

bool is_instruction_set(const char* name) { return find_set(name) != nullptr; }

std::size_t wrong_processor_message(const char* buildSet, bool vbmi, CpuFeatures cpu, ProgramNames names,
                                    char* out, std::size_t capacity) {
    const InstructionSet* build = find_set(buildSet);
    if (!build) return 0;
    const CpuFeatures needed = build->features | (vbmi ? Cpu::Avx512Vbmi : 0);
    if (runs(cpu, needed)) return 0;
    const InstructionSet* take = nullptr;
    for (const InstructionSet& set : Sets)
        if (set.arm == build->arm && runs(cpu, set.features)) {
            take = &set;
            break;
        }
    Text text(out, capacity);
    text << "This build needs " << build->needs << (vbmi ? " and VBMI" : "")
         << ", which this processor lacks; use valtrean-" << take->name;
    if (names == ProgramNames::Windows)
        text << ".exe";
    else if (!build->arm && runs(cpu, find_set(WindowsDefaultProgramSet)->features))
        text << " (or valtrean.exe on Windows)";
    else if (!build->arm)
        text << " (or valtrean-" << take->name << ".exe on Windows)";
    text << ".";
    return text.size();
}

}  // namespace Brennvik
