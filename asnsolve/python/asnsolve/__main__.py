"""python3 -m asnsolve: the solver with a conventional command line.

Reads a "p asn" problem, prints the solver's report and writes the matching
in the format of "output.flow". The report is the asnsolve program's own,
through the same reader and solver.
"""
import argparse
import math
import os
import sys

from . import __version__, _core

EPILOG = """\
exit status:
  0  solved: the report on standard output, the matching in FILE
  1  malformed input (the reader's numbered message on standard output)
  2  no matching covers every node of the smaller side, or a bad option
     (the option's message on standard error)
  3  the result file could not be written
  4  standard output could not be written
  9  not enough memory

input format (INFILE), one line each:
  c text                 a comment
  p asn N M              the problem line: N nodes in all, M arcs
  n ID                   a node of the tail side, IDs 1, 2, 3, ... in order
  a TAIL HEAD COST       an arc from a tail node to one of the nodes after
                         them, COST a signed 32-bit integer
  the smaller side is matched completely at least total cost

result format (FILE), one line per node of the smaller side:
  f I J -COST            node I matched to node J by an arc of cost COST
"""


def scale_factor(text):
    value = float(text)
    if not (value > 1 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be a finite number above 1: {text!r}")
    return value


def parse_args(argv):
    ap = argparse.ArgumentParser(
        prog="python3 -m asnsolve",
        description="Least-cost assignment by cost scaling: solves the problem in INFILE (or "
        "standard input), prints the report and writes the matching to FILE.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    ap.add_argument("--scale", metavar="S", type=scale_factor, default=10.0,
                    help="the scale factor of epsilon, above 1 (default 10)")
    ap.add_argument("-o", metavar="FILE", dest="output", default="output.flow",
                    help='the result file (default "output.flow"; "-" for standard output), '
                    "written whole or not at all")
    ap.add_argument("infile", metavar="INFILE", nargs="?", default="-",
                    help='the problem (default or "-": standard input)')
    args = ap.parse_args(argv)
    if args.infile == "-":
        fd = sys.stdin.fileno()
    else:
        try:
            fd = os.open(args.infile, os.O_RDONLY)
        except OSError as e:
            ap.error(f"can't open '{args.infile}': {e.strerror}")
    return args, fd


def main(argv=None):
    args, fd = parse_args(argv)
    out = sys.stdout
    run = _core.TextSolve(fd, args.scale)
    to_stdout = args.output == "-"
    if run.status == _core.SOLVED and not to_stdout:
        run.write_flow(args.output)
    try:
        out.write(_core.variant_line() + "\n" + run.report())
        out.flush()
    except OSError:
        # nothing more can be said there; the exit must not try again
        os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
        return run.status or _core.NO_REPORT
    if run.status == _core.SOLVED and to_stdout:
        run.write_flow_fd(out.fileno(), "-")
    return run.status


if __name__ == "__main__":
    sys.exit(main())
