"""Every module that reads a FermionOp gives a malformed term the same answer:
one exception type per kind of fault, and a message naming the term's bad pair.
The reference backend is the exception: it answers in OpenFermion's words."""

from __future__ import annotations

import re
from types import SimpleNamespace

import numpy as np
import pytest

from _fake_cupy import fake_cupy  # noqa: F401 - fixture
from tesvar._vendor._velmar import fast_mul, fast_normal_order
from tesvar.backends.base import LadderPairError
from tesvar.backends.bralen import Bralen
from tesvar.backends.heskin import Heskin
from tesvar.backends.tomrel import Tomrel
from tesvar.core.analysis import fci_energy
from tesvar.downfold import majorana
from tesvar.methods import dalvene, pardine, sotran


class _Returns:
    """A backend whose every product is the operator under test, so a method
    reads that operator itself."""

    def __init__(self, op):
        self._op = op

    def similarity_transform(self, h, generator, **kw):
        return {}

    def multiply(self, a, b):
        return self._op


def _method_glue(op):
    problem = SimpleNamespace(extras={"eps": [0.0, 0.0]}, hamiltonian=SimpleNamespace(terms={}))
    excit = ((2, 1), (0, 0))
    return dalvene._projective_solve(problem, _Returns(op), [], [excit], {0}, np.zeros(1), 1e-8)


# Each reads {term: 1} through one module's own path.
ENTRY_POINTS = {
    "cpu backend": lambda op: Tomrel().normal_order(op),
    "kernel": lambda op: fast_mul(op, {(): 1}),
    "gpu backend": lambda op: Bralen().normal_order(op),
    "reference angle": lambda op: Heskin().optimal_theta(op, {}, {0}, 2),
    "majorana": majorana.expand_to_majorana,
    "exact solver": lambda op: fci_energy(op, 4, 2),
    "sotran sector": lambda op: sotran._sector_matrix(op, 4, 2),
    "pardine measure": pardine._nonhermiticity_l1,
    "method glue": _method_glue,
}

# (term, exception, its bad pair)
MALFORMED = {
    "one-value pair": (((0, 1), (2,)), LadderPairError, (2,)),
    "three-value pair": (((0, 1), (2, 0, 1)), LadderPairError, (2, 0, 1)),
    "pair not a sequence": (((0, 1), 5), TypeError, 5),
    "pair a text": (((0, 1), "01"), TypeError, "01"),
    "text index": ((("a", 1),), TypeError, ("a", 1)),
    "float index": (((1.0, 1),), TypeError, (1.0, 1)),
    "None action": (((0, None),), TypeError, (0, None)),
    "action 2": (((0, 2),), ValueError, (0, 2)),
    "index beyond 64 bits": (((2**70, 1),), OverflowError, (2**70, 1)),
}


# Where a module answers otherwise. The GPU backend takes any action equal to
# 1 or 0 (1.0 and True among them), so an action of another type is just
# another wrong action there. The kernel reads an operator by its first two
# items: None, the term is read as FIRST_TWO holds it.
OWN_ANSWERS = {("None action", "gpu backend"): ValueError,
               ("three-value pair", "kernel"): None}
FIRST_TWO = {"three-value pair": ((0, 1), (2, 0))}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("fault", MALFORMED)
def test_a_malformed_term_gets_one_answer_everywhere(fake_cupy, entry, fault):
    term, exc, pair = MALFORMED[fault]
    exc = OWN_ANSWERS.get((fault, entry), exc)
    if exc is None:
        read = ENTRY_POINTS[entry]
        assert read({term: 1}) == read({FIRST_TWO[fault]: 1})
        return
    with pytest.raises(exc, match=re.escape(f"term {term!r}, pair {pair!r}: ")):
        ENTRY_POINTS[entry]({term: 1})


def test_a_pair_of_the_wrong_length_is_both_unpacking_and_index_error():
    # Unpacking it is a ValueError, indexing a short tuple an IndexError:
    # callers expecting either catch it.
    assert issubclass(LadderPairError, ValueError) and issubclass(LadderPairError, IndexError)
    with pytest.raises(IndexError):
        fast_normal_order(((0,),))
    with pytest.raises(ValueError):
        fast_normal_order(((0,),))


@pytest.mark.parametrize(
    "term, message",
    [
        (((0, 1), (2, 0, 1)), r"^Invalid factor \(2, 0, 1\)\.$"),
        ((("a", 1),), r"^Invalid index in factor \('a', 1\)\. The index should be a non-negative integer\.$"),
        (((0, 2),), r"^Invalid action in factor \(0, 2\)\. Valid actions are: \(1, 0\)$"),
    ],
)
def test_the_reference_backend_answers_in_openfermions_words(term, message):
    for op in (Heskin().normal_order, lambda a: Heskin().multiply(a, {(): 1})):
        with pytest.raises(ValueError, match=message):
            op({term: 1})


# Valid terms written in other forms: numpy integers, a bool action. Each is
# read as the plain term it stands for.
PLAIN = ((3, 1), (0, 0))
SPELLINGS = {
    "numpy": ((np.int64(3), np.int8(1)), (0, 0)),
    "bool": ((3, True), (0, False)),
}


@pytest.mark.parametrize("entry", ["cpu backend", "kernel", "gpu backend", "majorana"])
@pytest.mark.parametrize("spelled", SPELLINGS.values(), ids=SPELLINGS.keys())
def test_other_spellings_of_a_valid_term_read_as_the_plain_term(fake_cupy, entry, spelled):
    read = ENTRY_POINTS[entry]
    assert read({spelled: 0.5}) == read({PLAIN: 0.5})


# Any sequence of two or more items, read by its first two.
@pytest.mark.parametrize("pair", [[3, 1], np.array([3, 1]), (3, 1, 99), [3, 1, "x"], np.array([3, 1, 0])],
                         ids=["list", "array", "three items", "list of three", "array of three"])
def test_the_kernel_reads_any_sequence_as_a_pair(pair):
    assert fast_normal_order((pair, (0, 0))) == fast_normal_order(PLAIN)


@pytest.mark.parametrize("n_elec", [1, 2])
def test_exact_solver_reads_other_spellings_as_the_plain_term(n_elec):
    h = {((1, 1), (1, 0)): 1.0, ((3, 1), (1, 0)): 0.3, ((1, 1), (3, 0)): 0.3, ((3, 1), (3, 0)): 2.0}
    spelled = {tuple((np.int64(p), bool(a)) for p, a in term): c for term, c in h.items()}
    assert fci_energy(spelled, 4, n_elec) == fci_energy(h, 4, n_elec)
