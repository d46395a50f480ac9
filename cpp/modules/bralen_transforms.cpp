/*
 * Defines a global-namespace registration step that leaves its builder unchanged.
 */
#include "bralen_part2.hpp"

void add_bralen_transforms(tesvar::bind::ClassBuilder&) {}
