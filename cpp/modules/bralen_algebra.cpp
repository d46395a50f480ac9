/*
 * Defines the algebra registration step as a no-op on its builder.
 */
#include "bralen_glue.hpp"

namespace tesvar::bralen {

void add_algebra(tesvar::bind::ClassBuilder&) {}

}  // namespace tesvar::bralen
