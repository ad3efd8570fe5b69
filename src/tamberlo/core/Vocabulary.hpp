#pragma once
// The user's word list "ordlista.txt" in the support folder: one rule per line, "heard => written".
//
// apply() reads the file anew on every call, so an edit counts from the next text on. Each rule
// replaces its left side wherever it stands as a whole word (no letter or digit on either side),
// without regard to case, by its right side taken literally. Nothing is cached; every failure is
// silent (no file, an unreadable file or a malformed line means fewer rules). Stateless; any
// thread, though the program calls it from its main thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace tamberlo {

class Vocabulary {
public:
    static constexpr const char* fileName = "ordlista.txt";
    // Written when the file is missing: three comment lines, an empty line and four rules.
    static const std::string& defaultContent();

    // The support folder + "ordlista.txt".
    static std::filesystem::path file();

    // Writes the default content (atomically, creating the support folder) when no file exists;
    // an existing file, even an empty one, is left alone. Failures are ignored.
    static void ensureFile();
    static void ensureFile(const std::filesystem::path& file);

    // `text` with every rule of the file applied in file order; unchanged when the file is
    // missing, unreadable or not UTF-8. Never creates the file.
    static std::string apply(std::string_view text);
    static std::string apply(std::string_view text, const std::filesystem::path& file);

    // The rules of `content` (the file's text) applied to `text`.
    static std::string applyRules(std::string_view text, std::string_view content);
};

}  // namespace tamberlo
