/*
 * Replaces the functions that TextNormalizationEngine calls. All state is static, since plain
 * function pointers carry no object, so the fixture has to reset it before each test. SetUp
 * installs the two functions, a test picks an answer and runs its code, and TearDown compares the
 * strings handed out with those released before it uninstalls the functions.
 */
#pragma once
// The normalization engine scripted for the front-end tests: it answers nothing, the text it
// was given, or a fixed text, records every call and counts released strings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sonwright/tts/shared/TextNormalizationEngine.hpp"

namespace ttsfrontendtest {

struct ScriptedTextEngine {
    enum class Answer { nothing, sameText, fixedText };
    static inline Answer answer = Answer::nothing;
    static inline std::string fixedText;
    static inline std::vector<std::pair<std::string, std::string>> calls;
    static inline int returned = 0;
    static inline int released = 0;

    static char* normalize(const char* input, const char* language) {
        // Recorded before the answer is chosen, so calls answered with null are listed too.
        calls.emplace_back(input, language);
        if (answer == Answer::nothing) return nullptr;
        // One branch is a temporary and the other a variable, so the result is a copy that the
        // reference keeps alive.
        const std::string& text = answer == Answer::sameText ? std::string(input) : fixedText;
        // Must come from malloc, since release hands it to free; the extra byte holds the
        // terminator.
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.c_str(), text.size() + 1);
        ++returned;
        return copy;
    }
    static void release(char* text) {
        ++released;
        std::free(text);
    }
};

class WithScriptedTextEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedTextEngine::answer = ScriptedTextEngine::Answer::nothing;
        ScriptedTextEngine::calls.clear();
        ScriptedTextEngine::returned = 0;
        ScriptedTextEngine::released = 0;
        sonwright::TextNormalizationEngine::setFunctions(ScriptedTextEngine::normalize, ScriptedTextEngine::release);
    }
    void TearDown() override {
        EXPECT_EQ(ScriptedTextEngine::released, ScriptedTextEngine::returned) << "every answer released once";
        sonwright::TextNormalizationEngine::setFunctions(nullptr, nullptr);
    }
    static void answer(ScriptedTextEngine::Answer kind, std::string text = {}) {
        ScriptedTextEngine::answer = kind;
        ScriptedTextEngine::fixedText = std::move(text);
    }
};

}  // namespace ttsfrontendtest
