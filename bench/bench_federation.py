"""Federated reads: planning a three-unit query, and the whole round trip of
10000 root documents (plan, every unit on its own SQLite database, merge,
finalize) against the same query planned and run on one SQLite database.

Run with: PYTHONPATH=build/python python3 bench/bench_federation.py
"""
import sqlite3

import quorvel_py
from bench_query import per_call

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
        names = [d[0] for d in cursor.description]
        out = reg.restore_rows(stmt["rowShape"], [dict(zip(names, r)) for r in cursor])
    return out


def main():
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
