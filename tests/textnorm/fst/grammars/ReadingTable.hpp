#pragma once
// Tables of written texts and their hand-worked spoken forms, checked through a language's
// finite-state entry point (textnorm::fst::hi::normalize and the others).

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "textnorm/fst/Engine.hpp"

namespace grammartest {

struct Reading {
    const char* written;
    const char* spoken;
};

template <typename Normalize>
void expectReadings(Normalize normalize, std::initializer_list<Reading> readings) {
    for (const Reading& reading : readings) {
        EXPECT_EQ(normalize(std::string_view(reading.written)), reading.spoken) << "«" << reading.written << "»";
    }
}

// What `verbalize` says for the cardinal token of `digits`, as the driver renders it.
inline std::string spokenCardinal(const textnorm::fst::Grammar& verbalize, const std::string& digits) {
    const std::string token = " tokens {  cardinal { integer: \"" + digits + "\"  }  } ";
    return textnorm::fst::engine::apply(verbalize, token).value_or("<nothing>");
}

}  // namespace grammartest
