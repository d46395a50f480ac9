// Pieces shared by the sources of tesvar.core.amplitudes.
#pragma once

#include "arg_glue.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesvar::modules::amplitudes {

namespace py = pybind11;

// Adds screened_doubles_pool and _all_active_coupled_doubles to the module.
void register_pools(py::module_& m);

}  // namespace tesvar::modules::amplitudes
