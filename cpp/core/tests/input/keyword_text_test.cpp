/*
 * Pins down how raw keyword text is cut into values and checks the table that declares the
 * keywords. The text tests feed literal strings to free functions in ti and compare the exact
 * result, using byte strings for multi-byte white space and for malformed UTF-8. The registry test
 * walks the declarations once, checks each entry against its declared type, and tallies entries by
 * type and by group. The tests share nothing but the constant strings below.
 */
#include "tesvar/core/input/keyword_registry.hpp"
#include "tesvar/core/input/keyword_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ti = tesvar::core::input;

namespace {

const std::string kNbsp = "\xC2\xA0";        // U+00A0
const std::string kIdeo = "\xE3\x80\x80";    // U+3000
const std::string kEmSp = "\xE2\x80\x83";    // U+2003
const std::string kZwsp = "\xE2\x80\x8B";    // U+200B, not white space for Python
// These three bytes are not valid UTF-8, yet they must come through as content and not be taken
// for white space.
const std::string kSurr = "\xED\xA0\x80";    // lone U+D800 as passed through

}  // namespace

TEST(KeywordText, StripSpaceHandlesMultiByteSpaceAndKeepsOthers) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"  sto-3g\t\n", "sto-3g"},
        {kNbsp + "a b" + kIdeo + kEmSp, "a b"},
        {"\x1c\x1f x \x0b\x0c", "x"},
        {kZwsp + "x" + kZwsp, kZwsp + "x" + kZwsp},
        {" " + kSurr + " ", kSurr},
        {"   ", ""},
        {"", ""},
        {"\xFF x \xFF", "\xFF x \xFF"},  // malformed bytes are kept, never split
        {"\xE3\x80", "\xE3\x80"},        // truncated sequence at the end
    };
    for (const auto& c : cases) EXPECT_EQ(ti::strip_space(c.in), c.out) << c.in;
}

TEST(KeywordText, CleanTextRemovesSpaceThenEveryOuterDoubleQuote) {
    // Quotes need not balance: two on the left and one on the right all go.
    EXPECT_EQ(ti::clean_text("  \"\"sto-3g\"  "), "sto-3g");
    // White space is stripped once, before the quotes. What the quotes enclosed is not stripped
    // again, so the inner blanks survive.
    EXPECT_EQ(ti::clean_text(" \" a b \" "), " a b ");
    EXPECT_EQ(ti::clean_text("'sto-3g'"), "'sto-3g'");
    EXPECT_EQ(ti::clean_text("\"\""), "");
    EXPECT_EQ(ti::clean_text("\" x"), " x");  // space inside the quote stays
}

TEST(KeywordText, BoolWords) {
    // Matching ignores case and outer white space.
    for (const char* w : {"1", "true", "YES", " On ", "t", "TrUe", "\tT\n"})
        EXPECT_EQ(ti::read_bool_word(w), ti::BoolWord::True) << w;
    for (const char* w : {"0", "false", "NO", " off ", "F", "False"})
        EXPECT_EQ(ti::read_bool_word(w), ti::BoolWord::False) << w;
    // Quotes are not removed here, numbers other than 0 and 1 are not read as truth values, and
    // the single letters y and n are refused although t and F are accepted.
    for (const char* w : {"", "  ", "y", "enable", "\"yes\"", "tru", "00", "2", "n"})
        EXPECT_EQ(ti::read_bool_word(w), ti::BoolWord::Neither) << w;
}

TEST(KeywordText, SplitStrList) {
    using V = std::vector<std::string>;
    // Each comma-separated piece is stripped and unquoted on its own; the blank inside a name
    // stays.
    EXPECT_EQ(ti::split_str_list("\"N 2p\", \"C 2p\""), (V{"N 2p", "C 2p"}));
    EXPECT_EQ(ti::split_str_list("a,,b"), (V{"a", "b"}));
    // Quotes do not protect a comma: the pieces are "a and b", and each then loses its one quote.
    EXPECT_EQ(ti::split_str_list("\"a,b\""), (V{"a", "b"}));
    // A piece is dropped for being blank before its quotes are removed, so a quoted empty string
    // remains as an empty item.
    EXPECT_EQ(ti::split_str_list("x, \"\" ,y"), (V{"x", "", "y"}));
    EXPECT_EQ(ti::split_str_list(" , " + kNbsp + ","), V{});
    EXPECT_EQ(ti::split_str_list(""), V{});
}

TEST(KeywordText, SplitIntList) {
    using V = std::vector<std::string>;
    // Any run of commas and white space acts as one separator, also at either end.
    for (const char* text : {"20,40,60", "20 40 60", "20, 40 ,60", " 20\t40\n60 ", "20 40, 60",
                             "20, 40,,60", ",20,40,60,"})
        EXPECT_EQ(ti::split_int_list(text), (V{"20", "40", "60"})) << text;
    EXPECT_EQ(ti::split_int_list("1" + kIdeo + "2"), (V{"1", "2"}));
    EXPECT_EQ(ti::split_int_list("1" + kZwsp + "2"), (V{"1" + kZwsp + "2"}));
    // Items stay text and are not checked as integers, so 4.5 passes through the splitter.
    EXPECT_EQ(ti::split_int_list("20,4.5"), (V{"20", "4.5"}));
    // Commas and white space alone hold no item.
    for (const std::string& text : {std::string("  "), std::string(" ,, "), std::string(","), kNbsp + ","})
        EXPECT_EQ(ti::split_int_list(text), V{}) << text;
}

TEST(KeywordRegistry, TableIsConsistent) {
    const auto& decls = ti::keyword_declarations();
    // Fatal on mismatch, because front() and back() below need a non-empty table.
    ASSERT_EQ(decls.size(), 37u);
    EXPECT_EQ(decls.front().name, "method");
    EXPECT_EQ(decls.back().name, "save_hamiltonian");

    // The two calls must return the same container, or the iterator pair would not form a range.
    const std::set<std::string_view> dtypes(ti::dtype_names().begin(), ti::dtype_names().end());
    std::set<std::string_view> names;
    std::map<std::string_view, int> per_dtype, per_group;
    for (const auto& k : decls) {
        EXPECT_TRUE(names.insert(k.name).second) << "duplicate " << k.name;
        EXPECT_TRUE(dtypes.count(k.dtype)) << k.name;
        ++per_dtype[k.dtype];
        ++per_group[k.group];
        // Defaults hold their declared type; restricted keywords are text
        // keywords whose default is one of the allowed values.
        const auto& d = k.default_value;
        // Both list types share alternative 4, so the index alone cannot tell them apart. A type
        // missing from this map makes at() throw.
        const std::map<std::string_view, std::size_t> alternative{
            {"str", 0}, {"int", 1}, {"float", 2}, {"bool", 3}, {"str_list", 4}, {"int_list", 4}};
        EXPECT_EQ(d.index(), alternative.at(k.dtype)) << k.name;
        if (k.restricted) {
            // Must stop the test here on failure, since std::get below throws when the default is
            // not text.
            ASSERT_EQ(k.dtype, "str") << k.name;
            const auto def = std::get<std::string_view>(d);
            EXPECT_NE(std::find(k.allowed.begin(), k.allowed.end(), def), k.allowed.end()) << k.name;
        } else {
            EXPECT_TRUE(k.allowed.empty()) << k.name;
        }
        EXPECT_FALSE(k.help.empty()) << k.name;
    }
    // The counts in this map and in the next one each add up to 37, so adding a keyword means
    // updating the size above and one count in each map.
    EXPECT_EQ(per_dtype, (std::map<std::string_view, int>{{"str", 10}, {"int", 13}, {"float", 7},
                                                           {"bool", 5}, {"str_list", 1}, {"int_list", 1}}));
    EXPECT_EQ(per_group, (std::map<std::string_view, int>{{"general", 8}, {"active_space", 7}, {"vesk", 6},
                                                          {"harvil", 5}, {"dalvene", 2}, {"pardine", 2},
                                                          {"sotran", 4}, {"analysis", 3}}));
}
