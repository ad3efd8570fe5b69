#pragma once
// Tables of written English and its spoken form through the embedded English grammars (the
// whole road: classify, verbalize, post-process, punctuation). The readings hold for the
// grammars the build generates, not for a folder of other grammars given at configuration.

#include <gtest/gtest.h>

#include <initializer_list>

#include "textnorm/fst/Languages.hpp"

namespace englishgrammarstest {

struct Reading {
    const char* written;
    const char* spoken;
};

inline void expectReadings(std::initializer_list<Reading> readings) {
    for (const Reading& reading : readings) {
        EXPECT_EQ(textnorm::fst::en::normalize(reading.written), reading.spoken) << "written: " << reading.written;
    }
}

}  // namespace englishgrammarstest
