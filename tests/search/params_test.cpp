#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "search/params.h"
#include "search/search.h"

using namespace Brennvik;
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
#else
    EXPECT_TRUE(params.empty());
#endif
}

// The search works on the network's output times EvalScale / 1024; what it
// shows (and what self-play records) is scaled back, to within the rounding of
// the two integer divisions. Mate and tablebase scores are left as they are.
TEST(Params, ShownScoresAreInTheNetworksUnits) {
    const std::int64_t scale = Param::EvalScale;
    const int slack = int((1024 + scale - 1) / scale);
    for (const int network : {-3000, -700, -245, -1, 0, 1, 57, 244, 700, 3000}) {
        const Value searched = Value(network * scale / 1024);
        EXPECT_NEAR(shown_value(searched), network, slack) << network;
    }
    for (const Value v : {mate_score_in(7), mated_score_in(12), TablebaseWinInMaxPly, TablebaseLossInMaxPly - 3})
        EXPECT_EQ(shown_value(v), v) << v;
}

}  // namespace
