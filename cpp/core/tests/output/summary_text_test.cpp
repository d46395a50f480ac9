/*
 * Compares the composed result summary with its exact text, once with energies and observables and
 * once with only the method and backend set. Numbers arrive as finished strings, so layout alone
 * is tested.
 */
#include "tesvar/core/output/summary_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace to = tesvar::core::output;

TEST(SummaryText, FrameAndColumns) {
    to::SummaryParts parts;
    parts.method = "vesk";
    parts.backend = "cpu";
    parts.reference_energy = "-1.11675931";
    parts.energy = "-1.13728383";
    // The first key comes already padded to 21 characters: 2 for the indent, 21 and one blank put
    // "=" in column 24. The second has 28 and must be printed whole.
    parts.observables = {{"n_generators         ", "4"}, {"a_key_longer_than_twenty_one", "x"}};
    const std::string text = to::compose_summary(parts);
    const std::string rule(64, '=');
    EXPECT_EQ(text, rule + "\n tesvar result  \xE2\x80\x94  method=vesk  backend=cpu\n" + rule +
                        "\n  reference energy      = -1.11675931 Ha"
                        "\n  downfolded energy     = -1.13728383 Ha"
                        "\n  n_generators          = 4"
                        "\n  a_key_longer_than_twenty_one = x\n" +
                        rule);
    // Both energy lines and a padded key put "=" in column 24.
    EXPECT_EQ(text.find("= -1.11") - text.find("  reference"), 24u);
    EXPECT_EQ(text.find("= 4") - text.find("  n_generators"), 24u);

    // Unset parts leave no line behind, not even a blank one between the rules.
    to::SummaryParts bare;
    bare.method = "m";
    bare.backend = "b";
    EXPECT_EQ(to::compose_summary(bare),
              rule + "\n tesvar result  \xE2\x80\x94  method=m  backend=b\n" + rule + "\n" + rule);
}
