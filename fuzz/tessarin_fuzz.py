"""Fuzzer of the tessarin module's argument conversion.

Calls every method of every class of the module (found at run time, so new
methods are fuzzed too) with random and hostile arguments: wrong types, huge
ints, NaN, None, bytes, nested and self-containing lists, and list items whose
__index__ or __float__ change the list being converted. Meant for the
sanitizer build, with the sanitizer runtimes preloaded.

A case is one JSON object: the class, the constructor's arguments, whether to
open the cube, and a list of [method, arguments] calls. Arguments are JSON
values, with tagged objects for what JSON cannot say (see Decoder). The seed
corpus holds such cases; the fuzzer replays them, then runs random and mutated
cases until its time is up.

A failure is a crash, a sanitizer report, a hang, or a Python exception of a
type outside EXPECTED. The fuzzing runs in a child process, so a crash does not
end the run unreported: the child writes each case and the step it is at to a
progress file before running it, and the parent saves the failing case to the
artifact folder (replay it with --replay). A corpus case may carry
"known": {"outcome": ..., "method": ..., "reason": ...}: a failure of that
outcome (or list of outcomes) in that method (in any method if none is named)
is then reported as known and does not fail the run, so a known fault stays
covered until its fix lands.

    tessarin_fuzz.py SECONDS [--seed N] [--corpus DIR] [--artifacts DIR]
    tessarin_fuzz.py --replay CASE.json
"""
import argparse
import gc
import hashlib
import json
import math
import os
import random
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

import tessarin

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CORPUS = os.path.join(HERE, "corpus", "tessarin")


class Hostile(Exception):
    """Raised by the fuzzer's own hostile objects; the module must pass it on."""


# BufferError: a cube that has views but cannot give one now (numpy asks for
# one wherever it converts a cube).
EXPECTED = (RuntimeError, TypeError, OverflowError, ValueError, IndexError, MemoryError,
            BufferError, Hostile)

# Only cubes this small are opened, so that no case writes or allocates much
# (AddressSanitizer ends the process on an allocation that it cannot serve).
MAX_OPEN_CELLS = 4096

# Sanitizer reports that say the case exceeded what the sanitizer run can
# host, not that the module is wrong: the child is restarted past the case.
UNHOSTABLE = ("allocation-size-too-big", "out-of-memory", "requested allocation size")


# --- The module's classes and methods -------------------------------------

# Boost.Python's signature lines: "name( (self type)arg1, (type)name [, (type)name]) -> ...".
SIGNATURE = re.compile(r"^(\w+)\( \((\w+)\)\w+((?:, \(\w+\)\w+)*)((?: \[, \(\w+\)\w+)*)\]*\) ->",
                       re.M)
ARGUMENT_TYPE = re.compile(r"\((\w+)\)\w+")


def signatures(function):
    """The argument type names of each overload (self left out), from
    Boost.Python's doc string."""
    found = []
    for match in SIGNATURE.finditer(function.__doc__ or ""):
        required = ARGUMENT_TYPE.findall(match.group(3))
        optional = ARGUMENT_TYPE.findall(match.group(4))
        for extra in range(len(optional) + 1):
            found.append(required + optional[:extra])
    return found


def discover():
    """{class name: {method name: [argument type lists]}} of the module."""
    classes = {}
    for name in dir(tessarin):
        cls = getattr(tessarin, name)
        if not isinstance(cls, type):
            continue
        methods = {}
        for attribute in dir(cls):
            if attribute.startswith("__") and attribute not in vars(cls):
                continue  # inherited from object: not the module's
            member = getattr(cls, attribute, None)
            if callable(member) and not isinstance(member, type):
                methods[attribute] = signatures(member)
        classes[name] = methods
    return classes


# --- Decoding a case's arguments into Python values -----------------------

class Mutator:
    """A list item that changes a list while the module converts it.

    It keeps the outermost argument and the path to its own list, not its own
    list, so that emptying the outer list can free the inner one.
    """

    def __init__(self, action, value, outer, path):
        self.action, self.value, self.outer, self.path = action, value, outer, path

    def _act(self):
        home = self.outer
        try:
            for index in self.path:
                home = home[index]
        except (IndexError, TypeError):
            home = None
        if self.action == "raise":
            raise Hostile("raised while being converted")
        if self.action == "clear_outer" and isinstance(self.outer, list):
            self.outer.clear()
        if isinstance(home, list):
            if self.action == "clear":
                home.clear()
            elif self.action == "pop" and home:
                home.pop()
            elif self.action == "append":
                home.extend([0] * 1000)
            elif self.action == "replace":
                home[:] = [Mutator("clear", 0, self.outer, self.path)] * len(home)

    def __index__(self):
        self._act()
        return self.value if isinstance(self.value, int) else 0

    __int__ = __index__

    def __float__(self):
        self._act()
        return float(self.value) if isinstance(self.value, (int, float)) else math.nan


class ListSubclass(list):
    pass


class Decoder:
    """Turns JSON arguments into Python values. Tagged objects (one key):

    {"float": "nan"|"inf"|"-inf"}, {"bytes": HEX}, {"tuple": [...]},
    {"dict": [...]}, {"set": [...]}, {"sublist": [...]} (a list subclass),
    {"zeros": N} (a list of N zeros),
    {"selflist": [...]} (a list that contains itself), {"object": null},
    {"mutator": [ACTION, VALUE]}, {"cube": [CLASS, SHAPE]},
    {"array": [DTYPE, SHAPE, FILL]}, {"strided": [DTYPE, SHAPE]} (every other
    cell of a larger array), {"scalar": [DTYPE, VALUE]} (a numpy scalar),
    {"slice": [START, STOP, STEP]}, {"ellipsis": null}.
    """

    def __init__(self):
        self.outer = None

    def argument(self, encoded):
        """A whole argument: if it is a list, its mutators act from it."""
        if not isinstance(encoded, list):
            self.outer = None
            return self.value(encoded, ())
        self.outer = []
        self.outer.extend(self.value(item, (i,)) for i, item in enumerate(encoded))
        return self.outer

    def value(self, encoded, path):
        if isinstance(encoded, list):
            return [self.value(item, path + (i,)) for i, item in enumerate(encoded)]
        if not isinstance(encoded, dict):
            return encoded
        (tag, body), = encoded.items()
        if tag == "float":
            return float(body)
        if tag == "bytes":
            return bytes.fromhex(body)
        if tag == "tuple":
            return tuple(self.value(item, path + (i,)) for i, item in enumerate(body))
        if tag == "dict":
            return {i: self.value(item, path + (i,)) for i, item in enumerate(body)}
        if tag == "set":
            return {i for i in body if isinstance(i, int)}
        if tag == "sublist":
            return ListSubclass(self.value(item, path + (i,)) for i, item in enumerate(body))
        if tag == "selflist":
            result = [self.value(item, path + (i,)) for i, item in enumerate(body)]
            result.append(result)
            return result
        if tag == "object":
            return object()
        if tag == "slice":
            return slice(*(self.value(item, ()) for item in body))
        if tag == "ellipsis":
            return Ellipsis
        if tag == "scalar":
            return np.dtype(body[0]).type(self.value(body[1], ()))
        if tag == "zeros":
            return [0] * body
        if tag == "mutator":
            return Mutator(body[0], body[1], self.outer, path[:-1])
        if tag == "cube":
            return getattr(tessarin, body[0])(list(body[1]))
        if tag == "array":
            return np.full(body[1], body[2], dtype=body[0])
        if tag == "strided":
            every_other = tuple(slice(None, None, 2) for _ in body[1])
            return np.zeros([2 * e for e in body[1]], dtype=body[0])[every_other]
        raise ValueError("unknown tag in case: %r" % tag)


# --- Random and mutated cases ---------------------------------------------

INTS = [0, 1, -1, 2, 3, 7, 2**15 - 1, 2**15, -2**15 - 1, 2**31 - 1, 2**31, -2**31, -2**31 - 1,
        2**32, 2**63 - 1, 2**63, -2**63 - 1, 2**64, 10**30, True, False]
FLOATS = [0.0, -0.0, 0.5, -1.5, 1e308, -1e308, 3.4e38, 3.5e38, 1e-45, 2.0**31,
          {"float": "nan"}, {"float": "inf"}, {"float": "-inf"}]
FILE_NAMES = ["cells", "", "missing/folder/cells", "x" * 300, "."]
DTYPES = ["int16", "int64", "float32", "float64", "bool", "object", "uint8", "complex64"]
ACTIONS = ["clear", "clear_outer", "pop", "append", "replace", "raise", "none"]


def small_lists(arguments):
    """Whether every argument is a list of plain ints with a small product,
    so that a cube made from them may be opened."""
    for argument in arguments:
        if not isinstance(argument, list) or not all(type(x) is int for x in argument):
            return False
        if math.prod(argument) > MAX_OPEN_CELLS:
            return False
    return True


class Generator:
    """Random cases over the discovered classes and methods."""

    def __init__(self, rng, classes):
        self.rng, self.classes = rng, classes

    def case(self):
        rng = self.rng
        name = rng.choice(sorted(self.classes))
        methods = self.classes[name]
        shape = [rng.randint(1, 4) for _ in range(rng.randint(1, 3))]
        constructors = [s for s in methods.get("__init__", []) if s]
        if constructors and rng.random() < 0.85:
            arity = len(rng.choice(constructors))
            chunks = [[rng.randint(1, 3) for _ in shape] for _ in range(arity - 1)]
            args = ([shape] + chunks)[:arity]
            if args and rng.random() < 0.2:
                i = rng.randrange(len(args))
                args[i] = self.mutated_argument(args[i])
        else:
            args = [self.anything(shape) for _ in range(rng.randint(0, 3))]
        calls = [self.call(methods, shape) for _ in range(rng.randint(1, 6))]
        if "fillWithZeroes" in methods and rng.random() < 0.7:
            calls.insert(0, ["fillWithZeroes", []])  # a new file has no cells to read
        return {"class": name, "args": args, "open": rng.random() < 0.85, "calls": calls}

    def call(self, methods, shape):
        rng = self.rng
        name = rng.choice(sorted(methods))
        overloads = methods[name]
        if overloads and rng.random() < 0.85:
            types = rng.choice(overloads)
            return [name, [self.typed(t, name, shape) for t in types]]
        return [name, [self.anything(shape) for _ in range(rng.randint(0, 4))]]

    def typed(self, kind, method, shape):
        rng = self.rng
        if rng.random() < 0.1:
            return self.anything(shape)
        if kind == "list":
            return self.list_for(method, shape)
        if kind == "int":
            return rng.choice([0, 1, -1, 2, 100]) if rng.random() < 0.7 else rng.choice(INTS)
        if kind == "float":
            return rng.uniform(-100, 100) if rng.random() < 0.6 else rng.choice(FLOATS)
        if kind == "str":
            return rng.choice(FILE_NAMES)
        if kind == "bool":
            return rng.random() < 0.5
        if "item" in method and rng.random() < 0.6:  # __getitem__, __setitem__
            return self.index(shape)
        if rng.random() < 0.5:  # an object is most often a coordinate sequence
            coordinates = self.list_for(method, shape)
            return coordinates if rng.random() < 0.7 else {"tuple": coordinates}
        return self.anything(shape)

    def list_for(self, method, shape):
        rng = self.rng
        if "range" in method.lower() and rng.random() < 0.8:
            result = [[rng.uniform(-2, 2) for _ in range(4)]
                      + sorted(rng.randint(-1, e + 1) for _ in "be") for e in shape]
            if rng.random() < 0.5:
                entry = rng.choice(result)
                entry[rng.randrange(6)] = self.item()
        else:
            result = [self.coordinate(e) if rng.random() < 0.95 else self.item() for e in shape]
        if rng.random() < 0.1:
            result = result[:-1] if rng.random() < 0.5 else result + [0]
        return result

    def coordinate(self, extent):
        rng = self.rng
        if rng.random() < 0.8:
            return rng.randrange(extent)
        return rng.choice([-1, extent, -extent - 1])

    def index(self, shape):
        """A key for indexing: a tuple of ints, slices, Ellipsis and None, now and
        then a boolean or an array (numpy's advanced indexing)."""
        rng = self.rng
        keys = []
        for extent in shape[:rng.randint(0, len(shape) + 1)]:
            kind = rng.randrange(7)
            if kind < 2:
                keys.append(rng.randint(-extent - 1, extent))
            elif kind < 4:
                bounds = [rng.choice([None, rng.randint(-extent - 1, extent + 1)]) for _ in "ab"]
                keys.append({"slice": bounds + [rng.choice([None, 1, 2, -1, 0])]})
            elif kind == 4:
                keys.append(rng.choice([{"ellipsis": None}, None]))
            elif kind == 5:
                keys.append(self.item())
            else:
                keys.append(rng.choice([
                    True, False, {"scalar": ["bool", rng.random() < 0.5]},
                    {"array": ["int64", [2], rng.randint(-extent, extent - 1)]},
                    {"array": ["bool", [extent], True]}, {"array": ["int64", [], 0]},
                ]))
        return keys[0] if len(keys) == 1 and rng.random() < 0.5 else {"tuple": keys}

    def item(self):
        """A list item that a conversion to int or float may choke on."""
        rng = self.rng
        kind = rng.randrange(8)
        if kind == 0:
            return rng.choice(INTS)
        if kind == 1:
            return rng.choice(FLOATS)
        if kind == 2:
            return rng.choice([None, "1", {"bytes": "01"}, {"object": None}, {"tuple": [1]},
                               {"scalar": ["int64", 1]}, {"scalar": ["float32", 0.5]},
                               {"scalar": ["bool", True]}, {"scalar": ["uint64", 2**64 - 1]}])
        if kind == 3:
            return [rng.randint(0, 2)]
        return {"mutator": [rng.choice(ACTIONS), rng.choice([0, 1, -1, 2**40, 0.5, None])]}

    def anything(self, shape):
        rng = self.rng
        kind = rng.randrange(12)
        if kind < 3:
            return self.item()
        if kind < 5:
            return self.list_for(rng.choice(["get", "rangeQuery"]), shape)
        if kind == 5:
            coordinates = self.list_for("get", shape)
            return rng.choice([{"selflist": [0]}, {"sublist": coordinates},
                               {"tuple": coordinates}, {"dict": [0]}, {"set": [0]}, [], [[]],
                               {"zeros": rng.choice([10, 100000])}])
        if kind == 6:
            return {"cube": ["ram_datacube", [2]]}
        if kind in (7, 8):
            array_shape = shape
            if rng.random() < 0.3:
                array_shape = [rng.randint(0, 3) for _ in range(rng.randint(0, 3))]
            return {"array": [rng.choice(DTYPES), array_shape, rng.choice([0, 1, -1, 40000])]}
        if kind == 9:
            return {"strided": [rng.choice(DTYPES[:4]), shape]}
        return rng.choice(FILE_NAMES + [None])

    def mutated_argument(self, argument):
        """The argument with one list item, at any depth, made hostile."""
        if isinstance(argument, list) and argument and self.rng.random() < 0.8:
            i = self.rng.randrange(len(argument))
            return argument[:i] + [self.mutated_argument(argument[i])] + argument[i + 1:]
        return self.item()

    def mutated(self, case):
        """A corpus case with one call changed, added or made hostile."""
        rng = self.rng
        case = json.loads(json.dumps(case))
        case.pop("known", None)
        methods = self.classes.get(case["class"], {})
        calls = case["calls"]
        choice = rng.randrange(3)
        if choice == 0 and methods:
            calls.insert(rng.randint(0, len(calls)), self.call(methods, [2, 2]))
        elif choice == 1 and calls:
            name, args = rng.choice(calls)
            if args:
                i = rng.randrange(len(args))
                args[i] = self.mutated_argument(args[i])
        else:
            case["open"] = not case.get("open")
        return case


# --- Running cases (the child) --------------------------------------------

class Progress:
    """Where the parent finds the state of the child after a crash: the case
    being run (its JSON on the first line), then a line with its corpus index
    (-1 for a generated case), its step (-2 construction, -1 opening, else the
    call's index), the cases run and the known faults met so far, and a line
    for the name of a Python exception of an unexpected type."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
        self.offset, self.corpus_index, self.step, self.cases, self.known = 0, -1, -2, 0, 0

    def start(self, case, corpus_index):
        data = (json.dumps(case) + "\n").encode()
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, data, 0)
        self.offset, self.corpus_index = len(data), corpus_index
        self.at(-2)

    def at(self, step, outcome=""):
        self.step = step
        # Fixed widths, so that each write covers the last one.
        line = "%8d %8d %10d %10d\n%-64s\n" % (self.corpus_index, step, self.cases, self.known,
                                               outcome)
        os.pwrite(self.fd, line.encode(), self.offset)


def step_name(case, step):
    return "__init__" if step == -2 else "open" if step == -1 else case["calls"][step][0]


def known_as(known, outcome, method):
    outcomes = known["outcome"] if isinstance(known["outcome"], list) else [known["outcome"]]
    return outcome in outcomes and known.get("method", method) == method


def run_case(case, progress):
    """Runs one case; expected exceptions end a step, others propagate."""
    decoder = Decoder()
    cls = getattr(tessarin, case["class"])
    progress.at(-2)
    try:
        cube = cls(*[decoder.argument(a) for a in case["args"]])
    except EXPECTED:
        return
    may_open = small_lists(case["args"])
    if case.get("open") and may_open:
        progress.at(-1)
        try:
            cube.open()
        except EXPECTED:
            pass
    for step, (name, args) in enumerate(case["calls"]):
        if (name == "open" and not may_open) or (name == "__init__" and not small_lists(args)):
            continue
        if not hasattr(cube, name):
            continue  # a corpus case may name methods that this build lacks
        values = [decoder.argument(a) for a in args]
        progress.at(step)
        try:
            getattr(cube, name)(*values)
        except EXPECTED:
            pass


def load_corpus(folder):
    cases = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if name.endswith(".json"):
            with open(os.path.join(folder, name)) as f:
                cases.append((name, json.load(f)))
    return cases


def child(options):
    corpus = load_corpus(options.corpus)
    known = [case["known"] for _, case in corpus if "known" in case]
    rng = random.Random(options.seed)
    generator = Generator(rng, discover())
    progress = Progress(options.progress)
    index = options.corpus_from
    while True:
        if index < len(corpus):
            case, corpus_index = corpus[index][1], index
            index += 1
        elif time.time() < options.until:
            corpus_index = -1
            if corpus and rng.random() < 0.3:
                case = generator.mutated(rng.choice(corpus)[1])
            else:
                case = generator.case()
        else:
            break
        progress.start(case, corpus_index)
        try:
            run_case(case, progress)
        except Exception as error:
            name = type(error).__name__
            if not any(known_as(k, name, step_name(case, progress.step)) for k in known):
                progress.at(progress.step, name)
                raise
            progress.known += 1
            if corpus_index >= 0:
                print("known fault met by", corpus[corpus_index][0], file=sys.stderr, flush=True)
        progress.cases += 1
        if progress.cases % 64 == 0:
            gc.collect()
            for entry in os.scandir("."):  # the cell files of the cubes gone
                if entry.is_file():
                    os.unlink(entry.name)
    progress.start({"done": True}, -1)


# --- Supervising (the parent) ---------------------------------------------

SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer: ([\w-]+)|(runtime error):")


def run_child(options, seed, until, corpus_from, folder, progress_path):
    """Runs a child in folder, where its cubes make their files; returns its
    state lines, its outcome if it failed, and its stderr."""
    command = [sys.executable, os.path.abspath(__file__), "--child", "--seed", str(seed),
               "--until", repr(until), "--corpus", options.corpus,
               "--corpus-from", str(corpus_from), "--progress", progress_path]
    with tempfile.TemporaryFile(mode="w+") as stderr:
        try:
            status = subprocess.run(command, cwd=folder, env=dict(os.environ, TMPDIR=folder),
                                    stdout=subprocess.DEVNULL, stderr=stderr,
                                    timeout=max(0, until - time.time()) + 120).returncode
        except subprocess.TimeoutExpired:
            status = None
        stderr.seek(0)
        report = stderr.read()
    with open(progress_path) as f:
        lines = f.read().splitlines()
    if status == 0:
        return lines, None, report
    if status is None:
        return lines, "hang", report
    if len(lines) > 2 and lines[2].strip():
        return lines, lines[2].strip(), report
    match = SANITIZER_REPORT.search(report)
    if match:
        return lines, match.group(1) or "undefined-behavior", report
    return lines, "signal %d" % -status if status < 0 else "exit status %d" % status, report


def parent(options):
    until = time.time() + options.seconds
    corpus = load_corpus(options.corpus)
    os.makedirs(options.artifacts, exist_ok=True)
    seed, corpus_from, cases, known_met, unhostable, failed = options.seed, 0, 0, 0, 0, False
    # Known faults in methods this build has, to tell when one no longer shows.
    known_missed = {name for name, case in corpus if "known" in case and
                    hasattr(getattr(tessarin, case["class"]), case["known"].get("method", "open"))}
    with tempfile.TemporaryDirectory(prefix="tessarin-fuzz-") as folder:
        progress_path, cells = os.path.join(folder, "progress"), os.path.join(folder, "cells")
        os.mkdir(cells)
        while True:
            lines, outcome, report = run_child(options, seed, until, corpus_from, cells,
                                               progress_path)
            case = json.loads(lines[0]) if lines else {}
            corpus_index, step, child_cases, child_known = (int(x) for x in lines[1].split()) \
                if len(lines) > 1 else (-1, -2, 0, 0)
            cases, known_met = cases + child_cases, known_met + child_known
            known_missed -= set(re.findall(r"^known fault met by (.*)$", report, re.M))
            if outcome is None:
                break
            method = step_name(case, step) if "calls" in case else "?"
            corpus_from = corpus_index + 1 if corpus_index >= 0 else len(corpus)
            seed += 1  # the next child continues past the failing case
            cases += 1
            if any(kind in report for kind in UNHOSTABLE):
                unhostable += 1
                continue
            known = any(known_as(c["known"], outcome, method) for _, c in corpus if "known" in c)
            digest = hashlib.sha1(lines[0].encode() if lines else b"").hexdigest()[:12]
            artifact = os.path.join(options.artifacts,
                                    "%s-%s.json" % ("known" if known else "failure", digest))
            with open(artifact, "w") as f:
                json.dump(dict(case, outcome=outcome, method=method), f, indent=1)
            if known:
                known_met += 1
                if corpus_index >= 0:
                    known_missed.discard(corpus[corpus_index][0])
                continue
            print("tessarin_fuzz: FAILURE, %s in %s; case in %s\n%s"
                  % (outcome, method, artifact, report[-6000:]))
            failed = True
            break
    for name in sorted(known_missed) if not failed else []:
        print("tessarin_fuzz: %s no longer fails: drop its \"known\" mark" % name)
    print("tessarin_fuzz: %d cases in %.0f s: %d met a known fault, %d were beyond what the"
          " sanitizers can host" % (cases, options.seconds, known_met, unhostable))
    return 1 if failed else 0


def replay(path):
    with open(path) as f:
        case = json.load(f)
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        os.environ["TMPDIR"] = folder
        progress = Progress(os.path.join(folder, "progress"))
        progress.start(case, -1)
        run_case(case, progress)
    print("no failure")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("seconds", type=float, nargs="?", default=30)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--corpus", default=DEFAULT_CORPUS)
    parser.add_argument("--artifacts", default="tessarin-fuzz-artifacts")
    parser.add_argument("--replay")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--until", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--corpus-from", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--progress", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.replay:
        replay(options.replay)
    elif options.child:
        child(options)
    else:
        sys.exit(parent(options))


if __name__ == "__main__":
    main()
