// Shared declarations of the GPU backend's binding sources.
#pragma once

#include "tesvar_bind.hpp"

namespace tesvar::bralen {

namespace py = pybind11;

// Adds the bit kernels, conversions, algebra and truncations to the class.
void add_algebra(tesvar::bind::ClassBuilder& cls);

}  // namespace tesvar::bralen
