// The transforms and Hartree–Fock scalars of the GPU backend are added to the
// class by their own source file, before the class is created.
#pragma once

#include "tesvar_bind.hpp"

void add_bralen_transforms(tesvar::bind::ClassBuilder& cls);
