"""Federated reads: the in-memory join of 10000 roots and 100000 documents
against a Python hash join, and its cost per document by size (bench_relations
prints that table); planning a three-unit query, and the whole round trip of
10000 root documents (plan, every unit on its own SQLite database, merge,
finalize) against the same query planned and run on one SQLite database.

Run with: PYTHONPATH=build/python python3 bench/bench_federation.py
"""
import json
import sqlite3
import statistics

import quorvel_py
from common import compare, interleaved, per_call, print_table

ROOTS = 10000
GQL = "Post($sort: @s) { title author { name } likes { stars } }"
PARAMS = {"s": {"title": 1}}
SOURCES = {"sources": {"default": "sqlite", "users": "sqlite", "likes": "sqlite"}}

SCHEMAS = [
    ({"name": "Post", "collection": "posts", "fields": {"title": "string", "authorId": "string"},
      "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                    "likes": {"model": "Like", "type": "many", "localField": "_id", "foreignField": "postId"}}},
     "default"),
    ({"name": "User", "collection": "users", "fields": {"name": "string"}}, "users"),
    ({"name": "Like", "collection": "likes", "fields": {"postId": "string", "stars": "int"}}, "likes"),
]


def documents():
    return {
        "posts": [{"_id": f"p{i:05}", "title": f"post {i:05}", "authorId": f"u{i % 500}"} for i in range(ROOTS)],
        "users": [{"_id": f"u{i}", "name": f"user {i}"} for i in range(500)],
        "likes": [{"_id": f"l{i}", "postId": f"p{i % ROOTS:05}", "stars": i % 5} for i in range(2 * ROOTS)],
    }


def load(db, defn, docs):
    cols = ["_id", *defn["fields"]]
    q = ", ".join(f'"{c}"' for c in cols)
    db.execute(f'CREATE TABLE "{defn["collection"]}" ({q}, __present TEXT)')
    db.executemany(f'INSERT INTO "{defn["collection"]}" ({q}, __present) VALUES ({", ".join("?" * (len(cols) + 1))})',
                   [[d.get(c) for c in cols] + ["," + "".join(f"{k}," for k in sorted(d))] for d in docs])
    if "postId" in defn["fields"]:
        db.execute(f'CREATE INDEX likes_post ON "{defn["collection"]}" ("postId")')


def registry(federated):
    reg = quorvel_py.Registry()
    for defn, source in SCHEMAS:
        reg.register(dict(defn, datasource=source) if federated else defn)
    return reg


def run(reg, db, plan):
    out = []
    for cmd in plan["commands"]:
        (stmt,) = reg.dialect_translate("sqlite", cmd)["stmt"]
        cursor = db.execute(stmt["text"], stmt["params"])
        out = reg.restore_rows(stmt["rowShape"], (cursor.description, cursor.fetchall()))
    return out


def join_key(doc, name):
    """The merge's identity-key rule: strings and integers by their text, so
    7 matches "7"; a missing member is keyed as null."""
    v = doc.get(name)
    t = type(v)
    return v if t is str else str(v) if t is int else json.dumps(v, sort_keys=True, separators=(",", ":"))


def python_merge(roots, children):
    """A host's hash join of the same edge: a copy of each root with the
    copies of its children under "likes"."""
    index = {}
    for c in children:
        index.setdefault(join_key(c, "postId"), []).append(c)
    out = []
    for r in roots:
        doc = dict(r)
        doc["likes"] = [dict(c) for c in index.get(join_key(r, "_id"), ())]
        out.append(doc)
    return out


MERGE_PLAN = {"sources": [{"key": "posts"}, {"key": "likes"}],
              "join": {"edges": [{"rel": "likes", "key": "likes", "local": "_id", "foreign": "postId",
                                  "cardinality": "many"}]}}


def merge_inputs(roots, children):
    posts = [{"_id": f"p{i:06}", "title": f"post {i}", "authorId": f"u{i % 500}", "views": i} for i in range(roots)]
    # Children in an order unrelated to their parents', as a separate source returns them.
    likes = [{"_id": f"l{i}", "postId": f"p{(i * 7919) % roots:06}", "stars": i % 5} for i in range(children)]
    return posts, likes


def merge_case(roots=10_000, children=100_000):
    reg = quorvel_py.Registry()
    posts, likes = merge_inputs(roots, children)
    merged = reg.merge_federated(MERGE_PLAN, [posts, likes])
    assert merged == python_merge(posts, likes)
    # The floor: copying the merged documents in C, which the join must do at least.
    copy_plan = {"sources": [{"key": "merged"}]}
    return compare(f"merge_federated, {roots} roots x {children} documents",
                   lambda: reg.merge_federated(MERGE_PLAN, [posts, likes]),
                   {"Python hash join": lambda: python_merge(posts, likes),
                    "floor: copying the merged documents": lambda: reg.merge_federated(copy_plan, [merged])},
                   rounds=5)


def scaling(sizes):
    """Cost per input document of merge_federated, roots and ten times as
    many children; sizes past the per-source limit of 100000 documents are
    left out."""
    reg = quorvel_py.Registry()
    table = []
    for rows in sizes:
        roots = max(rows // 11, 1)
        children = rows - roots
        if children > 100_000:
            continue
        posts, likes = merge_inputs(roots, children)
        times = interleaved({"merge": lambda: reg.merge_federated(MERGE_PLAN, [posts, likes]),
                             "python": lambda: python_merge(posts, likes)}, rounds=3, budget=0.05)
        table.append((rows, statistics.median(times["merge"]) / rows, statistics.median(times["python"]) / rows))
    print("\nmerge_federated scaling (roots + 10x children; a source holds at most 100000 documents)")
    print(f"{'documents':>10} {'ns/doc':>9} {'vs 1st':>8} {'Python ns/doc':>14}")
    for rows, per, python in table:
        print(f"{rows:>10} {per * 1e9:>9.1f} {per / table[0][1] - 1:>+8.0%} {python * 1e9:>14.1f}")
    return table


def main():
    print_table("federation: the in-memory join", merge_case())
    data = documents()
    single_db = sqlite3.connect(":memory:")
    dbs = {source: sqlite3.connect(":memory:") for _, source in SCHEMAS}
    for defn, source in SCHEMAS:
        load(single_db, defn, data[defn["collection"]])
        load(dbs[source], defn, data[defn["collection"]])
    fed, one = registry(True), registry(False)

    def federated():
        plan = fed.plan_federated(GQL, PARAMS, None, SOURCES)
        merged = fed.merge_federated(plan, [run(fed, dbs[u["source"]], u) for u in plan["sources"]])
        return fed.strip_query(plan["postprocess"], fed.prepare_query(plan["postprocess"], merged)["items"])["items"]

    def single():
        plan = one.plan_query(GQL, PARAMS)
        return one.strip_query(plan["postprocess"], one.prepare_query(plan["postprocess"], run(one, single_db, plan))["items"])["items"]

    assert federated() == single()
    print("\nfederation: three units (root, a to-one and a to-many edge on two other sources)")
    print(f"{'case':52} {'per call':>12}")
    print(f"{'plan_federated (3 units)':52} {per_call(lambda: fed.plan_federated(GQL, PARAMS, None, SOURCES)) * 1e6:10.1f}us")
    print(f"{'plan_query of the same query (1 source)':52} {per_call(lambda: one.plan_query(GQL, PARAMS)) * 1e6:10.1f}us")
    print(f"{f'federated round trip, {ROOTS} roots':52} {per_call(federated, 2.0) * 1e3:10.1f}ms")
    print(f"{f'single-source round trip, {ROOTS} roots (SQLite)':52} {per_call(single, 2.0) * 1e3:10.1f}ms")


if __name__ == "__main__":
    main()
