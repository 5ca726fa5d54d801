#include "search/params.h"

#include <vector>

namespace Brennvik::Search {

namespace {

#ifdef VALTREAN_TUNE
std::vector<TunableParam>& registry() {
    static std::vector<TunableParam> params;
    return params;
}
#endif

}  // namespace

#ifdef VALTREAN_TUNE
int register_tunable_param(const char* name, int* value, int defaultValue, int min, int max, int step) {
    registry().push_back({name, value, defaultValue, min, max, step});
    return 0;
}

std::span<const TunableParam> tunable_params() { return registry(); }
#else
std::span<const TunableParam> tunable_params() { return {}; }
#endif

// The last two fields are the end values of the perturbation (the step) and of
// the learning rate.
std::string spsa_line(const TunableParam& p) {
    return std::string(p.name) + ", int, " + std::to_string(*p.value) + ", " + std::to_string(p.min) + ", "
         + std::to_string(p.max) + ", " + std::to_string(p.step) + ", 0.002";
}

}  // namespace Brennvik::Search
