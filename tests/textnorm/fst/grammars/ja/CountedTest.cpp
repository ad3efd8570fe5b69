// Numbers with their counters in the Japanese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(JapaneseCounted, ReadTheNumberWithItsCountersSoundChanges) {
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"2024年", "にせんにじゅうよねん"},
        {"4年", "よねん"},
        {"1分", "いっぷん"},
        {"3分", "さんぷん"},
        {"6分", "ろっぷん"},
        {"10分", "じゅっぷん"},
        {"25分", "にじゅうごふん"},
        {"300分", "さんびゃっぷん"},
        {"4時", "よじ"},
        {"7時", "しちじ"},
        {"9時", "くじ"},
        {"3時間", "さんじかん"},
        {"1時間30分", "いちじかんさんじゅっぷん"},
        {"7時間", "ななじかん"},
        {"1日", "いちにち"},
        {"2日", "ふつか"},
        {"14日", "じゅうよっか"},
        {"20日", "はつか"},
        {"12日", "じゅうににち"},
        {"1人", "ひとり"},
        {"2人", "ふたり"},
        {"4人", "よにん"},
        {"11人", "じゅういちにん"},
        {"1個", "いっこ"},
        {"8個", "はっこ"},
        {"4円", "よえん"},
        {"1500円", "せんごひゃくえん"},
        {"5万人", "ごまんにん"},
        {"5万3000円", "ごまんさんぜんえん"},
        {"50%", "ごじゅっパーセント"},
        {"1％", "いっパーセント"},
        {"20歳", "はたち"},
        {"3本", "さんぼん"},
        {"5kg", "ごキログラム"},
        {"2.5 km", "にてんごキロメートル"},
        {"5kgs", "ごkgs"},
        {"−3℃", "マイナスさんど"},
    });
}

// つ counts in the native numbers up to ten and past ten is left to the number alone.
TEST(JapaneseCounted, CountWithTsuInNativeNumbersUpToTen) {
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"1つ", "ひとつ"},
        {"2 つ", "ふたつ"},
        {"3つ", "みっつ"},
        {"4つ", "よっつ"},
        {"5つ", "いつつ"},
        {"6つ", "むっつ"},
        {"7つ", "ななつ"},
        {"8つ", "やっつ"},
        {"9つ", "ここのつ"},
        {"10つ", "とお"},
        {"11つ", "じゅういち"},
        {"24つ", "にじゅうよん"},
        {"１つ", "ひとつ"},
        {"2通り", "ふたとおり"},
        {"3通り", "さんとおり"},
    });
}

// Counters whose first sound doubles or voices after the number: the doubling after いち, ろく,
// はち, じゅう and ひゃく, the voicing after さん and せん, each where the counter takes it.
TEST(JapaneseCounted, CountersTakeTheirSoundChangesAfterEveryNumberThatCausesThem) {
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"1冊", "いっさつ"},
        {"3冊", "さんさつ"},
        {"8冊", "はっさつ"},
        {"10冊", "じゅっさつ"},
        {"1本", "いっぽん"},
        {"3本", "さんぼん"},
        {"6本", "ろっぽん"},
        {"1匹", "いっぴき"},
        {"3匹", "さんびき"},
        {"8匹", "はっぴき"},
        {"1杯", "いっぱい"},
        {"2杯", "にはい"},
        {"3杯", "さんばい"},
        {"6杯", "ろっぱい"},
        {"1頭", "いっとう"},
        {"8頭", "はっとう"},
        {"3軒", "さんげん"},
        {"6軒", "ろっけん"},
        {"1泊", "いっぱく"},
        {"2泊", "にはく"},
        {"3泊", "さんぱく"},
        {"1発", "いっぱつ"},
        {"1品", "いっぴん"},
        {"1歩", "いっぽ"},
        {"3歩", "さんぽ"},
        {"1着", "いっちゃく"},
        {"6曲", "ろっきょく"},
        {"10点", "じゅってん"},
        {"1週", "いっしゅう"},
        {"1回", "いっかい"},
        {"3階", "さんがい"},
        {"1歳", "いっさい"},
        {"21冊", "にじゅういっさつ"},
        {"300杯", "さんびゃっぱい"},
        {"3000軒", "さんぜんげん"},
        {"3日間", "みっかかん"},
        {"14日間", "じゅうよっかかん"},
        {"5行", "ごぎょう"},
        {"1章", "いっしょう"},
        {"8進数", "はっしんすう"},
        {"16進数", "じゅうろくしんすう"},
        {"1桁", "ひとけた"},
        {"2桁", "ふたけた"},
        {"8桁", "はっけた"},
        {"11桁", "じゅういちけた"},
        {"1箇所", "いっかしょ"},
        {"6か所", "ろっかしょ"},
        {"1通", "いっつう"},
        {"1.5杯", "いちてんごはい"},
    });
}

// Counters of shoes, birds, volumes, wins and losses, votes, countries and the like, each with
// its own sound changes, in sentences.
TEST(JapaneseCounted, LessCommonCountersTakeTheirSoundChangesToo) {
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"靴を1足買った。", "靴をいっそく買った。"},
        {"3足", "さんぞく"},
        {"8足", "はっそく"},
        {"鳥が3羽いる。", "鳥がさんわいる。"},
        {"全1巻", "全いっかん"},
        {"6巻", "ろっかん"},
        {"1勝1敗", "いっしょういっぱい"},
        {"3敗", "さんぱい"},
        {"2敗", "にはい"},
        {"8戦", "はっせん"},
        {"1票差", "いっぴょう差"},
        {"3票", "さんびょう"},
        {"10か国", "じゅっかこく"},
        {"6ヶ国", "ろっかこく"},
        {"21世紀", "にじゅういっせいき"},
        {"4年生", "よねんせい"},
        {"1990年代", "せんきゅうひゃくきゅうじゅうねんだい"},
        {"2組", "ふたくみ"},
        {"3版", "さんぱん"},
        {"16進", "じゅうろくしん"},
        {"10進法", "じゅっしんほう"},
        {"2乗", "にじょう"},
        {"8文字", "はちもじ"},
        {"1周", "いっしゅう"},
    });
}

// A word that begins with a counter is a word of its own after the number, which is read alone:
// the counter is not taken from the front of it.
TEST(JapaneseCounted, WordsThatBeginWithACounterAreNoCounter) {
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"100 通貨単位で払う。", "ひゃく 通貨単位で払う。"},
        {"40 通貨", "よんじゅう 通貨"},
        {"3 x 3 行列を使う。", "さん x さん 行列を使う。"},
        {"1 足す 1 は 2", "いち 足す いち は に"},
        {"6 割る 2", "ろく 割る に"},
        {"DSP56001 本来の形式", "DSPごまんろくせんいち 本来の形式"},
        {"ISO 8859-1 文字集合", "ISO はっせんはっぴゃくごじゅうきゅう-いち 文字集合"},
        {"「3 行列」", "「さん 行列」"},
        {"2 行読み込む", "にぎょう読み込む"},
        {"5 分後", "ごふん後"},
    });
}

#endif
