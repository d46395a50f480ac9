"""The CPU backend forced through its dictionary path."""

from tesvar.backends.tomrel import Tomrel


class DictPath(Tomrel):
    """The same operations through the dictionary path: an instance whose
    commutator is not Tomrel's own never takes the native series path, and
    reads every operator afresh."""

    def commutator(self, a, b):
        return Tomrel.commutator(self, a, b)
