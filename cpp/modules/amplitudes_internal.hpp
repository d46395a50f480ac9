// Pieces shared by the sources of tesvar.core.amplitudes.
#pragma once

#include "tesvar_bind.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesvar::amplitudes {

namespace py = pybind11;

// An integer read through __index__, so floats are refused like range() does;
// TypeError names `what`.
std::int64_t index_value(py::handle obj, const char* what);

// Python's `a, b, ... = obj` for exactly n values, with its ValueError texts.
std::vector<py::object> unpack(py::handle obj, std::size_t n);

// Adds screened_doubles_pool and _all_active_coupled_doubles to the module.
void register_pools(py::module_& m);

}  // namespace tesvar::amplitudes
