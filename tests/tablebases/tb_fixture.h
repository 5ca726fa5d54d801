// Shared set-up for the tablebase tests: the small tables copied into the
// test data, loaded for the duration of one test and unloaded after it, so
// that other suites search without tables.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "board/board_fixture.h"
#include "board/movegen.h"
#include "tablebases/tbprobe.h"

namespace TablebaseTest {

inline const std::string TableDir = std::string(VALTREAN_TEST_DATA) + "/syzygy";

class Tables : public ::testing::Test {
protected:
    void SetUp() override {
        BoardTest::init_tables();
        ::testing::internal::CaptureStdout();
        Brennvik::Tablebases::init(TableDir);
        found = ::testing::internal::GetCapturedStdout();
    }
    void TearDown() override { Brennvik::Tablebases::init(""); }

    std::string found;  // what init printed
};

struct Probe {
    int wdl;
    Brennvik::Tablebases::ProbeStatus wdlStatus;
    int dtz;
    Brennvik::Tablebases::ProbeStatus dtzStatus;
};

inline Probe probe(const std::string& fen) {
    BoardTest::Game game(fen);
    Probe p{};
    p.wdlStatus = Brennvik::Tablebases::ProbeOk;
    p.wdl = Brennvik::Tablebases::probe_wdl(game.pos, &p.wdlStatus);
    p.dtz = Brennvik::Tablebases::probe_dtz(game.pos, &p.dtzStatus);
    return p;
}

}  // namespace TablebaseTest
