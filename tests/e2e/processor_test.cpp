// The engine started on a processor without its instruction set, under
// user-mode emulation (Debian's qemu-user) of older processor models. The
// emulators hide the features the model lacks from CPUID and treat their
// instructions as illegal, as the real processors do.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "e2e/harness.h"

namespace {

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

struct Case {
    const char* set;  // the build's set
    const char* emulator;
    const char* model;
    const char* message;  // the refusal, or nullptr: the engine runs
};

// The models: Conroe (Core 2: SSSE3), Penryn (SSE4.1 without POPCNT), Nehalem
// (SSE4.2 and POPCNT), Haswell (AVX2, BMI2), Cortex-A72 (Armv8.0) and
// Neoverse N1 (Armv8.2 with the dot products). The emulators have no AVX-512,
// so no model runs an AVX-512 build.
const Case Cases[] = {
    {"x86-64-avx512", "qemu-x86_64", "Haswell",
     "This build needs AVX-512 with VNNI, which this processor lacks; use valtrean-x86-64-bmi2 (or valtrean.exe on Windows)."},
    {"x86-64-avx512", "qemu-x86_64", "Nehalem",
     "This build needs AVX-512 with VNNI, which this processor lacks; use valtrean-x86-64-sse41-popcnt "
     "(or valtrean-x86-64-sse41-popcnt.exe on Windows)."},
    {"x86-64-avx512-novnni", "qemu-x86_64", "Haswell",
     "This build needs AVX-512 F/BW/VL, which this processor lacks; use valtrean-x86-64-bmi2 (or valtrean.exe on Windows)."},
    {"x86-64-bmi2", "qemu-x86_64", "Nehalem",
     "This build needs AVX2 and BMI2, which this processor lacks; use valtrean-x86-64-sse41-popcnt "
     "(or valtrean-x86-64-sse41-popcnt.exe on Windows)."},
    {"x86-64-bmi2", "qemu-x86_64", "Penryn",
     "This build needs AVX2 and BMI2, which this processor lacks; use valtrean-x86-64 (or valtrean-x86-64.exe on Windows)."},
    {"x86-64-bmi2", "qemu-x86_64", "Haswell", nullptr},
    {"x86-64-sse41-popcnt", "qemu-x86_64", "Conroe",
     "This build needs SSE4.1, SSSE3 and POPCNT, which this processor lacks; use valtrean-x86-64 "
     "(or valtrean-x86-64.exe on Windows)."},
    {"x86-64-sse41-popcnt", "qemu-x86_64", "Nehalem", nullptr},
    {"x86-64", "qemu-x86_64", "Conroe", nullptr},
    {"armv8-dotprod", "qemu-aarch64", "cortex-a72",
     "This build needs the Armv8.2 dot-product instructions, which this processor lacks; use valtrean-armv8."},
    {"armv8-dotprod", "qemu-aarch64", "neoverse-n1", nullptr},
    {"armv8", "qemu-aarch64", "cortex-a72", nullptr},
};

// Standard error without the emulator's own lines (such as the warnings
// about features of a model it cannot emulate).
std::string without_emulator_lines(const std::string& err, const std::string& emulator) {
    std::istringstream lines(err);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(emulator + ": ", 0) != 0) kept += line + "\n";
    return kept;
}

// The set as the message names it: an AVX-512 build with VBMI needs that too.
std::string expected_message(const Case& c) {
    std::string message = c.message;
    const bool vbmi = (" " + E2E::expected_settings() + " ").find(" VBMI ") != std::string::npos;
    const std::string avx512 = "AVX-512 with VNNI";
    if (vbmi && message.rfind("This build needs " + avx512 + ",", 0) == 0)
        message.insert(std::string("This build needs ").size() + avx512.size(), " and VBMI");
    return message;
}

TEST(ProcessorE2E, OlderModelsAreToldWhichProgramToTake) {
    if (E2E::windows_engine()) GTEST_SKIP() << "the Windows program runs under Wine, which hides no processor feature";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory cannot be set up under user-mode emulation";
#endif
    int ran = 0;
    for (const Case& c : Cases) {
        if (E2E::expected_arch() != c.set) continue;
        if (!on_path(c.emulator)) GTEST_SKIP() << c.emulator << " not found (Debian package qemu-user)";
        SCOPED_TRACE(std::string(c.emulator) + " -cpu " + c.model);
        const auto r = E2E::run_engine("", {"-cpu", c.model, E2E::binary_path(), "compiler"},
                                       std::chrono::minutes(3), "", c.emulator);
        if (c.message) {
            // Before anything else, the banner included, and nothing after it.
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.out, "info string " + expected_message(c) + "\n");
            EXPECT_EQ(without_emulator_lines(r.err, c.emulator), expected_message(c) + "\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("Compilation architecture   : " + E2E::expected_arch() + "\n"), std::string::npos)
                << r.out;
        }
        ++ran;
    }
    if (ran == 0) GTEST_SKIP() << "no emulated processor model for the set " << E2E::expected_arch();
}

}  // namespace
