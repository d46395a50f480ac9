/*
 * Builds the plain-text summary of a result: a header between two rules, one line per value that
 * is present, and a closing rule.
 */
#include "tesvar/core/output/summary_text.hpp"

namespace tesvar::core::output {

std::string compose_summary(const SummaryParts& parts) {
    const std::string rule(kRuleWidth, '=');
    std::string out;
    out += rule;
    // U+2014 EM DASH between two double blanks.
    out += "\n tesvar result  \xE2\x80\x94  method=" + parts.method + "  backend=" + parts.backend;
    out += "\n" + rule;
    // An absent energy leaves out its whole line, not just the number.
    if (parts.reference_energy) out += "\n  reference energy      = " + *parts.reference_energy + " Ha";
    if (parts.energy) out += "\n  downfolded energy     = " + *parts.energy + " Ha";
    for (const auto& [key, value] : parts.observables) out += "\n  " + key + " = " + value;
    // No newline follows the closing rule.
    out += "\n" + rule;
    return out;
}

}  // namespace tesvar::core::output
