// Text rules for reading keyword values: the same white space as Python's
// str.strip()/str.split(), double-quote removal, bool words and list splitting.
// All functions take and return UTF-8 (lone surrogates may appear as their
// three-byte forms and are kept as ordinary characters).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesvar::core::input {

// True for the code points Python's str.isspace() accepts.
bool is_space(char32_t c);

// Removes white space from both ends.
std::string_view strip_space(std::string_view text);

// Removes every leading and every trailing '"' (any number of them).
std::string_view strip_quotes(std::string_view text);

// strip_space, then strip_quotes: the reading of a single text value.
std::string_view clean_text(std::string_view text);

enum class BoolWord { True, False, Neither };

// Case-insensitive after stripping white space: 1/true/yes/on/t are True,
// 0/false/no/off/f are False, anything else is Neither.
BoolWord read_bool_word(std::string_view text);

// Split at every ','; pieces that are blank are dropped, the others cleaned
// with clean_text (so a piece of two quotes becomes an empty item).
std::vector<std::string> split_str_list(std::string_view text);

// Every ',' taken as a blank, then split at runs of white space: items
// separated by commas, by white space or by both, and never an empty one.
std::vector<std::string> split_int_list(std::string_view text);

}  // namespace tesvar::core::input
