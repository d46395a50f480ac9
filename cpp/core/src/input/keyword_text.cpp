/*
 * Trims keyword text, reads yes/no words and splits lists, taking the input as UTF-8 so that
 * Unicode spaces count as well as ASCII ones. strip_space and split_int_list step by the length
 * that decode reports, so they do not stop inside a well-formed character. The trimming functions
 * return views into the caller's text, which must outlive them; the two list functions return
 * strings of their own.
 */
#include "tesvar/core/input/keyword_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tesvar::core::input {

namespace {

// Decodes the code point at `pos`; returns its length in bytes. A malformed
// byte counts as one non-space character, so nothing is ever dropped.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t len = 1;
    char32_t value = b0;
    if (b0 >= 0xF0 && b0 < 0xF8) {
        len = 4;
        value = b0 & 0x07;
    } else if (b0 >= 0xE0) {
        len = 3;
        value = b0 & 0x0F;
    } else if (b0 >= 0xC0) {
        len = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0x80) {
        cp = 0xFFFD;
        return 1;
    }
    if (len > 1) {
        // Bytes from 0xF8 up also took the three-byte branch above, so they are turned away here.
        // The length test has to precede the loop, which would otherwise read past the end of a
        // cut-off sequence.
        if (b0 >= 0xF8 || pos + len > s.size()) {
            cp = 0xFFFD;
            return 1;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[pos + k]);
            if ((b & 0xC0) != 0x80) {
                cp = 0xFFFD;
                return 1;
            }
            // Each continuation byte adds six bits: C2 A0 gives 2, then 2 * 64 + 32 = 0xA0, the
            // no-break space.
            value = (value << 6) | (b & 0x3F);
        }
    }
    cp = value;
    return len;
}

bool is_space_at(std::string_view s, std::size_t pos, std::size_t& len) {
    char32_t cp = 0;
    len = decode(s, pos, cp);
    return is_space(cp);
}

}  // namespace

bool is_space(char32_t c) {
    // Same set as Python's str.isspace(), which includes 0x1C to 0x1F, unlike C's isspace.
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    if (c == 0x85 || c == 0xA0 || c == 0x1680) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view strip_space(std::string_view text) {
    // These start values leave begin >= end when no non-space character is found. For " ab " the
    // scan ends with begin 1 and end 3.
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 0;
        if (!is_space_at(text, pos, len)) {
            begin = std::min(begin, pos);
            end = pos + len;
        }
        pos += len;
    }
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

std::string_view strip_quotes(std::string_view text) {
    const std::size_t begin = text.find_first_not_of('"');
    if (begin == std::string_view::npos) return text.substr(0, 0);
    const std::size_t last = text.find_last_not_of('"');
    return text.substr(begin, last - begin + 1);
}

// Spaces go first, so quotes hidden behind them are reached, while spaces inside the quotes stay.
std::string_view clean_text(std::string_view text) { return strip_quotes(strip_space(text)); }

BoolWord read_bool_word(std::string_view text) {
    // Only ASCII letters are folded: no other character lower-cases to a
    // letter of these words, so this matches Python's str.lower() here.
    std::string word(strip_space(text));
    for (char& ch : word) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    static constexpr std::array<std::string_view, 5> kTrue{"1", "true", "yes", "on", "t"};
    static constexpr std::array<std::string_view, 5> kFalse{"0", "false", "no", "off", "f"};
    if (std::find(kTrue.begin(), kTrue.end(), word) != kTrue.end()) return BoolWord::True;
    if (std::find(kFalse.begin(), kFalse.end(), word) != kFalse.end()) return BoolWord::False;
    return BoolWord::Neither;
}

std::vector<std::string> split_str_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Blankness is judged before quotes are removed: "a,,b" gives two entries, but a piece
        // holding just "" still gives an empty string.
        if (!strip_space(piece).empty()) out.emplace_back(clean_text(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::vector<std::string> split_int_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t token_start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 1;
        // A comma short-circuits the test and keeps len at 1; otherwise is_space_at sets len for
        // the step below. Runs of separators yield no empty tokens: "1, 2,,3" gives 1, 2 and 3.
        if (text[pos] == ',' || is_space_at(text, pos, len)) {
            if (token_start != std::string_view::npos) {
                out.emplace_back(text.substr(token_start, pos - token_start));
                token_start = std::string_view::npos;
            }
        } else if (token_start == std::string_view::npos) {
            token_start = pos;
        }
        pos += len;
    }
    if (token_start != std::string_view::npos) out.emplace_back(text.substr(token_start));
    return out;
}

}  // namespace tesvar::core::input
