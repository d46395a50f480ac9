// The transforms and Hartree–Fock scalars of the GPU backend are added to the
// class by their own source file, before the class is created.
#pragma once

#include "tesvar_bind.hpp"

namespace tesvar::modules::bralen {

void add_transforms(tesvar::bind::ClassBuilder& cls);

}  // namespace tesvar::modules::bralen
