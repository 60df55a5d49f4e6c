#!/usr/bin/env python3
"""Every MPI call that the preload library wraps in C has its Fortran entry points too, under
the four names Fortran compilers give it and, built against Open MPI, the name its mpi_f08
module calls: a wrapper added to the C side without its line in fortran/calls.txt fails here.

    fortran_entries_check.py LIBRARY
"""

import re
import subprocess
import sys


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True,
                         check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if " T " in line}


def main():
    symbols = exported(sys.argv[1])
    c_wrappers = sorted(s for s in symbols if re.fullmatch(r"MPI_[A-Z][a-z0-9_]*", s))
    open_mpi = any(s.startswith("ompi_") for s in symbols)
    missing = []
    for c in c_wrappers:
        name = c[len("MPI_"):].lower()
        wanted = ["mpi_%s_" % name, "mpi_%s" % name, "mpi_%s__" % name, "MPI_" + name.upper()]
        if open_mpi:
            wanted.append("ompi_%s_f" % name)
        missing += ["%s (for %s)" % (w, c) for w in wanted if w not in symbols]
    if not c_wrappers:
        print("no C wrappers found in %s" % sys.argv[1])
        return 1
    if missing:
        print("Fortran entry points missing:\n  " + "\n  ".join(missing))
        return 1
    print("%d C wrappers, each with its Fortran entry points" % len(c_wrappers))
    return 0


if __name__ == "__main__":
    sys.exit(main())
