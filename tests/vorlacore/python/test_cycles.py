"""Cubes in reference cycles are collected, and their files closed, as plain
Python objects in the same cycles would be."""
import gc
import os
import weakref

import pytest

import tessarin

KINDS = ["tessarin", "tessarin_f", "ram_datacube", "chunked_datacube"]


class Holder:
    pass


def subclass(kind):
    return type("Sub", (getattr(tessarin, kind),), {})


def make(kind, shape, cls=None):
    cls = cls or getattr(tessarin, kind)
    if kind == "chunked_datacube":
        return cls(shape, [1] * len(shape))
    return cls(shape)


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


# Each builds a cycle through one open cube and returns the cube.
CYCLES = {
    "attribute": lambda k: tie(make(k, [3]), lambda c: setattr(c, "me", c)),
    "list-attribute": lambda k: tie(make(k, [3]), lambda c: setattr(c, "all", [c, 1])),
    "other-object": lambda k: tie(make(k, [3]), lambda c: setattr(c, "holder", held(c))),
    "shape-list": lambda k: tie(make(k, [3]), lambda c: c.getShape().append(c)),
    "shape-list-then-init": lambda k: tie(make(k, [3]), lambda c: (c.getShape().append(c),
                                                                   c.__init__())),
    "python-subclass": lambda k: tie(make(k, [3], subclass(k)), lambda c: setattr(c, "me", c)),
}


def held(cube):
    holder = Holder()
    holder.cube = cube
    return holder


def tie(cube, link):
    cube.open()
    cube.fillWith(1)
    link(cube)
    return cube


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("cycle", list(CYCLES))
def test_fifty_cubes_in_cycles_are_freed_and_close_their_files(kind, cycle):
    gc.collect()
    before = open_descriptors()
    freed = []
    for _ in range(50):
        cube = CYCLES[cycle](kind)
        freed.append(weakref.ref(cube))
        del cube
    gc.collect()
    assert [ref() for ref in freed] == [None] * 50
    assert open_descriptors() == before


@pytest.mark.parametrize("kind", KINDS)
def test_a_collected_cycle_leaves_cubes_outside_it_working(kind):
    keeper = make(kind, [2])
    keeper.open()
    keeper.fillWith(5)
    doomed = make(kind, [2])
    doomed.open()
    doomed.other = keeper  # the cycle points at the keeper, which stays outside it
    doomed.me = doomed
    keeper.note = "kept"
    del doomed
    gc.collect()
    assert keeper.note == "kept" and keeper.toArray().tolist() == [5, 5]
    assert gc.is_tracked(keeper) and keeper in gc.get_referrers(keeper.__dict__)
