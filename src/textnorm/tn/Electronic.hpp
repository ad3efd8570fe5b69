#pragma once
// Written e-mail and web addresses read aloud: «john.smith@example.com» «john dot smith at
// example dot com», «https://example.com/docs» «HTTPS colon slash slash example dot com slash
// docs», «www.example.com» «WWW dot example dot com», bare domains with an optional path
// («example.co.uk» «example dot co dot UK»), IPv4 addresses («192.168.0.1» «one nine two dot
// one six eight dot zero dot one») and words joined by slashes («yes/no» «yes slash no»).
//
// Words are lower case except protocols, country endings, file extensions at the end of a
// path and, in a full reading (e-mail addresses and addresses with a scheme or "www."),
// brand names and unknown endings. A full reading also splits run-together labels into
// known words («nvidiadeveloper» «NVIDIA developer»). Pure functions over word sets built
// once; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "textnorm/WordTable.hpp"

namespace textnorm::tn::electronic {

// The word sets, each keyed by lower-case words.
const WordTable<bool>& PROTOCOL_UPPER();  // always in capitals: "http", "https", "www", "ftp"
const WordTable<bool>& GTLD();            // generic endings, lower case at the end of a domain
const WordTable<bool>& CCTLD();           // country endings, in capitals
const WordTable<bool>& BRAND();           // brand names, in capitals in a full reading
const WordTable<bool>& EXT_UPPER();       // file extensions, in capitals at the end of a path
const WordTable<bool>& WORDS();           // known words a run-together label splits into

// Text holding "@": its local part, " at " and its domain, or nothing when a side is empty or
// a second "@" follows.
std::optional<std::string> parse_email(std::string_view text);

// Whether `text` is a host name of two or more labels, the last two to four ASCII letters and
// another holding a letter, with an optional path after the first "/".
bool is_bare_domain(std::string_view text);

// A host name, its labels joined by "dot", and the path after its first "/" if any.
std::string render_domain_path(std::string_view text, bool full);

// Address text read without host-name rules: ".", "/" and ":" by name, the runs between them
// as labels, and a known extension after a last "dot" in capitals.
std::string render_remainder(std::string_view text, bool full);

// One label or path segment: letter runs as words, digits one by one, "&", "+", "-", "_"
// and "~" by name, other characters dropped. `top` marks the last label of a host name.
std::string render_label(std::string_view text, bool full, bool top);

// One run of ASCII letters, lower case or in capitals as its set and position ask.
std::string case_word(std::string_view word, bool full, bool top);

// The electronic class parser: the spoken form of the trimmed span, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::electronic
