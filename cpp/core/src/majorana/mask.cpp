/*
 * Stores a set of mode numbers as bits in 64-bit words, inline while they fit and in a vector
 * beyond that, and computes the sign of multiplying two such sets. Operations that can clear the
 * top word end in trim, because equality and hashing compare word counts and need one form per
 * set.
 */
#include <algorithm>
#include <stdexcept>

#include "tesvar/core/majorana/majorana.hpp"

namespace tesvar::core::majorana {

Mask::Mask(std::uint64_t low) {
    if (low != 0) {
        small_[0] = low;
        n_ = 1;
    }
}

Mask Mask::from_words(const std::uint64_t* words, std::size_t n) {
    Mask m;
    m.resize(n);
    std::copy(words, words + n, m.mutable_data());
    m.trim();
    return m;
}

void Mask::resize(std::size_t n) {
    if (n == n_) return;
    if (n <= kInline) {
        if (n_ > kInline) {
            std::copy(big_.begin(), big_.begin() + static_cast<std::ptrdiff_t>(n), small_);
            big_.clear();
        }
        // Unused inline words are kept at zero, so a later inline growth exposes clean words
        // without filling them.
        for (std::size_t i = n; i < kInline; ++i) small_[i] = 0;
    } else if (n_ <= kInline) {
        big_.assign(small_, small_ + n_);
        big_.resize(n, 0);
        small_[0] = small_[1] = 0;
    } else {
        big_.resize(n, 0);
    }
    n_ = n;
}

void Mask::trim() {
    std::size_t n = n_;
    const std::uint64_t* w = data();
    while (n > 0 && w[n - 1] == 0) --n;
    resize(n);
}

bool Mask::test(std::uint64_t mode) const {
    return (word(mode / 64) >> (mode % 64)) & 1u;
}

void Mask::flip(std::uint64_t mode) {
    if (mode >= kModeLimit) throw std::overflow_error("Majorana mode number too large");
    const std::size_t i = mode / 64;
    if (i >= n_) resize(i + 1);
    mutable_data()[i] ^= std::uint64_t{1} << (mode % 64);
    // Only a flip in the top word can leave a leading zero word. Flipping 64 in {3, 64} empties
    // word 1 and shrinks the mask to one word.
    if (i + 1 == n_) trim();
}

std::size_t Mask::popcount() const {
    std::size_t n = 0;
    const std::uint64_t* w = data();
    for (std::size_t i = 0; i < n_; ++i) n += static_cast<std::size_t>(__builtin_popcountll(w[i]));
    return n;
}

std::vector<std::uint64_t> Mask::modes() const {
    std::vector<std::uint64_t> out;
    out.reserve(popcount());
    for_each_mode([&](std::uint64_t k) { out.push_back(k); });
    return out;
}

Mask& Mask::operator^=(const Mask& o) {
    if (o.n_ > n_) resize(o.n_);
    std::uint64_t* w = mutable_data();
    const std::uint64_t* v = o.data();
    for (std::size_t i = 0; i < o.n_; ++i) w[i] ^= v[i];
    trim();
    return *this;
}

bool Mask::operator==(const Mask& o) const {
    return n_ == o.n_ && std::equal(data(), data() + n_, o.data());
}

std::size_t MaskHash::operator()(const Mask& m) const noexcept {
    std::size_t h = 0x9e3779b97f4a7c15ull;
    const std::uint64_t* w = m.data();
    for (std::size_t i = 0; i < m.word_count(); ++i) {
        // Mixing in the position makes equal words at different places hash differently.
        std::uint64_t x = w[i] + 0x9e3779b97f4a7c15ull * (i + 1);
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        h ^= x ^ (x >> 31);
        h *= 0x100000001b3ull;
    }
    return h;
}

namespace {
// Bit j of the result: parity of the bits of x at positions >= j.
std::uint64_t suffix_parity(std::uint64_t x) {
    // Each step doubles the span folded into a bit: 0110 becomes 0101, then 0100.
    x ^= x >> 1;
    x ^= x >> 2;
    x ^= x >> 4;
    x ^= x >> 8;
    x ^= x >> 16;
    x ^= x >> 32;
    return x;
}
}  // namespace

// The shift leaves out mode k itself, so equal modes add no sign. With a = {1} and b = {0}, one
// mode is passed and the result is -1.
int mono_sign(std::uint64_t a, std::uint64_t b) {
    // Each mode k of b passes the modes of a above k.
    const std::uint64_t above = suffix_parity(a) >> 1;
    return (__builtin_popcountll(above & b) & 1) ? -1 : 1;
}

int mono_sign(const Mask& a, const Mask& b) {
    unsigned parity = 0;
    std::uint64_t carry = 0;  // parity of a's modes in the words above, as all-ones or zero
    // Words run from the top down so that carry already holds the parity of everything above. For
    // a = {64} and b = {0}, word 1 sets carry and word 0 then counts one crossing, giving -1.
    for (std::size_t i = a.word_count(); i-- > 0;) {
        const std::uint64_t s = suffix_parity(a.word(i));
        parity ^= static_cast<unsigned>(__builtin_popcountll(((s >> 1) ^ carry) & b.word(i))) & 1u;
        if (s & 1u) carry = ~carry;
    }
    return parity ? -1 : 1;
}

}  // namespace tesvar::core::majorana
