"""The special numbers NaN, Infinity and negative infinity."""

import operator

import pytest


def test_nan_equals_only_nan(tavrin):
    nan = tavrin.NaN
    assert (nan == nan) is True and (nan != nan) is False
    for other in (float("nan"), 0, None, "NaN", tavrin.Infinity, -tavrin.Infinity):
        assert (nan == other) is False and (nan != other) is True
        assert (other == nan) is False and (other != nan) is True


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize("other", [1, float("nan"), "x"])
def test_nan_ordering_is_false(tavrin, op, other):
    assert op(tavrin.NaN, other) is False
    assert op(other, tavrin.NaN) is False
    assert op(tavrin.NaN, tavrin.NaN) is False


def test_negative_infinity(tavrin):
    neg = -tavrin.Infinity
    assert neg is -tavrin.Infinity       # always the module's one object
    assert type(neg).__name__ == "-Infinity"
    assert neg is not tavrin.Infinity
    with pytest.raises(TypeError):
        -neg                             # no number protocol of its own
    with pytest.raises(TypeError):
        +tavrin.Infinity                 # negation only
    with pytest.raises(TypeError):
        tavrin.Infinity + 1


@pytest.mark.parametrize("name", ["NaN", "Infinity"])
def test_single_instances(tavrin, name):
    obj = getattr(tavrin, name)
    assert type(obj).__module__ == "tavrin" and type(obj).__name__ == name
    assert "not available yet" in type(obj).__doc__
    with pytest.raises(TypeError):
        type(obj)()                      # made by the module only


def test_nan_is_unhashable(tavrin):
    # It compares equal to other NaN-kind objects, so it cannot be hashed.
    with pytest.raises(TypeError):
        hash(tavrin.NaN)
