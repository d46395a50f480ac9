// Insertion-ordered hash map with Python dict semantics: lookup by key, values
// kept in first-insertion order, a removed key re-inserted goes to the end.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tesvar::core {

template <typename K, typename V, typename Hash = std::hash<K>>
class OrderedMap {
public:
    using Entry = std::pair<K, V>;

    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    bool contains(const K& k) const { return index_.count(k) != 0; }

    V* find(const K& k) {
        auto it = index_.find(k);
        return it == index_.end() ? nullptr : &slots_[it->second]->second;
    }
    const V* find(const K& k) const {
        auto it = index_.find(k);
        return it == index_.end() ? nullptr : &slots_[it->second]->second;
    }

    // Insert or overwrite; a new key goes to the end.
    V& set(const K& k, V v) {
        if (V* cur = find(k)) {
            *cur = std::move(v);
            return *cur;
        }
        index_.emplace(k, slots_.size());
        slots_.emplace_back(Entry{k, std::move(v)});
        return slots_.back()->second;
    }

    bool erase(const K& k) {
        auto it = index_.find(k);
        if (it == index_.end()) return false;
        slots_[it->second].reset();
        index_.erase(it);
        return true;
    }

    // Live entries in insertion order.
    template <typename F>
    void for_each(F&& f) const {
        for (const auto& s : slots_)
            if (s) f(s->first, s->second);
    }
    std::vector<Entry> entries() const {
        std::vector<Entry> out;
        out.reserve(size());
        for_each([&](const K& k, const V& v) { out.emplace_back(k, v); });
        return out;
    }

private:
    std::vector<std::optional<Entry>> slots_;
    std::unordered_map<K, std::size_t, Hash> index_;
};

}  // namespace tesvar::core
