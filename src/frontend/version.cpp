/*
 * Builds the version, compiler and help texts that the front end prints. Version date, revision,
 * system and architecture come from build macros, while the instruction sets are read from macros
 * the compiler predefines, so the text describes the build and not the processor it later runs on.
 */
#include "frontend/version.h"

#include <sstream>

#include "build_info.h"

namespace Brennvik {

std::string engine_version_text() {
    return std::string("Valtrean 5 dev-") + VALTREAN_VERSION_DATE + "-" + VALTREAN_VERSION_REV;
}

std::string engine_info_text(bool forUci) {
    // For UCI the author goes on a line of its own: the caller puts "id name " in front, which
    // gives one "id name" and one "id author" line.
    return engine_version_text() + (forUci ? "\nid author " : " by ") + "the Valtrean developers";
}

std::string compiler_info_text() {
    std::ostringstream ss;
    ss << "\nCompiled by                : ";
#if defined(__clang__)
    // This branch comes before the __GNUC__ one because clang defines that macro too.
    ss << "clang++ " << __clang_major__ << '.' << __clang_minor__ << '.' << __clang_patchlevel__;
#elif defined(__GNUC__)
    ss << "g++ " << __GNUC__ << '.' << __GNUC_MINOR__ << '.' << __GNUC_PATCHLEVEL__;
#else
    ss << VALTREAN_COMPILER_ID << ' ' << VALTREAN_COMPILER_VERSION;
#endif
    ss << " on " << VALTREAN_SYSTEM_NAME;
    ss << "\nCompilation architecture   : " << VALTREAN_ARCH_NAME;
    ss << "\nCompilation settings       : 64bit";
#if defined(__ARM_FEATURE_DOTPROD)
    // Each test adds its word independently, so a build with AVX2 that also has SSE4.1 and SSE2
    // lists them all.
    ss << " DOTPROD";
#endif
#if defined(__ARM_NEON)
    ss << " NEON";
#endif
#if defined(__AVX512VNNI__)
    ss << " VNNI";
#endif
#if defined(__AVX512VBMI__)
    ss << " VBMI";
#endif
#if defined(__AVX512BW__)
    ss << " AVX512BW";
#endif
#if defined(__AVX512VL__)
    ss << " AVX512VL";
#endif
#if defined(__AVX512F__)
    ss << " AVX512F";
#endif
#if defined(__BMI2__)
    ss << " BMI2";
#endif
#if defined(__AVX2__)
    ss << " AVX2";
#endif
#if defined(__SSE4_1__)
    ss << " SSE41";
#endif
#if defined(__SSSE3__)
    ss << " SSSE3";
#endif
#if defined(__SSE2__)
    ss << " SSE2";
#endif
#if defined(__POPCNT__)
    ss << " POPCNT";
#endif
    ss << "\nCompiler __VERSION__ macro : " << __VERSION__ << '\n';
    return ss.str();
}

const std::string& help_text() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::string text =
        "\nValtrean is a powerful chess engine for playing and analysing chess and Chess960.\n"
        "It is released as free software under the GNU General Public License version 3.\n"
        "Valtrean is normally used with a graphical user interface (GUI): it implements\n"
        "the Universal Chess Interface (UCI) protocol to talk to a GUI, an API, a script\n"
        "or a tournament manager over standard input and output.\n"
        "For further information, type 'uci' and read the options, or see the project page.\n"
        "The README and the licence file that come with Valtrean give more.\n";
    return text;
}

}  // namespace Brennvik
