"""The variant with global price updates: least cost always (SciPy agrees), the
same reports under its own variant line, and an option never read as a scale."""
import re
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import BANNER, DESC, stats
from test_optimal import CASES, check_flow, oracle, problem, text_of

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "asn"))
import generate  # noqa: E402

OPTION = "--price-updates"
VARIANT = DESC.replace(" =====", "; Global price updates =====")


def solved(run, tails, heads, t, h, c, *args):
    """Runs the variant and checks its cost against SciPy and its "output.flow"."""
    r = run(text_of(tails, heads, t, h, c), OPTION, *args)
    assert r.status == 0, r.stdout
    cost = stats(r.stdout, VARIANT)["cost"]
    assert cost == oracle(tails, heads, t, h, c)
    check_flow(r.flow, tails, heads, t, h, c, cost)
    return r


@pytest.mark.parametrize("tails, heads, per_tail, lo, hi", CASES)
@pytest.mark.parametrize("seed", range(3))
def test_least_cost(run, tails, heads, per_tail, lo, hi, seed):
    rng = np.random.default_rng([seed, tails, heads, 1])
    t, h, c = problem(rng, tails, heads, per_tail, lo, hi)
    if oracle(tails, heads, t, h, c) is None:
        assert run(text_of(tails, heads, t, h, c), OPTION).status == 2
    else:
        solved(run, tails, heads, t, h, c)


def family(name, n, seed):
    """A benchmark family's problem as (tails, heads, t, h, c), 0-based."""
    build, swap = generate.FAMILIES[name]
    left, right, lhs, rhs, cost = build(n, np.random.default_rng([seed, n]))
    return (right, left, rhs, lhs, cost) if swap else (left, right, lhs, rhs, cost)


# The infeasible family has no least cost to compare.
@pytest.mark.parametrize("name", [name for name in generate.FAMILIES if name != "infeasible"])
@pytest.mark.parametrize("n, seed", [(7, 1), (60, 2), (400, 3)])
def test_benchmark_families(run, name, n, seed):
    if name in ("dense", "product") and n > 100:
        n = 100
    solved(run, *family(name, n, seed))


@pytest.mark.parametrize("n, high, scale", [
    (300, 10 ** 8, "10"), (500, 10 ** 4, "10"), (400, 10 ** 6, "3"), (200, 2 ** 31 - 1, "40"),
])
def test_two_costs_far_apart(run, n, high, scale):
    # the price wars that the updates cut short: half the arcs cost 1, half `high`
    rng = np.random.default_rng([n, high])
    left, right, lhs, rhs, _ = generate.FAMILIES["two-cost"][0](n, rng)
    cost = np.where(rng.random(lhs.size) < 0.5, 1, high)
    solved(run, left, right, lhs, rhs, cost, scale)


def test_variant_reports_match_the_default_shape(run):
    text = "p asn 4 4\nn 1\nn 2\na 1 3 9\na 1 4 1\na 2 3 2\na 2 4 -9\n"
    default, variant = run(text), run(text, OPTION, "2.5")
    assert variant.stdout.split("\n")[0] == VARIANT
    assert variant.stdout.split("\n")[2] == "|>  n = 4,  m = 4,  sc_f = 2.5"
    assert stats(variant.stdout, VARIANT)["cost"] == stats(default.stdout)["cost"] == 0
    assert variant.flow == run(text, "2.5").flow


@pytest.mark.parametrize("args", [[OPTION, "x"], ["--price-update"], ["--"], [OPTION + "s"]])
def test_option_is_never_a_scale(run, solver, args):
    # only the exact option before the scale chooses the variant; anything
    # else that starts with "--" is still a first argument without a number
    r = run("p asn 2 1\nn 1\na 1 2 7\n", *args)
    desc = VARIANT if args[0] == OPTION else DESC
    assert r.stdout == f"{desc}\n{BANNER}\nUsage: {solver} [ scale [ update thresh [ price out thresh ] ] ]\n"
    assert r.status == 1 and r.flow is None


def test_option_after_the_scale_is_ignored(run):
    r = run("p asn 2 1\nn 1\na 1 2 7\n", "5", OPTION)
    assert stats(r.stdout)["cost"] == 7


@pytest.mark.parametrize("values", [
    (1, 10 ** 8), (-5, 3, 11), (1000, 2000, 2001), (6, 10, 15), (0, 2 ** 31 - 1), (-(2 ** 31), 2 ** 31 - 1),
    (7, 7),
])
@pytest.mark.parametrize("n, seed", [(40, 1), (300, 2)])
def test_costs_on_a_grid(run, values, n, seed):
    # The variant ends its refines once epsilon is below the step of the
    # costs over the left-hand side: the step that divides every difference
    # (1000, 2000, 2001 and 6, 10, 15 have step 1, far below their range).
    rng = np.random.default_rng([n, seed, len(values)])
    left, right, lhs, rhs, _ = generate.FAMILIES["two-cost"][0](n, rng)
    cost = rng.choice(np.array(values, dtype=np.int64), size=lhs.size)
    solved(run, left, right, lhs, rhs, cost)


@pytest.mark.parametrize("name", ["two-cost", "two-cost-1e8", "geometric", "sparse", "one-to-four"])
@pytest.mark.parametrize("scale", ["1000", "1e9"])
def test_large_scale_factors(run, name, scale):
    # A large factor leaves distances of millions of epsilons to the
    # updates' search (its heap beyond the buckets).
    solved(run, *family(name, 300, 4), scale)


def blank_time(stdout):
    return re.sub(r"time +[0-9.]+ seconds|refines: +[^%]*%", "", stdout)


@pytest.mark.parametrize("values, chosen", [
    ((1, 10 ** 8), True), ((-(2 ** 31), 2 ** 31 - 1), True), ((-7, -3, 5), True), ((7, 7), True),
    ((1000, 2000, 2001), True), ((-1, 0, 2, 5, 9, 20), False), (tuple(range(-4000, 5000, 1000)), True),
    (tuple(range(0, 10)), False), ((0, 3, 10, 50, 300, 1000, 7000, 100000), False),
])
@pytest.mark.parametrize("n, seed", [(40, 1), (300, 2)])
def test_scale_chosen_from_the_costs(run, values, chosen, n, seed):
    # Without a scale the variant takes one from the costs: with few
    # distinct values a power of 10 that ends the refines at once, else 10.
    # The report names the factor used: given explicitly, it repeats the
    # run step for step.
    rng = np.random.default_rng([n, seed, len(values), 5])
    left, right, lhs, rhs, _ = generate.FAMILIES["two-cost"][0](n, rng)
    cost = rng.choice(np.array(values, dtype=np.int64), size=lhs.size)
    r = solved(run, left, right, lhs, rhs, cost)
    scale = re.search(r"sc_f = (\S+)", r.stdout).group(1)
    assert (scale != "10") == chosen
    if chosen:
        assert stats(r.stdout, VARIANT)["refines"] == 1
    again = run(text_of(left, right, lhs, rhs, cost), OPTION, scale)
    assert blank_time(again.stdout) == blank_time(r.stdout) and again.flow == r.flow


def test_scale_of_unequal_sides_is_the_default(run):
    # the variant refines equal sides only; the others keep the default factor
    rng = np.random.default_rng(9)
    left, right, lhs, rhs, _ = generate.FAMILIES["unbalanced"][0](50, rng)
    cost = np.where(rng.random(lhs.size) < 0.5, 1, 10 ** 8)
    r = solved(run, left, right, lhs, rhs, cost)
    assert "sc_f = 10\n" in r.stdout
