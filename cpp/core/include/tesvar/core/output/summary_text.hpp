// Layout of the framed result summary. The caller formats the numbers and
// keys (so they read exactly as the host language prints them); this puts
// them in their frame. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tesvar::core::output {

constexpr std::size_t kRuleWidth = 64;
// Width a key is padded to, so every "=" of the value lines shares a column.
constexpr std::size_t kKeyWidth = 21;

struct SummaryParts {
    std::string method;
    std::string backend;
    std::optional<std::string> reference_energy;  // already in fixed-point form
    std::optional<std::string> energy;
    // (key padded to kKeyWidth, value text), in output order
    std::vector<std::pair<std::string, std::string>> observables;
};

// Lines joined by '\n', with no line feed after the closing rule.
std::string compose_summary(const SummaryParts& parts);

}  // namespace tesvar::core::output
