#!/usr/bin/env python3
"""What the preload library exports and what it needs from others, read from the built library:

- every symbol it takes from elsewhere, other than the C and C++ runtime's, is weak: the library
  is loaded into every process of a rank, lldb-server and the launchers' daemons among them, which
  have no MPI, and a strong reference to an MPI symbol stops such a process at its start;
- every MPI call that it wraps in C has its Fortran entry points too, under the four names
  Fortran compilers give it and, built against Open MPI, the name its mpi_f08 module calls: a
  wrapper added to the C side without its line in fortran/calls.txt fails here.

    library_symbols_check.py LIBRARY
"""

import re
import subprocess
import sys


def symbols(library, *flags):
    out = subprocess.run(["nm", "-D", *flags, library], capture_output=True, text=True,
                         check=True).stdout
    return [line.split() for line in out.splitlines() if line.strip()]


def main():
    library = sys.argv[1]
    problems = []
    for fields in symbols(library, "--undefined-only"):
        kind, name = fields[-2], fields[-1]
        if kind == "U" and "@" not in name:  # versioned: glibc, libstdc++, libgcc
            problems.append("strong reference to %s" % name)
    exported = {fields[-1] for fields in symbols(library, "--defined-only") if fields[-2] == "T"}
    c_wrappers = sorted(s for s in exported if re.fullmatch(r"MPI_[A-Z][a-z0-9_]*", s))
    if not c_wrappers:
        problems.append("no C wrappers exported")
    open_mpi = any(s.startswith("ompi_") for s in exported)
    for c in c_wrappers:
        name = c[len("MPI_"):].lower()
        wanted = ["mpi_%s_" % name, "mpi_%s" % name, "mpi_%s__" % name, "MPI_" + name.upper()]
        if open_mpi:
            wanted.append("ompi_%s_f" % name)
        problems += ["no Fortran entry %s for %s" % (w, c) for w in wanted if w not in exported]
    if problems:
        print("%s:\n  %s" % (library, "\n  ".join(problems)))
        return 1
    print("%d C wrappers, each with its Fortran entry points; no strong reference outside the "
          "C and C++ runtime" % len(c_wrappers))
    return 0


if __name__ == "__main__":
    sys.exit(main())
