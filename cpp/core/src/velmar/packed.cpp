// Packed keys, limit checks and the insertion-ordered accumulator.
#include "arith_impl.hpp"
#include "tesvar/core/velmar/velmar.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tesvar::core::velmar {

namespace {
constexpr std::uint64_t kFnvBasis = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

using detail::below_cut;
using detail::magnitude;
using detail::spread;

}  // namespace

void check_length(long long n) {
    if (n > kMaxOps) {
        throw std::invalid_argument("ladder string of " + std::to_string(n) +
                                    " operators exceeds the kernel limit of " +
                                    std::to_string(kMaxOps));
    }
}

void check_product_length(long long n_a, long long n_b) {
    if (n_a + n_b > kMaxOps) {
        throw std::invalid_argument("product string of " + std::to_string(n_a + n_b) +
                                    " operators (" + std::to_string(n_a) + " + " +
                                    std::to_string(n_b) + ") exceeds the kernel limit of " +
                                    std::to_string(kMaxOps));
    }
}

void check_index(long long index) {
    if (index < kMinIndex || index > kMaxIndex) {
        throw std::invalid_argument("spin-orbital index " + std::to_string(index) +
                                    " is outside the kernel range " + std::to_string(kMinIndex) + ".." +
                                    std::to_string(kMaxIndex));
    }
}

void check_action(long long action) {
    if (action != 0 && action != 1) {
        throw std::invalid_argument("action " + std::to_string(action) +
                                    " is neither 0 (annihilation) nor 1 (creation)");
    }
}

LadderOp make_op(long long index, long long action) {
    check_index(index);
    check_action(action);
    return {static_cast<std::int8_t>(index), static_cast<std::int8_t>(action)};
}

// Byte 0 holds the length n, followed by an index byte and an action byte for each operator, so n
// = 2 fills bytes 0 to 4. A negative index is stored modulo 256 (-1 becomes 255). There is no
// length check here, so n must already be within kMaxOps.
PackedKey pack_key(const LadderOp* ops, int n) {
    PackedKey key;  // zero-filled
    key.bytes[0] = static_cast<std::uint8_t>(n);
    for (int k = 0; k < n; ++k) {
        key.bytes[1 + 2 * k] = static_cast<std::uint8_t>(ops[k].index);
        key.bytes[2 + 2 * k] = static_cast<std::uint8_t>(ops[k].action);
    }
    return key;
}

LadderString unpack_key(const PackedKey& key) {
    LadderString s;
    s.n = key.size();
    for (int k = 0; k < s.n; ++k) s.ops[k] = key.op(k);
    return s;
}

// Eight bytes at a time over the 1 + 2n significant bytes (the last word
// masked, so bytes past the length never count), each word folded in with a
// multiply; spread() mixes the result before a bucket is taken.
std::uint64_t PackedKeyHash::operator()(const PackedKey& key) const noexcept {
    const std::uint8_t* p = key.bytes.data();
    // With n = 3 there are 7 bytes, so only the tail step below runs. With n = 4 there are 9,
    // giving one full word and a one-byte tail.
    const int len = 1 + 2 * key.bytes[0];
    std::uint64_t h = kFnvBasis;
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * kFnvPrime;
        h ^= h >> 32;
    }
    if (i < len) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, static_cast<std::size_t>(len - i));
        h = (h ^ w) * kFnvPrime;
        h ^= h >> 32;
    }
    return h;
}

bool PackedKeyEq::operator()(const PackedKey& a, const PackedKey& b) const noexcept {
    return a.bytes[0] == b.bytes[0] &&
           std::memcmp(a.bytes.data() + 1, b.bytes.data() + 1, 2 * a.bytes[0]) == 0;
}

// ---------------------------------------------------------------------------

OrderedAcc::OrderedAcc(std::size_t hint) {
    // The capacity must be a power of two because home() and the probe loops wrap with mask_. A
    // hint of 256 gives 512 slots, so that many keys fit without a rehash.
    std::size_t cap = 16;
    while (cap < 2 * hint) cap <<= 1;
    table_.assign(cap, Slot{});
    mask_ = cap - 1;
    entries_.reserve(hint);
}

std::size_t OrderedAcc::home(std::uint64_t h) const { return spread(h) & mask_; }

// Slots are moved by their stored hash, so no key is hashed or compared again. Entries stay where
// they are, so their positions and insertion order survive. Slot numbers found before a call are
// stale after it.
void OrderedAcc::grow() {
    std::vector<Slot> old;
    old.swap(table_);
    table_.assign(old.size() * 2, Slot{});
    mask_ = table_.size() - 1;
    for (const Slot& s : old) {
        if (s.pos1 == 0) continue;
        std::size_t i = home(s.hash);
        while (table_[i].pos1 != 0) i = (i + 1) & mask_;
        table_[i] = s;
    }
}

// Backward-shift deletion keeps every probe chain unbroken without markers.
void OrderedAcc::erase_slot(std::size_t i) {
    std::size_t j = i;
    for (;;) {
        j = (j + 1) & mask_;
        if (table_[j].pos1 == 0) break;
        const std::size_t k = home(table_[j].hash);
        // Slot j may fill the hole at i only if its home k is not cyclically within (i, j];
        // otherwise the move would put it before its home, where a probe never looks. With i = 3
        // and j = 5, home 4 stays and home 2 or 3 moves. The second form handles wrap-around: with
        // 16 slots, i = 14 and j = 1, homes 15, 0 and 1 stay.
        const bool movable = (j > i) ? (k <= i || k > j) : (k <= i && k > j);
        if (movable) {
            table_[i] = table_[j];
            i = j;
        }
    }
    table_[i] = Slot{};
    --used_;
}

// Returns the slot that holds the key or, if it is absent, the empty slot where it belongs, so
// callers test pos1 to tell which. The loop ends because append() keeps at least half of the slots
// empty.
std::size_t OrderedAcc::find(const PackedKey& key, std::uint64_t h) const {
    const PackedKeyEq eq;
    std::size_t i = home(h);
    while (table_[i].pos1 != 0) {
        if (table_[i].hash == h && eq(entries_[table_[i].pos1 - 1].key, key)) return i;
        i = (i + 1) & mask_;
    }
    return i;
}

// A sum under the cut zeroes the entry and frees its slot, but the entry keeps its place in
// entries_ so that other positions stay valid. If the key comes back later, it is appended as a
// new entry at the end. The slot passed in must be occupied.
void OrderedAcc::update(std::size_t slot, Complex c) {
    AccEntry& e = entries_[table_[slot].pos1 - 1];
    const Complex sum(e.coef.real() + c.real(), e.coef.imag() + c.imag());
    // A NaN magnitude is never small after a sum.
    if (below_cut(sum)) {
        e.coef = Complex(0.0, 0.0);
        erase_slot(slot);
    } else {
        e.coef = sum;
    }
}

void OrderedAcc::append(std::size_t slot, std::uint64_t h, const PackedKey& key, Complex c) {
    // Positions are stored plus one, so that 0 can mark an empty slot. The size is read before the
    // push, which makes the first entry's pos1 equal to 1.
    table_[slot] = Slot{h, entries_.size() + 1};
    entries_.push_back(AccEntry{key, c});
    ++used_;
    if (2 * used_ > table_.size()) grow();
}

void OrderedAcc::add(const PackedKey& key, Complex c) {
    if (key.size() > max_len_) return;
    const std::uint64_t h = PackedKeyHash{}(key);
    const std::size_t i = find(key, h);
    if (table_[i].pos1 != 0) {
        update(i, c);
        return;
    }
    // A new key: kept at 1e-8 or more; NaN is kept too, so that it is never lost
    // in silence (a plain `>= 1e-8` test would drop it).
    if (below_cut(c)) return;
    append(i, h, key, c);
}

void OrderedAcc::add_twice(const PackedKey& key, Complex x, Complex y) {
    if (key.size() > max_len_) return;
    const std::uint64_t h = PackedKeyHash{}(key);
    const std::size_t i = find(key, h);
    if (table_[i].pos1 != 0) {
        // The position is saved first because update() may erase slot i, and the backward shift
        // can then bring another key's entry into it. Comparing pos1 with the saved position stops
        // y from being added to that other key.
        const std::size_t pos = table_[i].pos1 - 1;
        update(i, x);
        if (!is_tombstone(entries_[pos]) && table_[i].pos1 == pos + 1) {
            update(i, y);
        } else {
            add(key, y);  // cancelled: y arrives as a new key
        }
        return;
    }
    // A small x is dropped as add() would drop it, not summed with y, so y must pass the cut by
    // itself. Two values of 6e-9 therefore leave nothing, although their sum exceeds 1e-8.
    if (below_cut(x)) {
        if (!below_cut(y)) append(i, h, key, y);
        return;
    }
    // x would be appended and then summed with y in place.
    const Complex sum(x.real() + y.real(), x.imag() + y.imag());
    // When x and y cancel, nothing is appended, whereas two add() calls would leave a zeroed entry
    // behind. The live terms are the same either way.
    if (!below_cut(sum)) append(i, h, key, sum);
}

}  // namespace tesvar::core::velmar
