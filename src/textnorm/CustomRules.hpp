#pragma once
// The process-wide custom rules of the spoken-to-written direction: a spoken phrase
// («gonna») and the exact text that replaces it («going to»).
//
// One store serves every caller in the process. Keys are the spoken forms lowercased (full
// Unicode mapping, not trimmed); a rule added with an existing key replaces that rule's
// written form. Thread safety: a reader-writer lock guards the store; changes take it for
// writing, `rule_count` and each lookup by `parse` for reading (anew for every lookup), so
// lookups run side by side and a sentence normalized during a change may see the change for
// some spans only. A lookup whose key a filter of the stored keys shows to be absent answers
// without the lock, with the answer the lock would have given.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::custom_rules {

// Adds the rule, or replaces the written form of the rule with the same key.
void add_rule(std::string_view spoken, std::string_view written);

// Removes the rule with the key of `spoken`; true when one was removed.
bool remove_rule(std::string_view spoken);

void clear_rules();

std::size_t rule_count();

// The custom-rule class parser: the written form of the rule whose key equals `text`
// lowercased and trimmed, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::custom_rules
