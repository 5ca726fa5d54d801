/*
 * Checks the step from a processor's raw CPUID and XCR0 values to a feature mask, and the step
 * from that mask to the message shown when a build cannot run there. The first tests feed
 * hand-made masks to the message function; later ones build masks from register values, and one
 * passes such a mask on to the message. The last test uses the real processor and the instruction
 * set this test program was built for, so it passes only on a machine that can run the build.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "build_info.h"
#include "platform/instruction_set.h"

namespace Brennvik {
namespace {

using namespace Cpu;

// What real processors report, as feature lists.
constexpr CpuFeatures Core2 = Sse3 | Ssse3;
constexpr CpuFeatures Penryn = Core2 | Sse41;
constexpr CpuFeatures Nehalem = Penryn | Popcnt;
// Lzcnt and Bmi1 count as well as AVX2 and BMI2: in the cases below, a Haswell without Lzcnt is
// refused by the bmi2 build.
constexpr CpuFeatures Haswell = Nehalem | Avx2 | Bmi1 | Bmi2 | Lzcnt;
constexpr CpuFeatures SkylakeSP = Haswell | Avx512F | Avx512Bw | Avx512Vl;
constexpr CpuFeatures CascadeLake = SkylakeSP | Avx512Vnni;
constexpr CpuFeatures IceLake = CascadeLake | Avx512Vbmi;
// An empty mask is a valid processor: the plain x86-64 and armv8 sets must run on it.
constexpr CpuFeatures CortexA72 = 0;
constexpr CpuFeatures NeoverseN1 = DotProd;

// Returns the message, or an empty string when the function reports length 0. The buffer is filled
// with a non-zero byte first, so a missing terminator makes strlen disagree with the returned
// length. At length 0 the buffer is not read, as nothing need have been written to it. It has to
// be larger than the longest message, or the text would come back cut.
std::string message(const char* set, bool vbmi, CpuFeatures cpu, ProgramNames names = ProgramNames::Linux) {
    char out[320];
    std::memset(out, '#', sizeof out);
    const std::size_t length = wrong_processor_message(set, vbmi, cpu, names, out, sizeof out);
    EXPECT_EQ(length, length ? std::strlen(out) : 0u) << set;
    return length ? std::string(out) : std::string();
}

TEST(InstructionSet, TheProgramToTakeIsTheWidestTheProcessorRuns) {
    struct Case {
        const char* set;
        bool vbmi;
        CpuFeatures cpu;
        ProgramNames names;
        const char* expected;  // "" = the processor runs the set
    };
    const auto L = ProgramNames::Linux, W = ProgramNames::Windows;
    // The advice falls to the widest set whose features are all present. Nehalem has POPCNT and
    // gets sse41-popcnt; Penryn has SSE4.1 but no POPCNT and drops to plain x86-64. The Linux
    // wording adds the Windows program in brackets for x86-64 sets, while the Windows wording
    // names just the .exe.
    const Case cases[] = {
        {"x86-64-avx512", false, IceLake, L, ""},
        {"x86-64-avx512", false, CascadeLake, L, ""},
        {"x86-64-avx512", true, IceLake, L, ""},
        {"x86-64-avx512", false, Haswell, L,
         "This build needs AVX-512 with VNNI, which this processor lacks; use valtrean-x86-64-bmi2 (or valtrean.exe on Windows)."},
        {"x86-64-avx512", false, SkylakeSP, L,
         "This build needs AVX-512 with VNNI, which this processor lacks; use valtrean-x86-64-avx512-novnni "
         "(or valtrean.exe on Windows)."},
        // The programs of the AVX-512 set are built without VBMI.
        {"x86-64-avx512", true, CascadeLake, L,
         "This build needs AVX-512 with VNNI and VBMI, which this processor lacks; use valtrean-x86-64-avx512 "
         "(or valtrean.exe on Windows)."},
        {"x86-64-avx512-novnni", false, SkylakeSP, L, ""},
        {"x86-64-avx512-novnni", false, Haswell, L,
         "This build needs AVX-512 F/BW/VL, which this processor lacks; use valtrean-x86-64-bmi2 (or valtrean.exe on Windows)."},
        {"x86-64-bmi2", false, Haswell, L, ""},
        {"x86-64-bmi2", false, Haswell & ~Lzcnt, L,
         "This build needs AVX2 and BMI2, which this processor lacks; use valtrean-x86-64-sse41-popcnt "
         "(or valtrean-x86-64-sse41-popcnt.exe on Windows)."},
        {"x86-64-bmi2", false, Nehalem, L,
         "This build needs AVX2 and BMI2, which this processor lacks; use valtrean-x86-64-sse41-popcnt "
         "(or valtrean-x86-64-sse41-popcnt.exe on Windows)."},
        {"x86-64-bmi2", false, Penryn, L,
         "This build needs AVX2 and BMI2, which this processor lacks; use valtrean-x86-64 (or valtrean-x86-64.exe on Windows)."},
        {"x86-64-sse41-popcnt", false, Nehalem, L, ""},
        {"x86-64-sse41-popcnt", false, Core2, L,
         "This build needs SSE4.1, SSSE3 and POPCNT, which this processor lacks; use valtrean-x86-64 "
         "(or valtrean-x86-64.exe on Windows)."},
        {"x86-64", false, 0, L, ""},
        {"armv8-dotprod", false, NeoverseN1, L, ""},
        {"armv8-dotprod", false, CortexA72, L,
         "This build needs the Armv8.2 dot-product instructions, which this processor lacks; use valtrean-armv8."},
        {"armv8", false, CortexA72, L, ""},
        // A Windows program names the Windows program of the set.
        {"x86-64-avx512", false, Haswell, W,
         "This build needs AVX-512 with VNNI, which this processor lacks; use valtrean-x86-64-bmi2.exe."},
        {"x86-64-bmi2", false, Nehalem, W,
         "This build needs AVX2 and BMI2, which this processor lacks; use valtrean-x86-64-sse41-popcnt.exe."},
        // A set of another architecture's features is never named.
        {"armv8-dotprod", false, IceLake, L,
         "This build needs the Armv8.2 dot-product instructions, which this processor lacks; use valtrean-armv8."},
        {"x86-64-bmi2", false, NeoverseN1 | Nehalem, L,
         "This build needs AVX2 and BMI2, which this processor lacks; use valtrean-x86-64-sse41-popcnt "
         "(or valtrean-x86-64-sse41-popcnt.exe on Windows)."},
        // Not one of ours: nothing to say.
        {"x86-64-avx10", false, 0, L, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message(c.set, c.vbmi, c.cpu, c.names), c.expected)
            << c.set << (c.vbmi ? " with VBMI" : "") << " on " << std::hex << c.cpu;
}

TEST(InstructionSet, MessageIsCutToTheBuffer) {
    // The array has one byte more than the size passed on. Of the 20 bytes allowed, 19 hold text
    // and one the terminator, so the '#' in the last element shows a write past the end.
    char out[21];
    std::memset(out, '#', sizeof out);
    const std::size_t length = wrong_processor_message("x86-64-bmi2", false, Nehalem, ProgramNames::Linux, out, 20);
    EXPECT_EQ(length, 19u);
    EXPECT_STREQ(out, "This build needs AV");
    EXPECT_EQ(out[20], '#');
}

// Leaf 1 ECX, leaf 7 EBX and ECX, leaf 0x80000001 ECX bits and XCR0 states.
constexpr std::uint32_t Sse3Bit = 1u << 0, Ssse3Bit = 1u << 9, Sse41Bit = 1u << 19, PopcntBit = 1u << 23,
                        OsxsaveBit = 1u << 27, AvxBit = 1u << 28;
constexpr std::uint32_t Bmi1Bit = 1u << 3, Avx2Bit = 1u << 5, Bmi2Bit = 1u << 8, Avx512FBit = 1u << 16,
                        Avx512BwBit = 1u << 30, Avx512VlBit = 1u << 31;
constexpr std::uint32_t VbmiBit = 1u << 1, VnniBit = 1u << 11, LzcntBit = 1u << 5;
// 0x7 sets bits 0 to 2; 0xe7 adds bits 5 to 7, the three AVX-512 states.
constexpr std::uint64_t SseAvxState = 0x7, Avx512State = 0xe7;

// The processor's own bits stay the same whatever is passed, so any difference between two results
// comes from the register state the system saves.
X86CpuId ice_lake(std::uint64_t xcr0) {
    X86CpuId id;
    id.leaf1Ecx = Sse3Bit | Ssse3Bit | Sse41Bit | PopcntBit | OsxsaveBit | AvxBit;
    id.leaf7Ebx = Bmi1Bit | Avx2Bit | Bmi2Bit | Avx512FBit | Avx512BwBit | Avx512VlBit;
    id.leaf7Ecx = VbmiBit | VnniBit;
    id.extendedLeaf1Ecx = LzcntBit;
    id.xcr0 = xcr0;
    return id;
}

TEST(InstructionSet, WideRegistersCountOnlyWhereTheSystemSavesThem) {
    EXPECT_EQ(x86_cpu_features(ice_lake(Avx512State)), IceLake);
    // A system that saves the 256-bit registers but not the AVX-512 state
    // (opmask, upper halves of zmm0-15, zmm16-31).
    EXPECT_EQ(x86_cpu_features(ice_lake(SseAvxState)), Haswell);
    // Clearing bit 5 turns 0xe7 into 0xc7. One missing state is enough to drop the whole AVX-512
    // group, VNNI and VBMI included, while AVX2 stays.
    EXPECT_EQ(x86_cpu_features(ice_lake(Avx512State & ~std::uint64_t(0x20))), Haswell);
    // No 256-bit state, or no OSXSAVE (the XCR0 read as 0): no AVX2 either.
    EXPECT_EQ(x86_cpu_features(ice_lake(0x3)), Nehalem | Bmi1 | Bmi2 | Lzcnt);
    // BMI1, BMI2 and LZCNT work on general registers, so they stay in the mask without any saved
    // vector state.
    X86CpuId noOsxsave = ice_lake(0);
    noOsxsave.leaf1Ecx &= ~OsxsaveBit;
    EXPECT_EQ(x86_cpu_features(noOsxsave), Nehalem | Bmi1 | Bmi2 | Lzcnt);
    // CPUID leaves a model does not have read as zeros.
    X86CpuId core2;
    core2.leaf1Ecx = Sse3Bit | Ssse3Bit;
    EXPECT_EQ(x86_cpu_features(core2), Core2);
    // The mask still has BMI2 here, but with AVX2 gone the bmi2 build must be refused.
    EXPECT_EQ(message("x86-64-bmi2", false, x86_cpu_features(ice_lake(0x3))),
              "This build needs AVX2 and BMI2, which this processor lacks; use valtrean-x86-64-sse41-popcnt "
              "(or valtrean-x86-64-sse41-popcnt.exe on Windows).");
}

TEST(InstructionSet, ThisBuildsSetIsKnownAndRunsHere) {
#if defined(__AVX512VBMI__)
    // The compiler defines the macro when it may use VBMI, so the flag follows the options this
    // test was compiled with.
    constexpr bool vbmi = true;
#else
    constexpr bool vbmi = false;
#endif
    // An unknown set also yields an empty message, so without this assertion a misspelt name would
    // pass the check below.
    ASSERT_TRUE(is_instruction_set(VALTREAN_ARCH_NAME)) << VALTREAN_ARCH_NAME;
    EXPECT_EQ(message(VALTREAN_ARCH_NAME, vbmi, detect_cpu_features()), "");
}

}  // namespace
}  // namespace Brennvik
