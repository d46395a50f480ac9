// Value readers of the keyword module: the converter table and coerce_value.
#pragma once

#include "tesvar_bind.hpp"

namespace tesvar::modules::keywords {

namespace py = pybind11;

// Adds `_b` to the module and returns the converter table: dtype name ->
// one-argument converter, in the order of the core's dtype list.
py::dict make_converters(py::module_ m);

// Adds `coerce_value(key, value)`, which reads the given registry and table.
void add_coerce_value(py::module_ m, py::dict keywords, py::dict converters);

}  // namespace tesvar::modules::keywords
