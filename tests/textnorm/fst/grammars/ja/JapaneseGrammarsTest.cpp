// The Japanese grammars as a whole: sentences, the cardinals against ICU, and every token
// classify writes read by verbalize.
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "support/TinyGrammars.hpp"
#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

namespace {

// ICU's kanji numeral read in hiragana, longest match first: the sound changes of 百, 千 and 兆
// after the digits that change them, then each character.
std::string hiraganaOfKanjiNumeral(const std::string& kanji) {
    // The first entry that matches wins, so the pairs must stay ahead of the single characters.
    // With 三 before 三百, 300 would come out as さんひゃく instead of さんびゃく. A new sound change belongs
    // among the pairs at the front.
    static const std::vector<std::pair<std::string, std::string>> readings = {
        {"三百", "さんびゃく"}, {"六百", "ろっぴゃく"}, {"八百", "はっぴゃく"}, {"三千", "さんぜん"}, {"八千", "はっせん"},
        {"一兆", "いっちょう"}, {"八兆", "はっちょう"}, {"十兆", "じゅっちょう"}, {"〇", "ゼロ"}, {"一", "いち"},
        {"二", "に"},           {"三", "さん"},         {"四", "よん"},         {"五", "ご"},           {"六", "ろく"},
        {"七", "なな"},         {"八", "はち"},         {"九", "きゅう"},       {"十", "じゅう"},       {"百", "ひゃく"},
        {"千", "せん"},         {"万", "まん"},         {"億", "おく"},         {"兆", "ちょう"},
    };
    // For 三百五十 the pair 三百 gives さんびゃく, then 五 gives ご and 十 gives じゅう, which makes さんびゃくごじゅう. An
    // empty numeral gives an empty reading.
    std::string kana;
    // The header has no step of its own: each pass either moves past one whole table entry or
    // returns, so the loop ends and the position stays on a character boundary.
    for (std::size_t at = 0; at < kanji.size();) {
        bool matched = false;
        for (const auto& [numeral, reading] : readings) {
            // Near the end of the text fewer bytes may be left than the entry has; compare then
            // takes the shorter rest and finds it unequal, so no length check is needed.
            if (kanji.compare(at, numeral.size(), numeral) == 0) {
                kana += reading;
                at += numeral.size();
                matched = true;
                break;
            }
        }
        // An unknown character gives up the kana built so far and returns a marker with the unread
        // rest. No grammar reading looks like that, so the comparison fails and shows where the
        // table stopped.
        if (!matched) return "<unread " + kanji.substr(at) + ">";
    }
    return kana;
}

}  // namespace

TEST(JapaneseGrammars, SentencesKeepTheirWordsAndSpaces) {
    // Spaces inside a sentence stay and those at its ends go. The yen sign is written before the
    // amount but read after it, as えん. 个 is not taken as a counter, so 12 before it is read
    // plainly.
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"今日は 2024年 です", "今日は にせんにじゅうよねん です"},
        {"我有12个苹果", "我有じゅうに个苹果"},
        {"価格は¥1,500で、3月4日の10:30に3人が来ました。", "価格はせんごひゃくえんで、さんがつよっかのじゅうじさんじゅっぷんにさんにんが来ました。"},
        {"iPhone 12 Pro", "iPhone じゅうに Pro"},
        {"  東京  ", "東京"},
        {"", ""},
    });
}

// Each class whole, whatever stands around it: a number with 万, 億 or 兆 or an am/pm is read
// with them, never as a shorter number and the rest left in writing.
TEST(JapaneseGrammars, EveryClassReadsTheSameInsideSentences) {
    // The empty pair of surroundings tests each row alone, and the others build sentences, so 3人
    // between 値は and です must give 値はさんにんです. The dates show how the order is found: 25 can be no
    // month, so 12-25-2024 has the month first, while 1/2/3 is taken for no date and keeps its
    // slashes.
    grammartest::expectReadingsInContexts(textnorm::fst::ja::normalize,
        {
            {"1,500", "せんごひゃく"},
            {"5000万", "ごせんまん"},
            {"1兆", "いっちょう"},
            {"3億5000万", "さんおくごせんまん"},
            {"5000万人", "ごせんまんにん"},
            {"007", "ゼロゼロなな"},
            {"-5", "マイナスご"},
            {"3.14", "さんてんいちよん"},
            {"3/4", "よんぶんのさん"},
            {"3人", "さんにん"},
            {"50%", "ごじゅっパーセント"},
            {"1.5kg", "いちてんごキログラム"},
            {"¥5万", "ごまんえん"},
            {"$1.50", "いちドルごじゅっセント"},
            {"2024年3月4日", "にせんにじゅうよねんさんがつよっか"},
            {"2024/3/4", "にせんにじゅうよねんさんがつよっか"},
            {"10:30", "じゅうじさんじゅっぷん"},
            {"10:30 am", "ごぜんじゅうじさんじゅっぷん"},
            {"6:00 pm", "ごごろくじ"},
            {"03-1234-5678", "ゼロさんのいちにさんよんのごろくななはち"},
            {"3〜5人", "さんからごにん"},
            {"2つ", "ふたつ"},
            {"1冊", "いっさつ"},
            {"2 ～ 9 行", "にからきゅうぎょう"},
            {"+100%", "プラスひゃくパーセント"},
            {"+5", "プラスご"},
            {"24:00", "にじゅうよじ"},
            {"3.1.2", "さんてんいちてんに"},
            {"2024.3.4", "にせんにじゅうよねんさんがつよっか"},
            {"1/1/99", "きゅうじゅうきゅうねんいちがつついたち"},
            {"12-25-2024", "にせんにじゅうよねんじゅうにがつにじゅうごにち"},
            {"1/2/3", "いち/に/さん"},
            {"25:30", "にじゅうごじさんじゅっぷん"},
            {"978-4-06-123456-7", "きゅうななはちのよんのゼロろくのいちにさんよんごろくのなな"},
            {"-12345678901234567", "マイナスいちにさんよんごろくななはちきゅうゼロいちにさんよんごろくなな"},
            {"13,333.33", "いちまんさんぜんさんびゃくさんじゅうさんてんさんさん"},
            {"-0001-12-31", "マイナスいちねんじゅうにがつさんじゅういちにち"},
            {"-32768-01-01", "マイナスさんまんにせんななひゃくろくじゅうはちねんいちがつついたち"},
            {"6.5E-5", "ろくてんごかけるじゅうのマイナスごじょう"},
            {"1e+10", "いちかけるじゅうのプラスじゅうじょう"},
            {"1st", "だいいち"},
        },
        {{"", ""}, {"値は", "です"}, {"", "に来た。"}, {"", "。"}, {"", "、"}, {"「", "」"}, {"（", "）"}, {"“", "”"},
         {"\"", "\""}, {"Wi-Fi ", "に"}});
}

// Sentences as people write them, each holding a class that was read wrong before: counts with
// つ, counters that change their sound, spaced ranges, signs, sections and codes.
TEST(JapaneseGrammars, EverydaySentencesReadTheirNumbersWhole) {
    // Several rows mark where a class ends. A plus after a letter stays written, as in C+5, but
    // before 100% it is プラス. The e in 6.5E-5 is an exponent, while in be13e1fe9 it is a letter
    // between numbers. In 2.6.x the x is read after てん, but 192.168.1.x keeps its last dot.
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"りんごを2つ、みかんを3つください。", "りんごをふたつ、みかんをみっつください。"},
        {"本を1冊買って、ビールを1杯飲んだ。", "本をいっさつ買って、ビールをいっぱい飲んだ。"},
        {"犬が3匹と猫が8匹いる。", "犬がさんびきと猫がはっぴきいる。"},
        {"「2 ～ 9 行」を削除します。", "「にからきゅうぎょう」を削除します。"},
        {"売上は前年比+100%でした。", "売上は前年比プラスひゃくパーセントでした。"},
        {"営業時間は9:00～24:00です。", "営業時間はくじからにじゅうよじです。"},
        {"詳しくは第3.1.2節を参照。", "詳しくは第さんてんいちてんに節を参照。"},
        {"ISBN 978-4-06-123456-7 の本", "ISBN きゅうななはちのよんのゼロろくのいちにさんよんごろくのなな の本"},
        {"C+5 と書く", "C+ご と書く"},
        {"C++11 で書く", "C++じゅういち で書く"},
        {"第1章と第8章", "第いっしょうと第はっしょう"},
        {"合計は13,333.33ドルです。", "合計はいちまんさんぜんさんびゃくさんじゅうさんてんさんさんドルです。"},
        {"誤差は6.5E-5以下。", "誤差はろくてんごかけるじゅうのマイナスごじょう以下。"},
        {"ID be13e1fe9 です", "ID beじゅうさんeいちfeきゅう です"},
        {"glibc 2.x 以降", "glibc にてんx 以降"},
        {"カーネル 2.6.x 以降で動く。", "カーネル にてんろくてんx 以降で動く。"},
        {"サブネット 192.168.1.x を追加する。", "サブネット ひゃくきゅうじゅうにてんひゃくろくじゅうはちてんいち.x を追加する。"},
        {"節 ３．１．２ と 1／2／3/4 を見よ。", "節 さんてんいちてんに と いち/に/さん/よん を見よ。"},
        {"版 05.1.2 です", "版 ゼロごてんいちてんに です"},
    });
}

// ICU's Japanese spell-out writes kanji; read into hiragana, it must be what the grammar says.
TEST(JapaneseGrammars, CardinalsAgreeWithIcuSpellOut) {
    // ICU's text goes through the function above first, since kanji could never equal the
    // grammar's hiragana. A difference can therefore come from the table as well as from the
    // grammar.
    grammartest::expectCardinalsAgreeWithIcu(*textnorm::fst::ja::VERBALIZE.get(), "ja", 16, hiraganaOfKanjiNumeral);
}

TEST(JapaneseGrammars, VerbalizeReadsEveryTokenClassifyWrites) {
    const auto classify = textnorm::fst::ja::CLASSIFY.get();
    const auto verbalize = textnorm::fst::ja::VERBALIZE.get();
    // All sentences draw from this one generator, so changing the draws of any case also changes
    // the sentences that follow.
    grammartest::CorpusRandom random(7);
    for (int sentence = 0; sentence < 300; ++sentence) {
        std::string text;
        for (int part = 0; part < 6; ++part) {
            // Cases 0 to 10 have labels and 11 falls to the default, so a new case needs a higher
            // bound as well.
            switch (random.below(12)) {
            case 0: text += random.number(16); break;
            // The native numbers of つ end at ten, so longer numbers before it, with or without the
            // space, try the road where the number is read alone.
            case 1: text += random.number(5) + random.pick({"人", "分", "時間", "日", "個", "%", "円", "kg", "歳", "本", "ヶ月", "つ", " つ", "冊", "杯", "軒", "日間"}); break;
            case 2: text += random.pick({"¥", "$", "€", "£"}) + random.number(6) + random.pick({"", ".50", ".5", ".05"}); break;
            // The separators are drawn apart from each other, so 2024年3-4 appears beside proper
            // dates. Days end at 28 and so exist in every month.
            case 3: text += "20" + random.digits(2) + random.pick({"年", "/", "-"}) + std::to_string(1 + random.below(12)) + random.pick({"月", "/", "-"}) + std::to_string(1 + random.below(28)) + random.pick({"日", ""}); break;
            // The tens digit of the minutes stays below 6 and the hour below 24, so these are real
            // clock times.
            case 4: text += std::to_string(random.below(24)) + ":" + std::to_string(random.below(6)) + random.digits(1) + random.pick({"", " PM", ":00"}); break;
            case 5: text += random.pick({"-", "", "+"}) + random.number(4) + "." + random.digits(2) + random.pick({"", ".1", ".2.3"}); break;
            // The endings turn a fraction into three numbers with slashes, which may be a date
            // like 1/1/99 or a plain row like 1/2/3.
            case 6: text += random.number(1) + "/" + random.number(2) + random.pick({"", "/99", "/2024", "/7"}); break;
            case 7: text += random.pick({"0", "4", "97"}) + random.digits(2) + "-" + random.digits(4) + "-" + random.digits(4); break;
            case 8: text += random.number(2) + random.pick({"〜", "~", " ～ "}) + random.number(2) + random.pick({"人", "", "行"}); break;
            case 9: text += random.number(1) + "億" + random.number(4) + "万"; break;
            // 通貨 and 足す begin with the counters 通 and 足, so after a number they try the rule that
            // a counter is not cut from the front of a longer word.
            case 10: text += random.pick({"COVID-", "iPhone", "1.5e-", "2E+"}) + random.number(2) + random.pick({"", " 通貨", "足す", "st"}); break;
            default: text += random.pick({"今日は", "、", "。", " ", "東京", "です", "の"}); break;
            }
            // The joiner may be empty, so parts can run into each other: 12 followed by 10:30
            // becomes 1210:30, a writing that no single case makes.
            text += random.pick({"", "と", " ", "、"});
        }
        EXPECT_EQ(testsupport::tokensNotVerbalized(*classify, *verbalize, text), std::vector<std::string>{}) << text;
    }
}

#endif
