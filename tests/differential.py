"""Differential runs: random schemas, documents and queries, each query
planned once and run on the document engine and the three SQL engines;
the final documents must agree (in order where the query sorts, as
multisets otherwise).

The default suite runs a fixed seed (test_differential.py). A large run,
any seed, prints agreement per backend and per mismatch class:

    PYTHONPATH=$PWD/build/python python3 tests/differential.py --seed 7 --queries 3000

Known differences (docs/semantics.md) are classified, not hidden: a
mismatch is reported under the first class whose test holds, "other" when
none does.
"""
import argparse
import json
import math
import random
import sys
from collections import Counter

import quorvel_py

FIELD_TYPES = ["string", "int", "double", "boolean"]
POOLS = {
    "string": ["", "a", "A", "b", "ab", "aB", "é", "日本", "Zed", " a", "a%", "x_y"],
    "int": [-3, 0, 1, 2, 7, 2**53 + 1, 2**53],
    "double": [-1.5, 0.0, 0.5, 1.0, 2.0, 2.5, 1e300],
    "boolean": [True, False],
}
# Values a condition may compare with, per field type: the stored values and
# numbers of the other kind.
PROBES = {
    "string": POOLS["string"] + ["zz"],
    "int": POOLS["int"] + [1.0, 1.5, 2**53 + 0.0, -4],
    "double": POOLS["double"] + [1, 2, 0, 3],
    "boolean": [True, False],
}
REGEXES = ["^a", "a$", "b", "^$", "é", "A", "^[a-z]+$", "日", "."]


def make_schema(rng, name):
    count = rng.randint(2, 5)
    fields = {}
    for i in range(count):
        ftype = rng.choice(FIELD_TYPES)
        fields[f"{ftype[0]}{i}"] = ftype
    # "zid" closes every sort: unique, and after every other key by name (a
    # sort of several keys is planned only with its keys in name order).
    return {"name": name, "collection": name.lower() + "s", "timestamps": False,
            "fields": {"_id": "string", **fields, "zid": "string"}}


def make_docs(rng, defn, n):
    docs = []
    for k in range(n):
        doc = {"_id": f"d{k:02d}", "zid": f"z{n - k:02d}"}
        for fname, ftype in defn["fields"].items():
            if fname in doc:
                continue
            roll = rng.random()
            if roll < 0.15:
                continue  # absent
            doc[fname] = None if roll < 0.3 else rng.choice(POOLS[ftype])
        docs.append(doc)
    return docs


class QueryGen:
    def __init__(self, rng, defn):
        self.rng = rng
        self.fields = {k: v for k, v in defn["fields"].items() if k not in ("_id", "zid")}
        self.model = defn["name"]

    def field(self):
        return self.rng.choice(list(self.fields))

    def value(self, ftype):
        return self.rng.choice(PROBES[ftype] + [None] * 1)

    def field_cond(self, depth=0):
        rng, name = self.rng, self.field()
        ftype = self.fields[name]
        op = rng.choice(["lit", "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$exists",
                         "$not", "$regex", "range", "empty", "undeclared"])
        if op == "lit":
            return {name: self.value(ftype)}
        if op in ("$eq", "$ne"):
            return {name: {op: self.value(ftype)}}
        if op in ("$gt", "$gte", "$lt", "$lte"):
            return {name: {op: rng.choice(PROBES[ftype])}}
        if op == "range":
            return {name: {"$gt": rng.choice(PROBES[ftype]), "$lte": rng.choice(PROBES[ftype])}}
        if op in ("$in", "$nin"):
            return {name: {op: rng.sample(PROBES[ftype] + [None], rng.randint(0, 3))}}
        if op == "$exists":
            return {name: {"$exists": rng.choice([True, False, 1, 0, None, ""])}}
        if op == "$not":
            inner = rng.choice([{"$eq": self.value(ftype)}, {"$gt": rng.choice(PROBES[ftype])},
                                {"$in": rng.sample(PROBES[ftype] + [None], 2)}])
            return {name: {"$not": inner}}
        if op == "$regex" and ftype == "string":
            cond = {"$regex": rng.choice(REGEXES)}
            if rng.random() < 0.4:
                cond["$options"] = "i"
            return {name: cond}
        if op in ("empty", "$regex"):
            return {name: {}}
        return {name.upper() if rng.random() < 0.5 else "zz" + name: self.value(ftype)}

    def condition(self, depth=0):
        rng = self.rng
        roll = rng.random()
        if depth < 2 and roll < 0.3:
            op = rng.choice(["$and", "$or", "$nor"])
            members = [self.condition(depth + 1) for _ in range(rng.randint(1, 3))]
            if rng.random() < 0.1:
                members.append({})
            return {op: members}
        if roll < 0.4:
            out = {}
            for _ in range(2):
                out.update(self.field_cond())
            return out
        if roll < 0.45:
            return {}
        return self.field_cond()

    def sort(self):
        keys = self.rng.sample(list(self.fields), min(len(self.fields), self.rng.randint(1, 2)))
        keys = sorted(keys) + ["zid"]  # a total order, so pages agree
        return {k: self.rng.choice([1, -1]) for k in keys}

    def query(self):
        """(kind, payload): "find" a GQL text and its parameters, "count"
        and "exists" a condition, "group" a grouping."""
        rng = self.rng
        kind = rng.choices(["find", "sorted", "count", "exists", "group"], [5, 3, 2, 1, 1])[0]
        cond = self.condition()
        select = " ".join(sorted(rng.sample(list(self.fields), rng.randint(1, len(self.fields)))))
        if kind == "find":
            return "find", (f"{self.model}($condition: @c) {{ {select} }}", {"c": cond})
        if kind == "sorted":
            params = {"c": cond, "s": self.sort()}
            args = "$condition: @c, $sort: @s"
            if rng.random() < 0.5:
                params["n"] = rng.randint(1, 5)
                args += ", $limit: @n"
            if rng.random() < 0.4:
                params["k"] = rng.randint(1, 4)
                args += ", $skip: @k"
            return "find", (f"{self.model}({args}) {{ {select} }}", params)
        if kind == "count":
            return "count", cond
        if kind == "exists":
            return "exists", cond
        key = self.field()
        agg_field = self.field()
        agg = {"n": {"$count": "*"}}
        if self.fields[agg_field] in ("int", "double"):
            agg[rng.choice(["s", "lo", "hi"])] = {rng.choice(["$sum", "$min", "$max"]): agg_field}
        group = {"by": [key], "agg": agg}
        params = {"c": cond, "g": group}
        args = "$condition: @c, $group: @g"
        if rng.random() < 0.4:
            params["h"] = {"n": {rng.choice(["$gt", "$ne", "$lte"]): rng.randint(0, 3)}}
            args += ", $having: @h"
        return "group", (f"{self.model}({args}) {{ {key} {' '.join(agg)} }}", params)


def canonical_number(v):
    # Integral floats compare with ints: an int stored in a float column reads
    # back as a float (documented); the figures "ignoring representation" use it.
    if isinstance(v, float) and math.isfinite(v) and v == int(v) and abs(v) < 2**53:
        return int(v)
    return v


def canonical(doc, loose):
    if loose and isinstance(doc, dict):
        doc = {k: canonical_number(v) for k, v in doc.items()}
    return json.dumps(doc, sort_keys=True, default=repr)


def same(a, b, ordered, loose):
    if isinstance(a, list) and isinstance(b, list):
        ca, cb = [canonical(d, loose) for d in a], [canonical(d, loose) for d in b]
        return ca == cb if ordered else sorted(ca) == sorted(cb)
    return a == b


class Outcome:
    """One query's result on one engine: a value, or the refusal's message."""

    def __init__(self, value=None, refused=None, error=None):
        self.value, self.refused, self.error = value, refused, error


def run_one(engine, reg, kind, payload, plan_cache):
    from engines import Documents, TranslationRefused

    try:
        if kind == "find" or kind == "group":
            gql, params = payload
            if "plan" not in plan_cache:
                plan_cache["plan"] = reg.plan_query(gql, params)
            plan = plan_cache["plan"]
            docs = engine.finalize(reg, plan, engine.run_plan(reg, plan))
            return Outcome(Documents(docs, plan))
        if kind == "count":
            if "plan" not in plan_cache:
                plan_cache["plan"] = reg.plan_count(MODEL_OF[id(reg)], payload)
            return Outcome(engine.execute(reg, plan_cache["plan"]))
        if "plan" not in plan_cache:
            plan_cache["plan"] = reg.plan_exists(MODEL_OF[id(reg)], payload)
        return Outcome(engine.execute(reg, plan_cache["plan"]) is not None)
    except TranslationRefused as exc:
        return Outcome(refused=str(exc))
    except Exception as exc:  # noqa: BLE001 - a failing statement is a finding
        return Outcome(error=f"{type(exc).__name__}: {exc}")


MODEL_OF = {}


def present_nulls_only(cond):
    """The condition with every equality to null narrowed to present nulls,
    which is what SQL's {"f": null} means (the document engine's also matches
    absent fields)."""
    if not isinstance(cond, dict):
        return cond
    parts = []
    for key, v in cond.items():
        if key in ("$and", "$or", "$nor") and isinstance(v, list):
            parts.append({key: [present_nulls_only(m) for m in v]})
        elif v is None:
            parts.append({"$and": [{key: None}, {key: {"$exists": True}}]})
        elif isinstance(v, dict) and "$eq" in v and v["$eq"] is None:
            rest = {op: x for op, x in v.items() if op != "$eq"}
            parts.append({"$and": [{key: None}, {key: {"$exists": True}}] + ([{key: rest}] if rest else [])})
        elif isinstance(v, dict) and v.get("$not") == {"$eq": None}:
            rest = {op: x for op, x in v.items() if op != "$not"}
            parts.append({"$and": [{"$or": [{key: {"$ne": None}}, {key: {"$exists": False}}]}]
                          + ([{key: rest}] if rest else [])})
        else:
            parts.append({key: v})
    if not parts:
        return {}
    return parts[0] if len(parts) == 1 else {"$and": parts}


def with_condition(kind, payload, cond):
    if kind in ("count", "exists"):
        return cond
    gql, params = payload
    return gql, dict(params, c=cond)


def condition_of(kind, payload):
    return payload if kind in ("count", "exists") else payload[1]["c"]


def mismatch_class(kind, payload, mongo, other, rerun):
    """The documented class of a disagreement (docs/semantics.md), or "other".
    `rerun(kind, payload)` runs another query on the document engine."""
    ordered = getattr(mongo.value, "ordered", False)
    if isinstance(mongo.value, list) and same(mongo.value, other.value, ordered, loose=True):
        return "int read back as float"
    cond = condition_of(kind, payload)
    narrowed = present_nulls_only(cond)
    if narrowed != cond:
        alt = rerun(kind, with_condition(kind, payload, narrowed))
        if alt.error is None and same(alt.value, other.value, ordered, loose=True):
            return "null matches present nulls only"
    if "$regex" in json.dumps(cond):
        return "regex dialect"
    return "other"


def data_set(seed, index):
    rng = random.Random(f"{seed}/{index}")
    defn = make_schema(rng, f"Item{index}")
    return rng, defn, make_docs(rng, defn, rng.randint(6, 14))


class Tally:
    def __init__(self):
        self.runs = Counter()       # backend -> queries both sides ran
        self.agree = Counter()      # backend -> of those, agreeing
        self.agree_loose = Counter()
        self.refused = Counter()    # backend -> SQL refused a query the document engine ran
        self.errors = Counter()     # backend -> statement failed on the server
        self.classes = Counter()    # (backend, class)
        self.examples = {}

    def add(self, backend, kind, payload, mongo, other, rerun):
        if mongo.error or mongo.refused:
            return
        if other.refused:
            self.refused[backend] += 1
            return
        if other.error:
            self.errors[backend] += 1
            self.examples.setdefault((backend, "error"), (kind, payload, other.error))
            return
        self.runs[backend] += 1
        ordered = getattr(mongo.value, "ordered", False)
        if same(mongo.value, other.value, ordered, loose=False):
            self.agree[backend] += 1
            self.agree_loose[backend] += 1
            return
        if same(mongo.value, other.value, ordered, loose=True):
            self.agree_loose[backend] += 1
        cls = mismatch_class(kind, payload, mongo, other, rerun)
        self.classes[(backend, cls)] += 1
        self.examples.setdefault((backend, cls), (kind, payload, (list(mongo.value) if isinstance(mongo.value, list) else mongo.value, list(other.value) if isinstance(other.value, list) else other.value)))

    def table(self):
        lines = ["backend   ran  agree  agree%  ignoring-int/float%  refused  errors"]
        for b in sorted(self.runs.keys() | self.refused.keys() | self.errors.keys()):
            ran = self.runs[b]
            pct = 100.0 * self.agree[b] / ran if ran else 0.0
            loose = 100.0 * self.agree_loose[b] / ran if ran else 0.0
            lines.append(f"{b:9} {ran:5} {self.agree[b]:6} {pct:7.2f} {loose:20.2f} {self.refused[b]:8} {self.errors[b]:7}")
        lines.append("mismatches by class:")
        for (b, cls), n in sorted(self.classes.items()):
            lines.append(f"  {b:9} {cls:36} {n}")
        return "\n".join(lines)


def run(engines, seed, queries, per_set=40):
    """Runs `queries` generated queries over data sets of `per_set` queries each
    on `engines` (name -> engine, "mongo" first); returns the tally."""
    tally = Tally()
    for index in range(math.ceil(queries / per_set)):
        rng, defn, docs = data_set(seed, index)
        reg = quorvel_py.Registry()
        reg.register(defn)
        MODEL_OF[id(reg)] = defn["name"]
        for engine in engines.values():
            engine.load(defn, docs)
        gen = QueryGen(rng, defn)
        for _ in range(min(per_set, queries - index * per_set)):
            kind, payload = gen.query()
            cache = {}
            try:
                outcomes = {name: run_one(e, reg, kind, payload, cache) for name, e in engines.items()}
            except RuntimeError:
                continue  # the planner refused the query itself: no engine runs it
            mongo = outcomes.pop("mongo")

            def rerun(kind2, payload2):
                return run_one(engines["mongo"], reg, kind2, payload2, {})

            for backend, out in outcomes.items():
                tally.add(backend, kind, payload, mongo, out, rerun)
    return tally


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--queries", type=int, default=2400)
    parser.add_argument("--examples", action="store_true", help="print one example per mismatch class")
    args = parser.parse_args(argv)

    import dbservers
    import engines as eng
    import sql_engines

    pg, maria = dbservers.start_postgres(), dbservers.start_mariadb()
    try:
        opened = {"mongo": eng.DocumentEngine(), "sqlite": eng.SqlEngine(sql_engines.SqliteEngine()),
                  "postgres": eng.SqlEngine(sql_engines.PostgresEngine(pg, "qv_diff")),
                  "mysql": eng.SqlEngine(sql_engines.MysqlEngine(maria, "qv_diff"))}
        tally = run(opened, args.seed, args.queries)
        print(f"seed {args.seed}, {args.queries} queries")
        print(tally.table())
        if args.examples:
            for key, example in sorted(tally.examples.items()):
                print(key, json.dumps(example, default=repr, ensure_ascii=False)[:600])
    finally:
        pg.stop()
        maria.stop()


if __name__ == "__main__":
    sys.path.insert(0, __import__("os").path.dirname(__file__))
    main()
