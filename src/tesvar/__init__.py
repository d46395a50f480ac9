"""tesvar: downfold molecular Hamiltonians onto small active spaces and solve them."""

__version__ = "0.1.0"
