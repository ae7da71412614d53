"""Defaults filled by post-processing and by the write path: a document
missing many defaulted fields costs time linear in their number, whatever
order the selection names them in."""
import random

import quorvel_py

from common import compare, print_table

FIELDS = 800
DOCS = 1000


def registry():
    reg = quorvel_py.Registry()
    fields = {f"f{i:04d}": {"type": "int", "default": i} for i in range(FIELDS)}
    reg.register({"name": "Wide", "collection": "wide", "timestamps": False, "fields": fields})
    return reg, sorted(fields)


def read_defaults(reg, names):
    plan = reg.plan_query("Wide { " + " ".join(names) + " }")
    docs = [{"_id": i} for i in range(DOCS)]
    return lambda: reg.prepare_query(plan["postprocess"], docs)


def main():
    reg, names = registry()
    shuffled = list(names)
    random.Random(7).shuffle(shuffled)
    docs = [{"_id": i} for i in range(DOCS)]
    complete = [dict.fromkeys(names, 0)] * DOCS
    rows = [
        *compare(f"read defaults, {FIELDS} fields x {DOCS} docs, shuffled", read_defaults(reg, shuffled),
                 {"same, selection in sorted order": read_defaults(reg, names)}, rounds=5),
        *compare(f"write defaults, {FIELDS} fields x {DOCS} docs",
                 lambda: [reg.apply_write_defaults("Wide", d) for d in docs],
                 {"same, document complete": lambda: [reg.apply_write_defaults("Wide", d) for d in complete]},
                 rounds=5),
    ]
    print_table("Defaults (ratio near 1: cost independent of the order fields are filled in)", rows)


if __name__ == "__main__":
    main()
