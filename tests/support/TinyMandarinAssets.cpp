/*
 * Builds small pinyin dictionaries and segmentation tables in memory and writes them to disk as
 * binary assets. Two fixed entry lists go through the record writers one entry at a time, and the
 * concatenated records form the dictionary images. The segmentation tables are built from
 * hand-picked log scores and encoded by their own class. Writing the assets runs all of these
 * builders and puts each image in its own file.
 */
#include "TinyMandarinAssets.hpp"

#include <fstream>
#include <limits>
#include <utility>

namespace testsupport {

namespace {

// Writes a count byte, then a length byte and the bytes of each reading. {"nǐ"} gives 01 03 and
// three bytes, since ǐ takes two in UTF-8. The count keeps only its low 8 bits while the loop
// writes the whole list, so the two agree up to 255 readings.
void appendReadings(std::string& out, const std::vector<std::string>& readings) {
    out.push_back(static_cast<char>(readings.size() & 0xFF));
    for (const std::string& reading : readings) {
        // The length byte and the appended bytes share this capped value, so a reader stays
        // aligned on the next reading. The cut counts bytes and can fall inside a multi-byte
        // character.
        const std::size_t length = std::min<std::size_t>(reading.size(), 255);
        out.push_back(static_cast<char>(length));
        out.append(reading, 0, length);
    }
}

const std::vector<std::pair<char32_t, std::vector<std::string>>>& singles() {
    // Built once, on the first call. The order here is the order of the records in the image.
    static const std::vector<std::pair<char32_t, std::vector<std::string>>> entries = {
        {U'你', {"nǐ"}},           {U'好', {"hǎo", "hào"}},  {U'中', {"zhōng", "zhòng"}}, {U'行', {"xíng", "háng"}},
        {U'一', {"yī"}},           {U'不', {"bù"}},          {U'了', {"le", "liǎo"}},     {U'我', {"wǒ"}},
        {U'是', {"shì"}},          {U'的', {"de", "dí", "dì"}}, {U'人', {"rén"}},         {U'国', {"guó"}},
        {U'今', {"jīn"}},          {U'天', {"tiān"}},        {U'气', {"qì"}},             {U'很', {"hěn"}},
        {U'们', {"men"}},          {U'他', {"tā"}},          {U'说', {"shuō"}},           {U'话', {"huà"}},
        {U'银', {"yín"}},          {U'长', {"cháng", "zhǎng"}}, {U'大', {"dà"}},          {U'小', {"xiǎo"}},
        {U'学', {"xué"}},          {U'生', {"shēng"}},       {U'个', {"gè"}},             {U'儿', {"ér"}},
        {U'花', {"huā"}},          {U'女', {"nǚ"}},          {U'绿', {"lǜ"}},             {U'对', {"duì"}},
        {U'朋', {"péng"}},         {U'友', {"yǒu"}},         {U'习', {"xí"}},             {U'老', {"lǎo"}},
        {U'师', {"shī"}},          {U'解', {"jiě"}},         {U'嗯', {"ń", "ňg"}},
        // Number words, as the text normalization engine writes them.
        {U'零', {"líng"}},         {U'二', {"èr"}},          {U'两', {"liǎng"}},          {U'三', {"sān"}},
        {U'四', {"sì"}},           {U'五', {"wǔ"}},          {U'十', {"shí"}},            {U'百', {"bǎi"}},
        {U'千', {"qiān"}},         {U'万', {"wàn"}},         {U'点', {"diǎn"}},           {U'分', {"fēn", "fèn"}},
        {U'元', {"yuán"}},         {U'角', {"jiǎo", "jué"}}, {U'年', {"nián"}},           {U'月', {"yuè"}},
        {U'日', {"rì"}},           {U'之', {"zhī"}},
    };
    return entries;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& phrases() {
    // Each phrase has one reading per character. Several differ from the character's default: 行
    // alone starts with xíng but 银行 needs háng, and 长 turns from cháng to zhǎng in 长大.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> entries = {
        {"你好", {"nǐ", "hǎo"}},       {"中国", {"zhōng", "guó"}},          {"中国人", {"zhōng", "guó", "rén"}},
        {"银行", {"yín", "háng"}},     {"行人", {"xíng", "rén"}},           {"不是", {"bù", "shì"}},
        {"一个", {"yī", "gè"}},        {"了解", {"liǎo", "jiě"}},           {"长大", {"zhǎng", "dà"}},
        {"学生", {"xué", "sheng"}},    {"老师", {"lǎo", "shī"}},            {"我们", {"wǒ", "men"}},
        {"花儿", {"huā", "ér"}},       {"对不对", {"duì", "bù", "duì"}},   {"好的", {"hǎo", "de"}},
    };
    return entries;
}

void writeBytes(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void writeBytes(const std::filesystem::path& file, const std::vector<std::byte>& bytes) {
    writeBytes(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string littleEndianBytes(std::uint32_t value, std::size_t width) {
    std::string bytes;
    // Lowest byte first: 0x4F60 with width 4 becomes 60 4F 00 00. The width must not exceed 4,
    // because a shift by 32 or more is undefined for a 32-bit value.
    for (std::size_t i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return bytes;
}

std::string MandarinDictRecords::single(std::uint32_t codePoint, const std::vector<std::string>& readings) {
    std::string record;
    record += littleEndianBytes(codePoint, 4);
    appendReadings(record, readings);
    return record;
}

std::string MandarinDictRecords::phrase(std::string_view key, const std::vector<std::string>& readings) {
    std::string record;
    // The length counts UTF-8 bytes, not characters: "你好" is stored as 06 00.
    record += littleEndianBytes(static_cast<std::uint32_t>(key.size()), 2);
    record.append(key);
    appendReadings(record, readings);
    return record;
}

std::string TinyMandarinAssets::singlesImage() {
    std::string image;
    for (const auto& [codePoint, readings] : singles()) image += MandarinDictRecords::single(codePoint, readings);
    return image;
}

std::string TinyMandarinAssets::phrasesImage() {
    std::string image;
    for (const auto& [key, readings] : phrases()) image += MandarinDictRecords::phrase(key, readings);
    return image;
}

sonwright::MandarinJiebaHmmTables TinyMandarinAssets::hmmTables() {
    using Row = sonwright::MandarinJiebaHmmTables::Row;
    // Scores are logarithms that add up along a path, so one infinite term rules out the whole
    // path.
    constexpr double never = -std::numeric_limits<double>::infinity();
    // begin, middle, end, single: a word starts in begin or single.
    const Row start = {-0.26, never, never, -1.46};
    // The row is the state being left and the column the state being entered, both in the order
    // begin, middle, end, single.
    const std::array<Row, 4> trans = {{
        {never, -0.92, -0.51, never},  // from begin: to middle or end
        {never, -1.26, -0.33, never},  // from middle
        {-0.59, never, never, -0.81},  // from end: to begin or single
        {-0.72, never, never, -0.66},  // from single
    }};
    sonwright::MandarinJiebaHmmTables::Emissions emit;
    // For 今天 as one word the scores add up to -0.26 - 2.0 - 0.51 - 3.0 = -5.77. As two single
    // characters they give -1.46 - 9.0 - 0.66 - 9.0 = -20.12, so the word wins by a wide margin.
    const Row firstOfWord = {-2.0, -12.0, -12.0, -9.0};
    const Row lastOfWord = {-12.0, -12.0, -2.0, -9.0};
    const Row alone = {-9.0, -12.0, -9.0, -2.0};
    for (const char* first : {"今", "朋", "学"}) emit[first] = firstOfWord;
    for (const char* last : {"气", "友", "习"}) emit[last] = lastOfWord;
    // 天 ends 今天 and begins 天气.
    emit["天"] = {-3.0, -12.0, -3.0, -9.0};
    for (const char* single : {"我", "他", "很", "的", "了"}) emit[single] = alone;
    return sonwright::MandarinJiebaHmmTables(start, trans, std::move(emit));
}

void TinyMandarinAssets::write(const std::filesystem::path& directory) {
    writeBytes(directory / "pinyin_single.bin", singlesImage());
    writeBytes(directory / "pinyin_phrases.bin", phrasesImage());
    // Encoded once, so the three files below come from the same tables.
    const auto images = hmmTables().encoded();
    writeBytes(directory / "jieba_hmm_start.bin", images.start);
    writeBytes(directory / "jieba_hmm_trans.bin", images.trans);
    writeBytes(directory / "jieba_hmm_emit.bin", images.emit);
}

}  // namespace testsupport
