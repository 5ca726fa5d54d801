#include <gtest/gtest.h>

#include <set>
#include <string>

#include "search/params.h"

using namespace Brennvik::Search;

namespace {

// The line OpenBench's SPSA reads: name, type, current value, range, step and
// the end value of the learning rate.
TEST(Params, SpsaLineIsOpenBenchInput) {
    int value = 1100;
    const TunableParam p{"EvalScale", &value, 1024, 512, 2048, 32};
    EXPECT_EQ(spsa_line(p), "EvalScale, int, 1100, 512, 2048, 32, 0.002");
    value = -7;
    const TunableParam q{"SingularDouble", &value, -2, -60, 60, 3};
    EXPECT_EQ(spsa_line(q), "SingularDouble, int, -7, -60, 60, 3, 0.002") << "the current value, not the default";
}

// In a tuning build every parameter is offered once under a name usable as a
// UCI option and in "option.<Name>=V"; a release build offers none.
TEST(Params, TuningBuildOffersEveryParameterOnce) {
    const auto params = tunable_params();
#ifdef VALTREAN_TUNE
    ASSERT_FALSE(params.empty());
    std::set<std::string> names;
    for (const TunableParam& p : params) {
        const std::string name = p.name;
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(name.find_first_of(" ,=\t"), std::string::npos) << name;
        EXPECT_LE(p.min, p.defaultValue) << name;
        EXPECT_LE(p.defaultValue, p.max) << name;
        EXPECT_GT(p.step, 0) << name;
    }
    EXPECT_TRUE(names.count("EvalScale"));
    EXPECT_EQ(Param::EvalScale, 1024) << "1024 leaves the evaluation as the network gives it";
#else
    EXPECT_TRUE(params.empty());
    static_assert(Param::EvalScale == 1024);
#endif
}

}  // namespace
