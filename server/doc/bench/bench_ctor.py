"""Constructors of the request and document objects against plain Python
classes whose __init__ assigns the same attributes in the same order, in one
run.  Each line gives the time of one construction and how many times slower
the server class is than its reference (below 1: faster).

"made+dropped" times construction followed by destruction, the steady state
of a server that reads and answers requests (VelkornDocument's own __del__,
which cleans up its temporary file and page streams, has no counterpart in
the reference; VelkornAddfield's count keeping has).  "kept" keeps the objects
alive while timed: objects with 30 or more attributes then pay mostly for
fresh memory of their large attribute tables, in both columns alike.

    VK_MODULE_DIR=<build>/modules /usr/bin/python3 server/doc/bench/bench_ctor.py
"""
import collections
import gc
import os
import sys
import time

sys.path.insert(0, os.environ.get("VK_MODULE_DIR", "build/modules"))
import velkorn_baseobj  # noqa: E402
import velkorn_doc  # noqa: E402


def default_expr(value, refs):
    if value is None or isinstance(value, (bool, int, str)):
        return repr(value)
    for cls, expr in ((list, "[]"), (dict, "{}"), (collections.OrderedDict, "OrderedDict()")):
        if type(value) is cls and not value:
            return expr
    if type(value) in refs:
        return refs[type(value)] + "()"
    raise TypeError("no reference default for %r" % (value,))


def make_reference(name, instance, refs, base=None, prefix="", extra=""):
    """Source of a plain class assigning instance's attributes in order
    (those a base already assigns are left to the base's __init__)."""
    skip = set(vars(base[1])) if base else set()
    lines = ["class %s(%s):" % (name, base[0] if base else "object"),
             "    def __init__(self%s):" % extra]
    if base:
        lines.append("        super().__init__()")
    lines += ["        " + line for line in prefix.splitlines()]
    for key, value in vars(instance).items():
        if key in skip:
            continue
        expr = "_encoding" if key == "_encoding" else default_expr(value, refs)
        lines.append("        self.%s = %s" % (key, expr))
    return "\n".join(lines) + "\n"


def build_references():
    vd = velkorn_doc
    refs = {vd.VelkornFulltext: "PyFulltext"}
    base = vd.velkorn_baseobj.VelkornBaseObject()
    src = [
        make_reference("PyFulltext", vd.VelkornFulltext(), refs),
        make_reference("PyBaseObject", base, refs),
        make_reference("PyReq", vd.kvqReq(), refs, ("PyBaseObject", base)),
        make_reference("PyDocument", vd.VelkornDocument(), refs, ("PyBaseObject", base),
                       prefix="self.options = None\nself.alarm = None"),
        make_reference("PyAddfield", vd.VelkornAddfield(), refs, extra=", _encoding='utf-8'")
        + "        PyAddfield.count += 1\n"
        "    def __del__(self):\n"
        "        PyAddfield.count -= 1\n"
        "PyAddfield.count = 0\n",
        make_reference("PySearch", vd.VelkornSearch(), refs),
        make_reference("PyWorkflow", vd.VelkornWorkflow(), refs, ("PyBaseObject", base)),
    ]
    ns = {"OrderedDict": collections.OrderedDict}
    exec("".join(src), ns)
    return ns


def per_call(factory, keep_alive, n=3000, repeat=9):
    best = float("inf")
    for _ in range(repeat):
        keep = [None] * n
        gc.disable()
        t0 = time.perf_counter()
        if keep_alive:
            for i in range(n):
                keep[i] = factory()
        else:
            for i in range(n):
                factory()
        t = time.perf_counter() - t0
        gc.enable()
        del keep
        best = min(best, t)
    return best / n * 1e6


def main():
    ref = build_references()
    vd = velkorn_doc
    cases = [
        ("VelkornBaseObject()", vd.velkorn_baseobj.VelkornBaseObject, ref["PyBaseObject"]),
        ("kvqReq()", vd.kvqReq, ref["PyReq"]),
        ("VelkornDocument()", vd.VelkornDocument, ref["PyDocument"]),
        ("VelkornAddfield()", vd.VelkornAddfield, ref["PyAddfield"]),
        ("VelkornFulltext()", vd.VelkornFulltext, ref["PyFulltext"]),
        ("VelkornSearch()", vd.VelkornSearch, ref["PySearch"]),
        ("VelkornWorkflow()", vd.VelkornWorkflow, ref["PyWorkflow"]),
    ]
    for label, cls, pycls in cases:
        # the reference must build the very same attribute table
        a, b = vars(cls()), vars(pycls())
        assert list(a) == list(b), label
        assert all(type(a[k]).__name__ == type(b[k]).__name__ or k == "ftx" for k in a), label
        cols = []
        for keep_alive in (False, True):
            t_cls, t_ref = per_call(cls, keep_alive), per_call(pycls, keep_alive)
            cols.append("%6.2f us (reference %6.2f) ratio %.2f" % (t_cls, t_ref, t_cls / t_ref))
        print("%-21s made+dropped %s   kept %s" % (label, cols[0], cols[1]))

if __name__ == "__main__":
    main()
