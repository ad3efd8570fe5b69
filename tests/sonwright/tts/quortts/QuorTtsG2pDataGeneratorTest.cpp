// The English G2P data the build makes from the CMU dictionary and the hand-written tables,
// read through the real converter: readings worked out by hand from the conversion rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sonwright/tts/quortts/g2p/InflateWhole.hpp"
#include "sonwright/tts/quortts/g2p/QuorTtsG2p.hpp"
#include "support/TemporaryDirectory.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;

class QuorTtsG2pDataGeneratorTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path bundle = SONWRIGHT_TEST_QUORTTS_G2P_BUNDLE;
        g2p_ = std::make_unique<const QuorTtsG2p>(bundle / "quortts_en_us_lexicon.tsv.zz",
                                                  bundle / "quortts_en_us_g2p_aux.json");
    }
    static void TearDownTestSuite() { g2p_.reset(); }

    void SetUp() override {
        if (!SONWRIGHT_TEST_QUORTTS_G2P_GENERATED) GTEST_SKIP() << "the build uses a maintainer's G2P data";
    }

    struct Reading {
        const char* text;
        const char* phonemes;
    };
    template <std::size_t N>
    static void expectReadings(const Reading (&cases)[N]) {
        for (const Reading& c : cases) EXPECT_EQ(g2p_->phonemize(c.text), c.phonemes) << c.text;
    }

    static inline std::unique_ptr<const QuorTtsG2p> g2p_;
};

TEST_F(QuorTtsG2pDataGeneratorTest, ReadsEnglishAsWorkedOutByHand) {
    const Reading cases[] = {
        // Stress before the vowel, long stressed tense vowels, stressed ER as ɜː.
        {"Hello, world.", "həlˈoʊ, wˈɜːld."},
        // Primary and secondary stress as the dictionary marks them: compounds, -ary, -body.
        {"laptop, military, everybody", "lˈæptˌɑːp, mˈɪlətˌɛɹi, ˈɛvɹibˌɑːdi"},
        // Flaps inside a word and the stop kept before a syllabic n.
        {"water, city, party, button", "wˈɔːɾɚ, sˈɪɾi, pˈɑːɹɾi, bˈʌtən"},
        // Reduced vowels of the -ed and -es endings; lax vowels before r.
        {"started horses near", "stˈɑːɹɾᵻd hˈɔːɹsᵻz nˈɪɹ"},
        // Weak forms inside a clause, the forms before a vowel, the strong form at the end.
        {"the book", "ðə bˈʊk"},
        {"the apple", "ði ˈæpəl"},
        {"I want to eat.", "aɪ wˈɑːnt tu ˈiːt."},
        {"Where are you from?", "wˈɛɹ ɚ ju fɹˈʌm?"},
        // A final t flaps before a word that begins with a vowel, not at the end.
        {"Get it out.", "ɡˈɛɾ ɪɾ ˈaʊt."},
        // Homographs by the words before them.
        {"I read books.", "aɪ ɹˈiːd bˈʊks."},
        {"I have read it.", "aɪ hæv ɹˈɛd ɪt."},
        {"the wind", "ðə wˈɪnd"},
        {"to wind", "tə wˈaɪnd"},
        {"She lives here.", "ʃi lˈɪvz hˈɪɹ."},
        {"They object to the project.", "ðeɪ əbdʒˈɛkt tə ðə pɹˈɑːdʒɛkt."},
        // Possessives and plurals of known words.
        {"the dog's websites", "ðə dˈɔːɡz wˈɛbsˌaɪts"},
        {"laptop's", "lˈæptˌɑːps"},
        // Capitals: spelled, unless spoken as a word or an abbreviation that is also a word.
        {"FBI", "ˌɛfbˌiːˈaɪ"},
        {"NASA", "nˈæsə"},
        {"US", "jˌuːˈɛs"},
        // Contractions, with the typographic apostrophe too.
        {"I don\u2019t know", "aɪ dˈoʊnt nˈoʊ"},
        {"It\u2019s", "ˈɪts"},
        // Fixed phrases.
        {"I used to go.", "aɪ jˈuːst tə ɡˈoʊ."},
        {"etc.", "ɛt sˈɛɾɚə."},
        // Numbers reach the converter as words.
        {"13", "θˌɜːtˈiːn"},
    };
    expectReadings(cases);
}

TEST_F(QuorTtsG2pDataGeneratorTest, StressesWordsAsTheDictionaryMarksThem) {
    // Readings worked out by hand from the dictionary's ARPAbet and the conversion rules: the
    // primary stress where American speakers put it, secondary stress kept, the common reading
    // of words with several, and verb or noun by the word before.
    const Reading cases[] = {
        // Primary stress on the first syllable.
        {"water", "wˈɔːɾɚ"},
        {"elevator", "ˈɛləvˌeɪɾɚ"},
        {"newspaper", "nˈuːzpˌeɪpɚ"},
        {"educated", "ˈɛdʒəkˌeɪɾᵻd"},
        {"family", "fˈæməli"},
        {"beautiful", "bjˈuːɾəfəl"},
        {"reindeer", "ɹˈeɪndˌɪɹ"},
        {"everyday", "ˈɛvɹidˌeɪ"},
        {"decade", "dˈɛkeɪd"},
        {"impact", "ˈɪmpækt"},
        // On the second.
        {"myself", "mˌaɪsˈɛlf"},
        {"hotel", "hoʊtˈɛl"},
        {"banana", "bənˈænə"},
        {"computer", "kəmpjˈuːɾɚ"},
        {"tomato", "təmˈeɪtˌoʊ"},
        {"goodbye", "ɡˌʊdbˈaɪ"},
        {"overcome", "ˌoʊvɚkˈʌm"},
        {"thirteen", "θˌɜːtˈiːn"},
        {"outside", "ˌaʊtsˈaɪd"},
        {"downtown", "dˌaʊntˈaʊn"},
        // On the third, and the fourth.
        {"recommend", "ɹˌɛkəmˈɛnd"},
        {"recommended", "ɹˌɛkəmˈɛndᵻd"},
        {"entertain", "ˌɛntɚtˈeɪn"},
        {"kangaroo", "kˌæŋɡɚˈuː"},
        {"disappoint", "dˌɪsəpˈɔɪnt"},
        {"guaranteed", "ɡˌɛɹəntˈiːd"},
        {"elementary", "ˌɛləmˈɛntɹi"},
        {"understand", "ˌʌndɚstˈænd"},
        {"understands", "ˌʌndɚstˈændz"},
        {"afternoon", "ˌæftɚnˈuːn"},
        {"engineer", "ˌɛndʒənˈɪɹ"},
        {"Japanese", "dʒˌæpənˈiːz"},
        {"information", "ˌɪnfɚmˈeɪʃən"},
        {"nevertheless", "nˌɛvɚðəlˈɛs"},
        // Compounds.
        {"laptop", "lˈæptˌɑːp"},
        {"website", "wˈɛbsˌaɪt"},
        {"download", "dˈaʊnlˌoʊd"},
        {"baseball", "bˈeɪsbˌɔːl"},
        {"weekend", "wˈiːkˌɛnd"},
        {"homemade", "hˈoʊmmˌeɪd"},
        {"worldwide", "wˌɜːldwˈaɪd"},
        {"everybody", "ˈɛvɹibˌɑːdi"},
        {"x-ray", "ˈɛksɹˌeɪ"},
        // The common reading where the dictionary has several.
        {"reading", "ɹˈiːdɪŋ"},
        {"putting", "pˈʊɾɪŋ"},
        {"houses", "hˈaʊzᵻz"},
        {"upset", "əpsˈɛt"},
        {"invite", "ˌɪnvˈaɪt"},
        {"collect", "kəlˈɛkt"},
        {"impress", "ˌɪmpɹˈɛs"},
        {"reject", "ɹɪdʒˈɛkt"},
        {"insert", "ˌɪnsˈɜːt"},
        // Verb and noun by the word before.
        {"to record", "tə ɹɪkˈɔːɹd"},
        {"the record", "ðə ɹˈɛkɚd"},
        {"to present", "tə pɹɪzˈɛnt"},
        {"a present", "ə pɹˈɛzənt"},
        {"to increase", "tu ɪnkɹˈiːs"},
        {"an increase", "ən ˈɪnkɹis"},
        {"to permit", "tə pɚmˈɪt"},
        {"the permit", "ðə pˈɜːmɪt"},
        {"to object", "tu əbdʒˈɛkt"},
        {"the object", "ði ˈɑːbdʒɛkt"},
    };
    expectReadings(cases);
}

TEST_F(QuorTtsG2pDataGeneratorTest, ReadsHomographsByTenseCommandAndPlace) {
    const Reading cases[] = {
        // Past by a word of time anywhere in the clause, or a verb without its s after he/she/it.
        {"I read it yesterday.", "aɪ ɹˈɛd ɪt jˈɛstɚdˌeɪ."},
        {"We read it last week.", "wi ɹˈɛd ɪt lˈæst wˈiːk."},
        {"He read the letter yesterday.", "hi ɹˈɛd ðə lˈɛɾɚ jˈɛstɚdˌeɪ."},
        {"He wound the clock.", "hi wˈaʊnd ðə klˈɑːk."},
        {"I read books.", "aɪ ɹˈiːd bˈʊks."},
        {"She reads books.", "ʃi ɹˈiːdz bˈʊks."},
        // "let's" is "let us".
        {"Let's read a book.", "lˈɛts ɹˈiːd ə bˈʊk."},
        // Commands opening a sentence; the same words as nouns or adjectives.
        {"Close the door.", "klˈoʊz ðə dˈɔːɹ."},
        {"Wind the clock.", "wˈaɪnd ðə klˈɑːk."},
        {"Tear the paper.", "tˈɛɹ ðə pˈeɪpɚ."},
        {"Close friends, the wind and a tear.", "klˈoʊs fɹˈɛndz, ðə wˈɪnd ənd ə tˈɪɹ."},
        // "live": the adjective before a noun and ending a clause, the verb after a subject.
        {"Live music.", "lˈaɪv mjˈuːzɪk."},
        {"The show is live.", "ðə ʃˈoʊ ɪz lˈaɪv."},
        {"I live here.", "aɪ lˈɪv hˈɪɹ."},
        {"Where do you live?", "wˈɛɹ du ju lˈɪv?"},
    };
    expectReadings(cases);
}

TEST_F(QuorTtsG2pDataGeneratorTest, ReadsWrittenFormsAsAListenerExpects) {
    // Each form inside a sentence, with words, punctuation, quotes and hyphens around it.
    const Reading cases[] = {
        {"It was -5 today, not 5.", "ɪt wəz mˈaɪnəs fˈaɪv tədˈeɪ, nˈɑːt fˈaɪv."},
        {"\"Mr. Smith\" met Dr. Jones.", "mˈɪstɚ smˈɪθ mˈɛt dˈɑːktɚ dʒˈoʊnz."},
        {"He is 6 ft tall; a 10-ft pole.", "hi ɪz sˈɪks fˈiːt tˈɔːl; ə tˈɛn fˈʊt pˈoʊl."},
        {"The co-op opened.", "ðə kˈoʊˌɑːp ˈoʊpənd."},
        {"Tom & Jerry: 2+2=4!", "tˈɑːm ənd dʒˈɛɹi: tˈuː plˈʌs tˈuː ˈiːkwəlz fˈɔːɹ!"},
        {"Count 1,2,3 and go.", "kˈaʊnt wˈʌn, tˈuː, θɹˈiː ənd ɡˈoʊ."},
        {"In the '90s, music-lovers sang.", "ɪn ðə nˈaɪntiz, mjˈuːzɪklˈʌvɚz sˈæŋ."},
        {"He said \u2018hello\u2019 and 'yes'.", "hi sˈɛd həlˈoʊ ənd jˈɛs."},
        {"James' car is red.", "dʒˈeɪmz kˈɑːɹ ɪz ɹˈɛd."},
        {"HELLO WORLD", "həlˈoʊ wˈɜːld"},
        {"The FBI came.", "ði ˌɛfbˌiːˈaɪ kˈeɪm."},
        {"A caf\u00E9, a na\u00EFve idea.", "ə kəfˈeɪ, ə nˌaɪˈiːv aɪdˈiːə."},
        {"\u4F60\u597D world", "wˈɜːld"},
        {"Wow!!! Really?!", "wˈaʊ!ɹˈɪli?"},
        {"We left the U.S.A. in May.", "wi lˈɛft ðə jˌuːˌɛsˈeɪ ɪn mˈeɪ."},
    };
    expectReadings(cases);
}

TEST_F(QuorTtsG2pDataGeneratorTest, ReadsEverydayAbbreviationsWhereTheSentenceGoesOn) {
    // A full stop after an abbreviation ends the sentence only where the sentence ends ("." in
    // the reading); what the abbreviation stands for depends on the words around it.
    const Reading cases[] = {
        {"\"Cats vs. dogs,\" she said.", "kˈæts vˈɜːsəs dˈɑːɡz, ʃi sˈɛd."},
        {"He was No. 1 again (the No. 2 man left).",
         "hi wəz nˈʌmbɚ wˈʌn əɡˈɛn ðə nˈʌmbɚ tˈuː mˈæn lˈɛft."},
        {"No. I won't.", "nˈoʊ.aɪ wˈoʊnt."},
        {"Ask Ms. Brown's well-known son.", "ˈæsk mˈɪz bɹˈaʊnz wˌɛlnˈoʊn sˈʌn."},
        {"Acme Inc. is big; Acme Ltd. too.", "ˈækmi ˌɪnkˈɔːɹpɚˌeɪɾᵻd ɪz bˈɪɡ; ˈækmi lˈɪməɾᵻd tˈuː."},
        {"We met Acme Inc. Then we left.", "wi mˈɛɾ ˈækmi ˌɪnkˈɔːɹpɚˌeɪɾᵻd.ðˈɛn wi lˈɛft."},
        {"On Jan. 5 we met \u2014 on Mon., Jan. 5.",
         "ɑn dʒˈænjuˌɛɹi fˈaɪv wi mˈɛt; ɑn mˈʌndi, dʒˈænjuˌɛɹi fˈaɪv."},
        {"It is approx. ten feet, e.g. a car; i.e. long.",
         "ɪɾ ɪz əpɹˈɑːksəmətli tˈɛn fˈiːt, fɚ ɪɡzˈæmpəl ə kˈɑːɹ; ðˈæɾ ɪz lˈɔːŋ."},
        {"The U.K.-based firms (and U.K. ones).", "ðə jˌuːkˈeɪbˈeɪst fˈɜːmz ənd jˌuːkˈeɪ wˈʌnz."},
        // Street and drive after a name, saint and doctor before one; Mrs. is "missus".
        {"I live on Main St. near the park.", "aɪ lˈɪv ɑn mˈeɪn stɹˈiːt nˈɪɹ ðə pˈɑːɹk."},
        {"Turn onto Elm Dr.", "tˈɜːn ˈɑːntu ˈɛlm dɹˈaɪv."},
        {"St. Louis and Dr. Jones met Mrs. Smith.", "sˈeɪnt lˈuːɪs ənd dˈɑːktɚ dʒˈoʊnz mˈɛt mˈɪsᵻz smˈɪθ."},
    };
    expectReadings(cases);
}

TEST_F(QuorTtsG2pDataGeneratorTest, ReadsNumbersMoneyAndTimesInSentences) {
    const Reading cases[] = {
        // A grouped number is a count; a plain four-digit one still a year.
        {"\"1,234 people\" came in 2024.",
         "wˈʌn θˈaʊzənd tˈuː hˈʌndɹəd θˌɜːɾifˈɔːɹ pˈiːpəl kˈeɪm ɪn twˈɛnti twˌɛntifˈɔːɹ."},
        // The scale word before the currency; euros, pounds and pence, yen.
        {"They paid $2.5 million \u2014 not \u20AC3 billion.",
         "ðeɪ pˈeɪd tˈuː pˈɔɪnt fˈaɪv mˈɪljən dˈɑːlɚz; nˈɑːt θɹˈiː bˈɪljən jˈʊɹˌoʊz."},
        {"It costs \u20AC5, \u00A33.50 or \u00A5500.",
         "ɪt kˈɑːsts fˈaɪv jˈʊɹˌoʊz, θɹˈiː pˈaʊndz, fˈɪfti pˈɛns ɔɹ fˈaɪv hˈʌndɹəd jˈɛn."},
        // Clock times, with and without the hour's minutes and a.m. or p.m.
        {"At 3:30 we left; by 10:45 p.m. we slept.",
         "ət θɹˈiː θˈɜːɾi wi lˈɛft; baɪ tˈɛn fˌɔːɹɾifˈaɪv pˌiːˈɛm wi slˈɛpt."},
        {"Meet at 3:00, or 4:00 pm, or 9:05.", "mˈiːɾ ət θɹˈiː əklˈɑːk, ɔɹ fˈɔːɹ pˌiːˈɛm, ɔɹ nˈaɪn ˈoʊ fˈaɪv."},
        {"Open 24/7, I'm #1!", "ˈoʊpən twˌɛntifˈɔːɹ sˈɛvən, ˈaɪm nˈʌmbɚ wˈʌn!"},
        // Ordinals and compound numbers stress their last part.
        {"It is the 21st; the 33rd came.", "ɪɾ ɪz ðə twˌɛntifˈɜːst; ðə θˌɜːɾiθˈɜːd kˈeɪm."},
    };
    expectReadings(cases);
}

TEST_F(QuorTtsG2pDataGeneratorTest, ReadsMarksAndLettersInSentences) {
    const Reading cases[] = {
        // An ellipsis between two words is a pause, not glue.
        {"Wait... what?", "wˈeɪt, wˈʌt?"},
        {"I was... tired.", "aɪ wˈʌz, tˈaɪɚd."},
        {"\"Well\u2026\" he said.", "wˈɛl, hi sˈɛd."},
        // The clipped "and".
        {"We played rock 'n' roll all night.", "wi plˈeɪd ɹˈɑːk ən ɹˈoʊl ˈɔːl nˈaɪt."},
        // A letter before a hyphen is its name and takes the stress; "the" before it is ði.
        {"She's on the A-list, in a T-shirt.", "ʃˈiːz ɑn ði ˈeɪlˌɪst, ɪn ə tˈiːʃˌɜːt."},
    };
    expectReadings(cases);
}

TEST_F(QuorTtsG2pDataGeneratorTest, ReadsHomographsByTheWordsAroundThem) {
    const Reading cases[] = {
        // "live": the adjective before a noun, the verb before a word that follows a verb.
        {"We saw live music; they live in Rome.", "wi sˈɔː lˈaɪv mjˈuːzɪk; ðeɪ lˈɪv ɪn ɹˈoʊm."},
        {"Long live the king!", "lˈɔːŋ lˈɪv ðə kˈɪŋ!"},
        {"People live longer.", "pˈiːpəl lˈɪv lˈɔːŋɡɚ."},
        {"Let them live.", "lˈɛt ðəm lˈɪv."},
        {"Live in peace; live TV, live-streamed.", "lˈɪv ɪn pˈiːs; lˈaɪv tˌiːvˈiː, lˈaɪvstɹˈiːmd."},
        // "wound": past after a subject, the verb after "to".
        {"I wound the clock; to wound him.", "aɪ wˈaʊnd ðə klˈɑːk; tə wˈuːnd hɪm."},
        // "lead": the metal before the words it is made into.
        {"A lead pipe, lead paint and the lead singer.", "ə lˈɛd pˈaɪp, lˈɛd pˈeɪnt ənd ðə lˈiːd sˈɪŋɚ."},
    };
    expectReadings(cases);
}

TEST_F(QuorTtsG2pDataGeneratorTest, ReadsAccentedAndNewWordsAndUnstressedEndings) {
    const Reading cases[] = {
        // The accented word, composed or with combining marks, not the plain one.
        {"My r\u00E9sum\u00E9, a ros\u00E9 and COVID-era jobs.",
         "maɪ ɹˈɛzəmˌeɪ, ə ɹoʊzˈeɪ ənd kˈoʊvɪdˈɛɹə dʒˈɑːbz."},
        {"(Re\u0301sume\u0301s) and n\u00E9e Smith.", "ɹˈɛzəmˌeɪz ənd nˈeɪ smˈɪθ."},
        {"\"COVID\" and emojis.", "kˈoʊvɪd ənd ɪmˈoʊdʒiz."},
        // A final -y is unstressed (and its t flaps); a stressed -ee, -eer, -ese ending stays.
        {"The company probably hired thirty employees from China.",
         "ðə kˈʌmpəni pɹˈɑːbəbli hˈaɪɚd θˈɜːɾi ɛmplˈɔɪiz fɹəm tʃˈaɪnə."},
        {"Nobody's library, the city's identity.", "nˈoʊbˌɑːdiz lˈaɪbɹɛɹi, ðə sˈɪɾiz aɪdˈɛntɪɾi."},
        {"A Chinese career-minded adoptee.", "ə tʃaɪnˈiːz kɚˈɪɹmˈaɪndᵻd ədˌɑːptˈiː."},
        // One primary stress: the last letter of an initialism, the first part of a compound.
        {"The FBI's vs. the CIA's ABS.", "ði ˌɛfbˌiːˈaɪz vˈɜːsəs ðə sˌiːˌaɪˈeɪz ˌeɪbˌiːˈɛs."},
        {"Reply asap to the addresses; it's midair.", "ɹɪplˈaɪ ˌeɪˌɛsˌeɪpˈiː tə ði ˈædɹˌɛsᵻz; ˈɪts mˌɪdˈɛɹ."},
    };
    expectReadings(cases);
}

TEST_F(QuorTtsG2pDataGeneratorTest, StressesWhatTheDictionaryGetsWrongInSentences) {
    const Reading cases[] = {
        // Initialisms stress their last letter.
        {"The NYPD checked the CCTV at the bbq.", "ði ˌɛnwˌaɪpˌiːdˈiː tʃˈɛkt ðə sˌiːsˌiːtˌiːvˈiː ət ðə bˌiːbˌiːkjˈuː."},
        // A suffix takes no primary from its stem; a verb made with a particle stresses the verb.
        {"Keep an inventory, oversee the stock and sign the guaranty.",
         "kˈiːp ən ˈɪnvəntˌɔːɹi, ˌoʊvɚsˈiː ðə stˈɑːk ənd sˈaɪn ðə ɡˈɛɹənti."},
        {"They oversee it, overtook us and will undertake more; the override failed, so we override it.",
         "ðeɪ ˌoʊvɚsˈiː ɪt, ˌoʊvɚtˈʊk əs ənd wɪl ˌʌndɚtˈeɪk mˈɔːɹ; ði ˈoʊvɚɹˌaɪd fˈeɪld, sˈoʊ wi ˌoʊvɚɹˈaɪd ɪt."},
        // A final -e or -i is unstressed; a Greek or Latin -es keeps its full vowel.
        {"Use an apostrophe, not hyperbole: the machete, origami and wiki pages.",
         "jˈuːz ən əpˈɑːstɹəfi, nˈɑːt haɪpˈɜːbəli: ðə məʃˈɛɾi, ˌɔːɹiɡˈɑːmi ənd wˈɪki pˈeɪdʒᵻz."},
        {"Karate, safari and coyote tours in Hawaii; the analyses and indices.",
         "kɚˈɑːɾi, səfˈɑːɹi ənd kaɪˈoʊɾi tˈʊɹz ɪn həwˈaɪi; ði ənˈæləsˌiːz ənd ˈɪndɪsˌiːz."},
        // No flap before a full vowel, and no stress mark without a vowel.
        {"A protest at the conservatory; a vortex in the cortex, hmm.",
         "ə pɹˈoʊtɛst ət ðə kənsˈɜːvətɔɹi; ə vˈɔːɹtɛks ɪn ðə kˈɔːɹtɛks, hm."},
    };
    expectReadings(cases);
}

TEST_F(QuorTtsG2pDataGeneratorTest, ReadsNumbersMoneyAbbreviationsAndScoresAsWritten) {
    // No pause inside a number, money as written, the full stop after a street or a month that
    // ends the sentence kept (the "." in the reading), a ratio read with "to".
    const Reading cases[] = {
        {"Page 1,001 is blank; there are 4567 seats.",
         "pˈeɪdʒ wˈʌn θˈaʊzənd wˈʌn ɪz blˈæŋk; ðˈɛɹ ɚ fˈɔːɹ θˈaʊzənd fˈaɪv hˈʌndɹəd sˌɪkstisˈɛvən sˈiːts."},
        {"A coffee is \u20AC3,50; the deal is \u00A31.2bn, not $4.75m or $5k.",
         "ə kˈɑːfi ɪz θɹˈiː jˈʊɹˌoʊz, fˈɪfti sˈɛnts; ðə dˈiːl ɪz wˈʌn pˈɔɪnt tˈuː bˈɪljən pˈaʊndz, nˈɑːt fˈɔːɹ pˈɔɪnt "
         "sˈɛvən fˈaɪv mˈɪljən dˈɑːlɚz ɔɹ fˈaɪv θˈaʊzənd dˈɑːlɚz."},
        {"They live at 42 Oak Dr. Their house is red.", "ðeɪ lˈɪv ət fˌɔːɹɾitˈuː ˈoʊk dɹˈaɪv.ðɛɹ hˈaʊs ɪz ɹˈɛd."},
        {"He left in Dec. We missed him.", "hi lˈɛft ɪn dɪsˈɛmbɚ.wi mˈɪst hɪm."},
        {"The score was 3:1.", "ðə skˈɔːɹ wəz θɹˈiː tə wˈʌn."},
    };
    expectReadings(cases);
}

// The first reading of every line of the generated lexicon, by key.
std::map<std::string, std::string> lexiconReadings() {
    const std::string compressed =
        testsupport::readFile(fs::path(SONWRIGHT_TEST_QUORTTS_G2P_BUNDLE) / "quortts_en_us_lexicon.tsv.zz");
    std::string fault;
    const std::optional<std::string> lexicon = inflateWhole(compressed, DeflateWrapping::raw, fault);
    EXPECT_TRUE(lexicon) << fault;
    std::map<std::string, std::string> readings;
    std::istringstream lines(lexicon.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t tab = line.find('\t');
        EXPECT_NE(tab, std::string::npos) << line;
        if (tab != std::string::npos) readings[line.substr(0, tab)] = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
    }
    return readings;
}

// The scalars of UTF-8 `text`, each as its bytes: every IPA symbol of a reading is one.
std::vector<std::string_view> scalarViews(std::string_view text) {
    std::vector<std::string_view> scalars;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        scalars.push_back(text.substr(at, length));
        at += length;
    }
    return scalars;
}

bool isIpaVowel(std::string_view character) {
    static const std::set<std::string_view> kVowels{"a", "e", "i", "o", "u", "æ", "ɑ", "ɔ",
                                                    "ə", "ɚ", "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ᵻ"};
    return kVowels.contains(character);
}

// A reading without stress marks and length, flaps written as t: what the names of letters
// and a word read letter by letter have in common.
std::string plainReading(std::string_view reading) {
    std::string plain;
    for (const std::string_view c : scalarViews(reading)) {
        if (c == "ɾ") {
            plain += 't';
        } else if (c != "ˈ" && c != "ˌ" && c != "ː") {
            plain += c;
        }
    }
    return plain;
}

// Where the primary stress of `reading` falls in plainReading(reading), or npos.
std::size_t plainPrimaryOffset(std::string_view reading) {
    std::size_t offset = 0;
    for (const std::string_view c : scalarViews(reading)) {
        if (c == "ˈ") return offset;
        if (c != "ˌ" && c != "ː") offset += c == "ɾ" ? 1 : c.size();
    }
    return std::string::npos;
}

TEST_F(QuorTtsG2pDataGeneratorTest, EveryEntryFollowsTheLexiconsRules) {
    // Counted over every reading of the lexicon: the weak forms of the function words and the
    // clitics written with their apostrophe first ("'n", "'em") have no primary stress.
    const std::map<std::string, std::string> readings = lexiconReadings();
    std::set<std::string> functionWords;
    {
        std::ifstream table(fs::path(SONWRIGHT_TEST_QUORTTS_G2P_TABLES) / "function_words.tsv");
        for (std::string line; std::getline(table, line);) {
            if (!line.empty() && line.front() != '#') functionWords.insert(line.substr(0, line.find('\t')));
        }
    }
    ASSERT_GT(functionWords.size(), 50u);
    std::size_t contentWords = 0;
    std::size_t flapped = 0;
    std::size_t initialisms = 0;
    std::size_t finalI = 0;
    std::vector<std::string> notOnePrimary;
    std::vector<std::string> markNotBeforeVowel;
    std::vector<std::string> flapBeforeFullVowel;
    std::vector<std::string> initialismNotOnLastLetter;
    std::vector<std::string> stressedFinalEOrI;
    const auto note = [](std::vector<std::string>& wrong, const std::string& key, const std::string& reading) {
        if (wrong.size() < 20) wrong.push_back(key + " " + reading);
    };
    for (const auto& [key, reading] : readings) {
        const std::vector<std::string_view> characters = scalarViews(reading);
        const bool hasVowel = std::any_of(characters.begin(), characters.end(), isIpaVowel);
        // A stress mark stands before the vowel it stresses; a word without a vowel has none.
        for (std::size_t i = 0; i < characters.size(); ++i) {
            if ((characters[i] == "ˈ" || characters[i] == "ˌ") &&
                (i + 1 == characters.size() || !isIpaVowel(characters[i + 1]))) {
                note(markNotBeforeVowel, key, reading);
            }
        }
        if (!functionWords.contains(key) && !key.starts_with('\'') && hasVowel) {
            ++contentWords;
            std::size_t primaries = 0;
            for (std::size_t at = reading.find("ˈ"); at != std::string::npos; at = reading.find("ˈ", at + 1)) ++primaries;
            if (primaries != 1) note(notOnePrimary, key, reading);
        }
        // A flap only before a weak vowel (ə ɚ ɪ ᵻ i u ʊ oʊ), never before a full or stressed one.
        for (std::size_t i = 0; i + 1 < characters.size(); ++i) {
            if (characters[i] != "ɾ") continue;
            ++flapped;
            static const std::set<std::string_view> kFull{"ˈ", "ˌ", "ɛ", "æ", "ɑ", "ɔ", "e", "a"};
            if (kFull.contains(characters[i + 1])) note(flapBeforeFullVowel, key, reading);
        }
        // A word read letter by letter, with a plural or possessive "s": the primary stress on
        // its last letter.
        const std::string_view letters = std::string_view(key).substr(0, key.find('\''));
        if (letters.size() >= 2 && std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
            (letters.size() == key.size() || key.substr(letters.size()) == "'s")) {
            const std::string plain = plainReading(reading);
            for (const std::string_view spelled : {letters, letters.substr(0, letters.size() - 1)}) {
                std::string names;
                std::string lastName;
                for (const char letter : spelled) names += lastName = plainReading(g2p_->letters().at(std::string(1, letter)));
                // The whole key spelled, or its letters before an "s" or "'s" read as an ending.
                const bool ending = spelled.size() < letters.size() ? letters.back() == 's' : key.size() > letters.size();
                const bool whole = spelled.size() == key.size() && plain == names;
                if (spelled.size() < 2 || !(whole || (ending && (plain == names + "z" || plain == names + "s")))) {
                    continue;
                }
                ++initialisms;
                const std::size_t primary = plainPrimaryOffset(reading);
                if (primary == std::string::npos || primary < names.size() - lastName.size()) {
                    note(initialismNotOnLastLetter, key, reading);
                }
                break;
            }
        }
        // A final [i] spelled -e after a consonant or -i, or the plural of such a word, is
        // unstressed after the primary ("apostrophe", "wikis"); a Greek or Latin -es keeps its
        // full vowel ("analyses"), a final primary stays ("potpourri").
        for (const std::string_view ending : {"ˌiː", "ˌiːz", "ˌiːs", "i", "iz", "is"}) {
            if (!reading.ends_with(ending)) continue;
            std::string_view stem = key;
            if (ending.ends_with('z') || ending.ends_with('s')) {
                if (!stem.ends_with('s')) break;
                stem.remove_suffix(stem.ends_with("'s") ? 2 : 1);
                const auto singular = readings.find(std::string(stem));
                if (!key.ends_with("'s") && (singular == readings.end() || !(singular->second.ends_with("i") ||
                                                                             singular->second.ends_with("iː")))) {
                    break;
                }
            }
            const bool spelled = stem.size() >= 2 && stem[stem.size() - 2] != '-' &&
                                 (stem.back() == 'i' ||
                                  (stem.back() == 'e' && std::string_view("aeiou'").find(stem[stem.size() - 2]) ==
                                                             std::string_view::npos));
            if (!spelled || reading.find("ˈ") > reading.size() - ending.size()) break;
            ++finalI;
            if (ending.starts_with("ˌ")) note(stressedFinalEOrI, key, reading);
            break;
        }
    }
    EXPECT_GT(contentWords, 120'000u);
    EXPECT_THAT(notOnePrimary, testing::IsEmpty());
    EXPECT_THAT(markNotBeforeVowel, testing::IsEmpty());
    EXPECT_GT(flapped, 7'000u);
    EXPECT_THAT(flapBeforeFullVowel, testing::IsEmpty());
    EXPECT_GT(initialisms, 200u);
    EXPECT_THAT(initialismNotOnLastLetter, testing::IsEmpty());
    EXPECT_GT(finalI, 1'000u);
    EXPECT_THAT(stressedFinalEOrI, testing::IsEmpty());
}

TEST_F(QuorTtsG2pDataGeneratorTest, ReadsProseAsPeopleWriteIt) {
    // Sentences of the kind a news item or a message holds, every form in its place.
    const Reading cases[] = {
        {"On Tues., Oct. 14, Acme Corp. said its Q3 revenue rose 12% to $4.2 billion, up from $3.75 billion.",
         "ɑn tˈuːzdi, ɑktˈoʊbɚ fˌɔːɹtˈiːn, ˈækmi kˌɔːɹpɚˈeɪʃən sˈɛd ɪts kjˈuː θɹˈiː ɹˈɛvənˌuː ɹˈoʊz twˈɛlv "
         "pɚsˈɛnt tə fˈɔːɹ pˈɔɪnt tˈuː bˈɪljən dˈɑːlɚz, ˈʌp fɹəm θɹˈiː pˈɔɪnt sˈɛvən fˈaɪv bˈɪljən dˈɑːlɚz."},
        {"Dr. Lee, who lives at 221 Baker St., met Sen. Smith at 9:15 a.m. on the 3rd floor.",
         "dˈɑːktɚ lˈiː, hˈuː lˈɪvz ət tˈuː hˈʌndɹəd twˌɛntiwˈʌn bˈeɪkɚ stɹˈiːt, mˈɛt sˈɛnəɾɚ smˈɪθ ət nˈaɪn "
         "fˌɪftˈiːn ˌeɪˈɛm ɑn ðə θˈɜːd flˈɔːɹ."},
        {"The U.S. team won 3-2; it's their No. 1 spot since Jan. 2023.",
         "ðə jˌuːˈɛs tˈiːm wˈʌn θɹˈiː tˈuː; ˈɪts ðɛɹ nˈʌmbɚ wˈʌn spˈɑːt sˈɪns dʒˈænjuˌɛɹi twˈɛnti twˌɛntiθɹˈiː."},
        {"\"Honestly... I don't know,\" she said, \"maybe 1,500 or 2,000 people?\"",
         "ˈɑːnəstli, aɪ dˈoʊnt nˈoʊ, ʃi sˈɛd, mˈeɪbi wˈʌn θˈaʊzənd fˈaɪv hˈʌndɹəd ɔɹ tˈuː θˈaʊzənd pˈiːpəl?"},
        {"Prices: \u00A312.99, \u20AC15 and \u00A52,000 (approx.).",
         "pɹˈaɪsᵻz: twˈɛlv pˈaʊndz, nˌaɪntinˈaɪn pˈɛns, fˌɪftˈiːn jˈʊɹˌoʊz ənd tˈuː θˈaʊzənd jˈɛn əpɹˈɑːksəmətli."},
        {"Animals live underground; fish live in water and I live alone.",
         "ˈænəməlz lˈɪv ˈʌndɚɡɹˌaʊnd; fˈɪʃ lˈɪv ɪn wˈɔːɾɚ ənd aɪ lˈɪv əlˈoʊn."},
        {"Her r\u00E9sum\u00E9 lists a B.A. from NYU and an M.B.A., i.e. two degrees.",
         "hɚ ɹˈɛzəmˌeɪ lˈɪsts ə bˌiːˈeɪ fɹəm ˌɛnwˌaɪjˈuː ənd ən ˌɛmbˌiːˈeɪ, ðˈæɾ ɪz tˈuː dɪɡɹˈiːz."},
        {"We'll meet at 12:30 p.m. Don't be late!",
         "wˈiːl mˈiːɾ ət twˈɛlv θˈɜːɾi pˌiːˈɛm.dˈoʊnt bi lˈeɪt!"},
    };
    expectReadings(cases);
}

TEST_F(QuorTtsG2pDataGeneratorTest, LooksUpAnyCapitalisationAndTheTypographicApostrophe) {
    const auto dont = g2p_->lookup("Don\u2019t");
    ASSERT_TRUE(dont);
    EXPECT_EQ(dont->mid, "dˈoʊnt");
    EXPECT_EQ(g2p_->lookup("WORLD")->mid, "wˈɜːld");
    // A strong form for the end of a clause, a flapped one before a vowel.
    const auto at = g2p_->lookup("at");
    EXPECT_EQ(at->mid, "ət");
    EXPECT_EQ(at->final, "ˈæt");
    EXPECT_EQ(at->vowel, "əɾ");
    EXPECT_FALSE(at->unstr || at->pause || at->start || at->rvar);
}

TEST_F(QuorTtsG2pDataGeneratorTest, CoversTheMostFrequentWords) {
    // The hundred most frequent words of written English.
    const std::vector<std::string> words{
        "the",   "be",    "to",    "of",    "and",   "a",     "in",    "that",  "have",  "i",     "it",    "for",
        "not",   "on",    "with",  "he",    "as",    "you",   "do",    "at",    "this",  "but",   "his",   "by",
        "from",  "they",  "we",    "say",   "her",   "she",   "or",    "an",    "will",  "my",    "one",   "all",
        "would", "there", "their", "what",  "so",    "up",    "out",   "if",    "about", "who",   "get",   "which",
        "go",    "me",    "when",  "make",  "can",   "like",  "time",  "no",    "just",  "him",   "know",  "take",
        "people", "into", "year",  "your",  "good",  "some",  "could", "them",  "see",   "other", "than",  "then",
        "now",   "look",  "only",  "come",  "its",   "over",  "think", "also",  "back",  "after", "use",   "two",
        "how",   "our",   "work",  "first", "well",  "way",   "even",  "new",   "want",  "because", "any", "these",
        "give",  "day",   "most",  "us"};
    for (const std::string& word : words) EXPECT_TRUE(g2p_->lookup(word)) << word;
    EXPECT_GT(g2p_->entryCount(), 100'000u);
}

TEST_F(QuorTtsG2pDataGeneratorTest, AuxTableHoldsLettersHomographsAndWordSets) {
    EXPECT_EQ(g2p_->letters().size(), 26u);
    EXPECT_EQ(g2p_->letters().at("w"), "dˈʌbəlju");
    for (const char* word : {"read", "lead", "live", "wind", "tear", "close", "use", "record", "present", "object"}) {
        const auto readings = g2p_->homographs().find(word);
        ASSERT_NE(readings, g2p_->homographs().end()) << word;
        EXPECT_TRUE(readings->second.contains("verb")) << word;
    }
    for (const auto* set : {&g2p_->verbf(), &g2p_->verbsf(), &g2p_->nounf(), &g2p_->pastf(), &g2p_->verbextend(),
                            &g2p_->pauseWords()}) {
        EXPECT_FALSE(set->empty());
    }
    EXPECT_TRUE(g2p_->allcapsWords().contains("nasa"));
    EXPECT_FALSE(g2p_->allcapsWords().contains("us"));  // an abbreviation too
    EXPECT_TRUE(g2p_->phrases().contains("used to"));
    EXPECT_GE(g2p_->maxPhraseLength(), 2u);
}

}  // namespace
}  // namespace sonwright
