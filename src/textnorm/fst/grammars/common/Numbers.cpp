#include "textnorm/fst/grammars/common/Numbers.hpp"

#include "textnorm/fst/grammars/common/Characters.hpp"

namespace textnorm::grammars::numbers {

namespace kit = grammarkit;

Fst withoutGroupSeparators(std::string_view separator, int maxGroups) {
    const Fst digit = chars::digit();
    const Fst leading = chars::nonZeroDigit() + kit::repeat(digit, 0, 2);
    const Fst group = kit::remove(separator) + digit + digit + digit;
    return kit::optimize(leading + kit::repeat(group, 1, maxGroups - 1));
}

Fst scaledNumber(const Fst& leadingGroup, const Fst& group, const std::vector<std::string>& scales) {
    const Fst digit = chars::digit();
    const Fst nonZeroGroup = kit::compose(kit::difference(digit + digit + digit, kit::accep("000")), group);
    std::vector<Fst> lengths;
    for (std::size_t k = 0; k <= scales.size(); ++k) {
        // The leading group, then k groups; the group i places from the right gets scale i - 1.
        Fst number = leadingGroup;
        if (k > 0) number = number + kit::insert(" " + scales[k - 1]);
        for (std::size_t i = k; i-- > 0;) {
            Fst spoken = kit::insert(" ") + nonZeroGroup;
            if (i > 0) spoken = spoken + kit::insert(" " + scales[i - 1]);
            number = number + (spoken | kit::remove("000"));
        }
        lengths.push_back(kit::optimize(number));
    }
    return kit::optimize(kit::unionOf(lengths));
}

Fst digitByDigit(const std::vector<std::string>& digitWords, std::string_view separator) {
    std::vector<kit::MapEntry> entries;
    for (std::size_t d = 0; d < digitWords.size() && d < 10; ++d) {
        entries.push_back({std::string(1, static_cast<char>('0' + d)), digitWords[d]});
    }
    const Fst one = kit::stringMap(entries);
    return kit::optimize(one + kit::closure(kit::insert(separator) + one));
}

}  // namespace textnorm::grammars::numbers
