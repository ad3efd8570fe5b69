#pragma once
// A sentence of about 100 bytes per language, with money, a date, a time, a measure and a
// telephone number, for the benches of the finite-state normalization.

#include <array>
#include <string_view>

namespace benchsupport {

struct LanguageSentence {
    std::string_view code;
    std::string_view sentence;
};

inline constexpr std::array<LanguageSentence, 7> languageSentences{{
    {"en", "On March 3, 2024 I paid $1.50 for 2 kg of apples at 10:30 a.m. and 21 more people came too."},
    {"de", "Am 3. Mai 2024 um 14:30 Uhr kostete es 12,50 € und wog 2,5 kg; ruf 030 1234567 an, z. B. morgen."},
    {"es", "El 3 de mayo de 2024 a las 14:30 h costó 12,50 € y pesó 2,5 kg; llama al 612 345 678, p. ej. hoy."},
    {"fr", "Le 3 mai 2024 à 14h30, ça coûtait 12,50 € et pesait 2,5 kg ; appelez le 01 23 45 67 89, p. ex. demain."},
    {"hi", "कीमत ₹1,450.50 है, 15/08/2024 को 10:30 बजे 5 kg और 12 लोग, फ़ोन 9876543210।"},
    {"ja", "価格は¥1,500で、2024年3月4日の10:30に3人が来ました。電話は03-1234-5678です。"},
    {"zh", "今天是2024年3月4日10:30，2个人花了¥12.50买了5kg苹果，涨了50%，电话13812345678。"},
}};

inline std::string_view sentenceOf(std::string_view code) {
    for (const LanguageSentence& entry : languageSentences) {
        if (entry.code == code) return entry.sentence;
    }
    return {};
}

}  // namespace benchsupport
