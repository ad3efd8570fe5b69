// The Chinese grammars as a whole: sentences, the cardinals against ICU, and every token
// classify writes read by verbalize.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/TinyGrammars.hpp"
#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(ChineseGrammars, SentencesKeepTheirWords) {
    grammartest::expectReadings(textnorm::fst::zh::normalize, {
        {"我有12个苹果", "我有十二个苹果"},
        {"今天是2024年3月4日，上午10:30开会，门票¥12.50。", "今天是二零二四年三月四日，上午十点三十分开会，门票十二元五角。"},
        {"今日は 2024年 です", "今日は 二零二四年 です"},
        {"iPhone 12 Pro", "iPhone 十二 Pro"},
        {"  北京  ", "北京"},
        {"", ""},
    });
}

// Each class whole, whatever stands around it: a percentage of a decimal is read 百分之 too.
TEST(ChineseGrammars, EveryClassReadsTheSameInsideSentences) {
    grammartest::expectReadingsInContexts(textnorm::fst::zh::normalize,
        {
            {"1,500", "一千五百"},
            {"100001000", "一亿零一千"},
            {"-5", "负五"},
            {"3.14", "三点一四"},
            {"1/3", "三分之一"},
            {"50%", "百分之五十"},
            {"2.5%", "百分之二点五"},
            {"第2个", "第二个"},
            {"2个", "两个"},
            {"2kg", "两公斤"},
            {"2.5km", "二点五公里"},
            {"¥12.50", "十二元五角"},
            {"$1.50", "一点五美元"},
            {"2024年3月4日", "二零二四年三月四日"},
            {"2024/3/4", "二零二四年三月四日"},
            {"10:30", "十点三十分"},
            {"2:00", "两点"},
            {"138-1234-5678", "幺三八 幺二三四 五六七八"},
            {"3-5个", "三到五个"},
            {"第3.1.2节", "第三点一点二节"},
            {"1.2.10", "一点二点十"},
            {"1/1/99", "九九年一月一日"},
            {"12/25/2024", "二零二四年十二月二十五日"},
            {"12-25-2024", "二零二四年十二月二十五日"},
            {"1/2/3", "一/二/三"},
            {"+100%", "正百分之百"},
            {"+5", "正五"},
            {"24:00", "二十四点"},
            {"400-800-1234", "四零零 八零零 幺二三四"},
            {"-12345678901234567", "负一二三四五六七八九零一二三四五六七"},
            {"35,019.37", "三万五千零一十九点三七"},
            {"15.6.2001", "二零零一年六月十五日"},
            {"-0001-12-31", "负零零零一年十二月三十一日"},
            {"6.5E-5", "六点五乘以十的负五次方"},
            {"1st", "第一"},
        },
        {{"", ""}, {"增长", "的"}, {"", "。"}, {"", "、"}, {"", "，"}, {"「", "」"}, {"（", "）"}, {"“", "”"},
         {"\"", "\""}, {"Wi-Fi ", "了"}});
}

// Sentences as people write them, each holding a class that was read wrong before: sections,
// dates with the year last, signs, the end of the day and codes in hyphenated groups.
TEST(ChineseGrammars, EverydaySentencesReadTheirNumbersWhole) {
    grammartest::expectReadings(textnorm::fst::zh::normalize, {
        {"详见第 3.1.2 节。", "详见第三点一点二节。"},
        {"请升级到 2.4.1 版本。", "请升级到 二点四点一 版本。"},
        {"生效日期：1/1/99。", "生效日期：九九年一月一日。"},
        {"会议定于25/12/2024举行", "会议定于二零二四年十二月二十五日举行"},
        {"销量同比+100%，利润-5%。", "销量同比正百分之百，利润负百分之五。"},
        {"营业时间为9:00-24:00。", "营业时间为九点到二十四点。"},
        {"客服电话：400-800-1234（免费）", "客服电话：四零零 八零零 幺二三四（免费）"},
        {"书号978-7-111-12345-6。", "书号九七八 七 幺幺幺 幺二三四五 六。"},
        {"C+5很简单", "C+五很简单"},
        {"用C++11编写", "用C++十一编写"},
        {"收入为13,333.33元。", "收入为一万三千三百三十三点三三元。"},
        {"他生于15.6.2001。", "他生于二零零一年六月十五日。"},
        {"把 1 → 1st。", "把 一 → 第一。"},
        {"误差小于1e-10", "误差小于一乘以十的负十次方"},
        {"GNU C Library 2.x 里", "GNU C Library 二点x 里"},
        {"ID 0x13e-1 与 be13e1fe9", "ID 零x十三e-一 与 be十三e一fe九"},
    });
}

// ICU's Chinese spell-out writes zero as 〇. Above eight digits it leaves out the 零 of a group
// that starts with zeros (100010000 一亿〇一万 is said, ICU writes 一亿一万), so the comparison
// stops there; the Mandarin front end's tests hold the grammar to its own number normalizer up
// to sixteen digits.
TEST(ChineseGrammars, CardinalsAgreeWithIcuSpellOut) {
    grammartest::expectCardinalsAgreeWithIcu(*textnorm::fst::zh::VERBALIZE.get(), "zh", 8, [](const std::string& icu) {
        std::string text = icu;
        for (std::size_t at = text.find("〇"); at != std::string::npos; at = text.find("〇", at)) text.replace(at, 3, "零");
        return text;
    });
}

TEST(ChineseGrammars, VerbalizeReadsEveryTokenClassifyWrites) {
    const auto classify = textnorm::fst::zh::CLASSIFY.get();
    const auto verbalize = textnorm::fst::zh::VERBALIZE.get();
    grammartest::CorpusRandom random(11);
    for (int sentence = 0; sentence < 300; ++sentence) {
        std::string text;
        for (int part = 0; part < 6; ++part) {
            switch (random.below(12)) {
            case 0: text += random.number(18); break;
            case 1: text += random.number(5) + random.pick({"个", "人", "小时", "天", "%", "元", "kg", "岁", "℃", "km/h", "月"}); break;
            case 2: text += random.pick({"¥", "$", "€", "£", "RMB "}) + random.number(6) + random.pick({"", ".50", ".5", ".05", ".00", ".125"}); break;
            case 3: text += "20" + random.digits(2) + random.pick({"年", "/", "-"}) + std::to_string(1 + random.below(12)) + random.pick({"月", "/", "-"}) + std::to_string(1 + random.below(28)) + random.pick({"日", "号", ""}); break;
            case 4: text += std::to_string(random.below(24)) + ":" + std::to_string(random.below(6)) + random.digits(1) + random.pick({"", ":00", ":09"}); break;
            case 5: text += random.pick({"-", "", "+"}) + random.number(4) + "." + random.digits(2) + random.pick({"", "%", "公斤", ".1", ".2.3节"}); break;
            case 6: text += random.number(1) + "/" + random.number(2) + random.pick({"", "/99", "/2024", "/7"}); break;
            case 7:
                if (random.below(2) == 0) {
                    text += "13" + random.digits(9);
                } else {
                    text += random.pick({"0", "+86 1", "400-"}) + random.digits(2) + "-" + random.digits(8);
                }
                break;
            case 8: text += random.number(2) + random.pick({"-", "~"}) + random.number(2) + random.pick({"个", ""}); break;
            case 9: text += "第" + random.number(3) + random.pick({"个", "名", ""}); break;
            case 10: text += random.pick({"COVID-", "iPhone", "1.5e-", "2E+"}) + random.number(2) + random.pick({"", "年级", "st"}); break;
            default: text += random.pick({"今天", "，", "。", " ", "北京", "是", "的"}); break;
            }
            text += random.pick({"", "和", " ", "，"});
        }
        EXPECT_EQ(testsupport::tokensNotVerbalized(*classify, *verbalize, text), std::vector<std::string>{}) << text;
    }
}

#endif
