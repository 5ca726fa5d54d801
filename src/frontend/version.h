// Version, credit and build description texts.
#pragma once

#include <string>

namespace Brennvik {

std::string engine_version_text();
std::string engine_info_text(bool forUci);
std::string compiler_info_text();
const std::string& help_text();

}  // namespace Brennvik
