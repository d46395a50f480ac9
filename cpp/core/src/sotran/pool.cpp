/*
 * Enumerates excitations, each a list of indices to empty and a list of indices to fill.
 * PoolEnumerator walks the ranks in order and, within a rank, steps two index combinations like an
 * odometer, with the virtual one running fastest. next() passes over pairs that share an index or
 * fail sz_conserving, and enumerate_pool drains it into a vector.
 */
#include "tesvar/core/sotran/sotran.hpp"

#include <algorithm>

namespace tesvar::core::sotran {

bool sz_conserving(const std::vector<std::int64_t>& occ, const std::vector<std::int64_t>& vir) {
    // Python's p % 2 is 0 for negative even numbers too, so test the low bit.
    auto up = [](const std::vector<std::int64_t>& v) {
        return std::count_if(v.begin(), v.end(), [](std::int64_t p) { return (p & 1) == 0; });
    };
    // Comparing the even counts is enough for lists of equal length, as next() builds them: the
    // odd counts then agree too.
    return up(occ) == up(vir);
}

PoolEnumerator::PoolEnumerator(std::int64_t n_so, std::int64_t n_elec, PoolKind kind) {
    std::vector<std::int64_t> occupied, virtuals, all;
    // The bounds tolerate odd input: n_elec above n_so leaves no virtuals, and a negative n_elec
    // leaves no occupied indices.
    for (std::int64_t i = 0; i < n_elec && i < n_so; ++i) occupied.push_back(i);
    for (std::int64_t i = std::max<std::int64_t>(n_elec, 0); i < n_so; ++i) virtuals.push_back(i);
    for (std::int64_t i = 0; i < n_so; ++i) all.push_back(i);
    switch (kind) {
        case PoolKind::Generalized:
            // Source and target are the same list here, which is why next() must test for shared
            // indices.
            source_ = all;
            target_ = all;
            ranks_ = {1, 2};
            break;
        case PoolKind::Doubles:
            source_ = occupied;
            target_ = virtuals;
            ranks_ = {2};
            break;
        case PoolKind::SinglesDoubles:
            source_ = occupied;
            target_ = virtuals;
            ranks_ = {1, 2};
            break;
    }
}

// Moves c to the next combination in lexicographic order by raising the rightmost position still
// below its maximum i + n - r and packing the later ones behind it. For n = 4, r = 2 the order is
// 01, 02, 03, 12, 13, 23; after that it returns false and leaves c unchanged.
bool PoolEnumerator::advance(std::vector<std::size_t>& c, std::size_t n) {
    const std::size_t r = c.size();
    std::size_t i = r;
    while (i > 0) {
        --i;
        if (c[i] != i + n - r) {
            ++c[i];
            for (std::size_t j = i + 1; j < r; ++j) c[j] = c[j - 1] + 1;
            return true;
        }
    }
    return false;
}

// Sets the first (occ, vir) combination of the current rank; false when the
// rank has none.
bool PoolEnumerator::start_rank() {
    const std::size_t r = ranks_[rank_pos_];
    if (source_.size() < r || target_.size() < r) return false;
    occ_pos_.resize(r);
    vir_pos_.resize(r);
    for (std::size_t i = 0; i < r; ++i) occ_pos_[i] = vir_pos_[i] = i;
    return true;
}

std::optional<Excitation> PoolEnumerator::next() {
    while (!done_) {
        if (fresh_rank_) {
            if (rank_pos_ >= ranks_.size()) {
                done_ = true;
                break;
            }
            // Cleared before start_rank so that the first combination is used as it stands and the
            // following pass advances from it.
            fresh_rank_ = false;
            if (!start_rank()) {
                ++rank_pos_;
                fresh_rank_ = true;
                continue;
            }
        } else if (!advance(vir_pos_, target_.size())) {
            if (!advance(occ_pos_, source_.size())) {
                ++rank_pos_;
                fresh_rank_ = true;
                continue;
            }
            // The occupied combination has just moved, so the virtual one starts over at its
            // first.
            for (std::size_t i = 0; i < vir_pos_.size(); ++i) vir_pos_[i] = i;
        }
        Excitation e;
        for (std::size_t p : occ_pos_) e.occ.push_back(source_[p]);
        for (std::size_t p : vir_pos_) e.vir.push_back(target_[p]);
        const bool shared = std::any_of(e.occ.begin(), e.occ.end(), [&](std::int64_t p) {
            return std::find(e.vir.begin(), e.vir.end(), p) != e.vir.end();
        });
        // A rejected pair goes back to the loop head, which advances from the current positions.
        if (shared || !sz_conserving(e.occ, e.vir)) continue;
        return e;
    }
    return std::nullopt;
}

std::vector<Excitation> enumerate_pool(std::int64_t n_so, std::int64_t n_elec, PoolKind kind) {
    std::vector<Excitation> out;
    PoolEnumerator it(n_so, n_elec, kind);
    while (auto e = it.next()) out.push_back(std::move(*e));
    return out;
}

}  // namespace tesvar::core::sotran
