#pragma once
// Spoken street addresses: a house number said in digit groups, as house numbers are said,
// before a street: «one twenty three main street» becomes «123 main street», «nine eighty five
// fifth avenue» «985 fifth avenue», «six ten north state street» «610 north state street»,
// «one fifty east forty second street» «150 east 42nd street», «seven seventy seven broadway»
// «777 broadway»; and before a compass word and one street name, where the name ends the
// clause («twelve fifty west main»). The words after the number stay as typed. Pure functions
// over tables built once, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::address {

// The written address, or nothing. `endsAClause` tells that nothing but a mark or the end of
// the text follows the span: only then is a compass word and a name without a street word an
// address («at twelve fifty west main», not «at four thirty west coast time»).
std::optional<std::string> parse(std::string_view text, bool endsAClause);

}  // namespace textnorm::itn::address
