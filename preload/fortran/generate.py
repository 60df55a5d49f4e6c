#!/usr/bin/env python3
"""Makes the preload library's Fortran entry points from calls.txt (the build runs it).

    generate.py calls.txt OUTPUT.cpp

Each call of the table gets one function that takes the Fortran arguments (every one by
reference, handles as MPI_Fint, statuses as integer arrays, ierror last), converts them with the
MPI's own _f2c and _c2f functions and calls the library's C wrapper of the call, so that a
Fortran call goes through the same watch as a C one and never through the MPI's own Fortran
binding (which in some MPIs calls the C name again). That function is exported under the four
names that Fortran compilers give it (mpi_send_, mpi_send, mpi_send__, MPI_SEND), under Open MPI's
internal name that its mpi_f08 module calls (ompi_send_f), and, under MPICH, for calls without a
choice buffer, as the mpi_f08 entry point (mpi_barrier_f08_): MPICH's mpi_f08 calls with a
buffer reach the C wrappers already, those without one call PMPI_ directly.
"""

import re
import sys

HANDLES = {
    "MPI_Comm": ("Comm", "MPI_COMM_NULL"),
    "MPI_Datatype": ("Type", "MPI_DATATYPE_NULL"),
    "MPI_Op": ("Op", "MPI_OP_NULL"),
    "MPI_Group": ("Group", "MPI_GROUP_NULL"),
    "MPI_Info": ("Info", "MPI_INFO_NULL"),
    "MPI_Errhandler": ("Errhandler", "MPI_ERRHANDLER_NULL"),
    "MPI_Request": ("Request", "MPI_REQUEST_NULL"),
    "MPI_Message": ("Message", "MPI_MESSAGE_NULL"),
}

ARG = re.compile(r"^(?P<type>(const )?[A-Za-z_]+\**) (?P<name>\w+)(\[(?P<size>\w*)\])?(:(?P<role>\w+))?$")


class Arg:
    def __init__(self, text):
        match = ARG.match(text.strip())
        if not match:
            raise SystemExit("calls.txt: cannot read the argument %r" % text)
        self.type = match["type"]
        self.name = match["name"]
        self.array = match["size"] is not None
        self.size = match["size"] or ""
        self.role = match["role"] or ""
        self.base = self.type.replace("const ", "").rstrip("*")
        self.pointer = self.type.endswith("*")

    def is_buffer(self):
        return self.base == "void" and self.role != "detached"


class Call:
    def __init__(self, line):
        name, _, rest = line.partition(" ")
        rest = rest.strip()
        self.mpi4 = rest.startswith("mpi4 ")
        if self.mpi4:
            rest = rest[len("mpi4 "):]
        self.name = name
        self.args = [Arg(a) for a in rest.split(",")] if rest else []


def read_table(path):
    calls = []
    with open(path) as table:
        for line in table:
            line = line.split("#", 1)[0].strip()
            if line:
                calls.append(Call(line))
    return calls


def fortran_params(call):
    """The Fortran side's parameters, then the hidden lengths of its strings."""
    params, hidden = [], []
    for a in call.args:
        if a.is_buffer():
            params.append("void* %s" % a.name)
        elif a.base == "char":
            params.append("const char* %s" % a.name)
            hidden.append("std::size_t %s_len" % a.name)
        elif a.role == "detached":
            params.append("void* %s" % a.name)
        elif a.base == "MPI_Aint":
            params.append("const MPI_Aint* %s" % a.name)
        elif (a.pointer or a.array) and not a.type.startswith("const"):
            params.append("MPI_Fint* %s" % a.name)
        else:
            params.append("const MPI_Fint* %s" % a.name)
    return params + ["MPI_Fint* ierror"] + hidden


def body(call):
    """The conversions before the C call, its arguments, and the conversions after it."""
    pre, args, post = [], [], []
    flag = next((a for a in call.args if a.role == "logical"), None)
    stored = "rc, c_%s != 0" % flag.name if flag else "rc"
    requests = next((a for a in call.args if a.base == "MPI_Request" and a.array), None)
    for a in call.args:
        n, c = a.name, "c_" + a.name
        if a.is_buffer():
            args.append("buffer_arg(%s)" % n)
        elif a.role == "detached":
            pre.append("void* %s = nullptr;" % c)
            args.append("&" + c)
            post.append("Flavour::detached(%s, %s);" % (n, c))
        elif a.base == "char":
            pre.append("const FortranString %s(%s, %s_len);" % (c, n, n))
            args.append("%s.c_str()" % c)
        elif a.base == "MPI_Status":
            if a.array:
                pre.append("Statuses<Flavour> %s(%s, *%s);" % (c, n, requests.size))
                pre.append("if (!%s.ok()) { set_error(ierror, MPI_ERR_NO_MEM); return; }" % c)
                args.append("%s.get()" % c)
                post.append("%s.store(%s, *%s);" % (c, stored, a.size))
            else:
                pre.append("Status<Flavour> %s(%s);" % (c, n))
                args.append("%s.get()" % c)
                post.append("%s.store(%s);" % (c, stored))
        elif a.base == "MPI_Request" and a.array:
            pre.append("Requests %s(%s, *%s);" % (c, n, a.size))
            pre.append("if (!%s.ok()) { set_error(ierror, MPI_ERR_NO_MEM); return; }" % c)
            args.append("%s.get()" % c)
            post.append("%s.store(rc);" % c)
        elif a.base == "MPI_Datatype" and a.array:
            count = {"alltoallw": "alltoallw_count(c_comm)",
                     "neighbor_in": "neighbor_counts(c_comm).in",
                     "neighbor_out": "neighbor_counts(c_comm).out"}[a.size]
            pre.append("Datatypes %s(%s, [&] { return %s; });" % (c, n, count))
            pre.append("if (!%s.ok()) { set_error(ierror, MPI_ERR_NO_MEM); return; }" % c)
            args.append("%s.get()" % c)
        elif a.base in HANDLES:
            kind, null = HANDLES[a.base]
            if not a.pointer:
                # First: the datatype arrays' lengths need the communicator.
                pre.insert(0, "const %s %s = PMPI_%s_f2c(*%s);" % (a.base, c, kind, n))
                args.append(c)
            else:
                first = "PMPI_%s_f2c(*%s)" % (kind, n) if a.role == "inout" else null
                pre.append("%s %s = %s;" % (a.base, c, first))
                args.append("&" + c)
                post.append("if (rc == MPI_SUCCESS) { *%s = PMPI_%s_c2f(%s); }" % (n, kind, c))
        elif a.role == "weights":
            args.append("weights_arg(%s)" % n)
        elif a.role == "logical":
            pre.append("int %s = 0;" % c)
            args.append("&" + c)
            post.append("if (rc == MPI_SUCCESS) { *%s = logical(%s); }" % (n, c))
        elif a.role == "index" and a.array:
            args.append(n)
            post.append("if (rc == MPI_SUCCESS) { one_based(%s, *%s); }" % (n, a.size))
        elif a.role == "index":
            pre.append("int %s = MPI_UNDEFINED;" % c)
            args.append("&" + c)
            post.append("if (rc == MPI_SUCCESS) { *%s = one_based(%s); }" % (n, c))
        elif a.pointer or a.array:
            args.append(n)
        else:
            args.append("*" + n)
    return pre, args, post


def lower(call):
    return "mpi_" + call.name.lower()


def generate(calls):
    out = [
        "// Made by preload/fortran/generate.py from preload/fortran/calls.txt: edit those instead.",
        "// clang-format off",
        '#include "fortran/conversions.h"',
        "",
        "namespace ostrel::fortran {",
        "namespace {",
    ]
    for call in calls:
        params = fortran_params(call)
        pre, args, post = body(call)
        guard = call.mpi4
        if guard:
            out.append("#if MPI_VERSION >= 4")
        out.append("template <class Flavour>")
        out.append("[[gnu::always_inline]] inline void %s(%s) noexcept {" % (call.name, ", ".join(params)))
        out += ["    " + line for line in pre]
        out.append("    const int rc = MPI_%s(%s);" % (call.name, ", ".join(args)))
        out += ["    " + line for line in post]
        out.append("    set_error(ierror, rc);")
        out.append("}")
        if guard:
            out.append("#endif")
    out += ["}  // namespace", "}  // namespace ostrel::fortran", ""]
    out.append('extern "C" {')
    for call in calls:
        params = ", ".join(fortran_params(call))
        names = [p.rsplit(" ", 1)[1].lstrip("*") for p in fortran_params(call)]
        forward = ", ".join(names)
        entry = lower(call) + "_"
        if call.mpi4:
            out.append("#if MPI_VERSION >= 4")
        out.append("OSTREL_FORTRAN_EXPORT void %s(%s) noexcept {" % (entry, params))
        out.append("    ostrel::fortran::%s<ostrel::fortran::Mpif>(%s);" % (call.name, forward))
        out.append("}")
        for alias in (lower(call), lower(call) + "__", "MPI_" + call.name.upper()):
            out.append('OSTREL_FORTRAN_EXPORT void %s(%s) noexcept __attribute__((alias("%s")));'
                       % (alias, params, entry))
        out.append("#ifdef OPEN_MPI")
        out.append('OSTREL_FORTRAN_EXPORT void ompi_%s_f(%s) noexcept __attribute__((alias("%s")));'
                   % (call.name.lower(), params, entry))
        out.append("#endif")
        if not any(a.is_buffer() for a in call.args):
            out.append("#ifdef MPICH")
            out.append("OSTREL_FORTRAN_EXPORT void %s_f08_(%s) noexcept {" % (lower(call), params))
            out.append("    ostrel::fortran::%s<ostrel::fortran::F08>(%s);" % (call.name, forward))
            out.append("}")
            out.append("#endif")
        if call.mpi4:
            out.append("#endif")
    out.append('}  // extern "C"')
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: generate.py calls.txt OUTPUT.cpp")
    text = generate(read_table(sys.argv[1]))
    try:
        with open(sys.argv[2]) as old:
            if old.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(sys.argv[2], "w") as new:
        new.write(text)


if __name__ == "__main__":
    main()
