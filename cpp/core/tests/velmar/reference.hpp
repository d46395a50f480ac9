// Plain transcription of the kernel (rescan from the left, node-based key
// map): the oracle the tuned kernel is compared with, built only into the tests.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tesvar/core/velmar/velmar.hpp"

namespace tesvar::core::velmar::reference {

class Acc {
public:
    void add(const PackedKey& key, Complex c);
    PackedOp live_terms() const;

    std::vector<AccEntry> entries;
    std::unordered_map<PackedKey, std::size_t, PackedKeyHash, PackedKeyEq> index;
};

PackedOp normal_order(const LadderString& s);
PackedOp multiply(const PackedOp& a, const PackedOp& b);
PackedOp commutator(const PackedOp& a, const PackedOp& b);

// truncate_body(commutator(a, b), max_body), with the longer terms never
// accumulated (the tuned product path under a length limit).
PackedOp truncated_commutator(const PackedOp& a, const PackedOp& b, std::optional<long long> max_body);

// The map's entries as an operator, in order, with their current values.
PackedOp as_operator(const SeriesMap& m);

// The starting map of a series over op: every term an untouched original.
SeriesMap start_of(const PackedOp& op);

// The series of similarity_series and rotate_series as plain loops over whole
// commutators (the tuned product path, no ids, no replay).
SeriesMap similarity_series(const SeriesMap& h, const PackedOp& h_terms, const PackedOp& g,
                            const std::vector<double>& factors,
                            std::optional<long long> max_body);
SeriesMap rotate_series(const SeriesMap& h, const PackedOp& g, double eps, long long substeps,
                        std::optional<long long> max_body);

}  // namespace tesvar::core::velmar::reference
