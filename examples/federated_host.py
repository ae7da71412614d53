"""A host whose schemas live on two data sources: the posts and their
comments in one SQLite database ("default"), the users in another ("users").
One query reads across both:

    plan = reg.plan_federated(gql, params, ctx, {"sources": {"default": "sqlite", "users": "sqlite"}})
    results = [<run unit["commands"] on the source unit["source"]> for unit in plan["sources"]]
    docs = reg.merge_federated(plan, results)            # joined in memory
    <sort docs yourself for every "crossSourceSort" notice in plan["degraded"]>
    prepared = reg.prepare_query(plan["postprocess"], docs)
    final = reg.strip_query(plan["postprocess"], prepared["items"])["items"]

Run with: python3 examples/federated_host.py
"""
import sqlite3

import quorvel_py

SCHEMAS = [
    {"name": "Post", "collection": "posts", "fields": {"title": "string", "authorId": "string"},
     "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                   "comments": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "postId"}}},
    {"name": "Comment", "collection": "comments", "fields": {"text": "string", "postId": "string",
                                                             "writerId": "string"},
     "relations": {"writer": {"model": "User", "type": "one", "localField": "writerId", "foreignField": "_id"}}},
    {"name": "User", "collection": "users", "datasource": "users", "fields": {"name": "string"}},
]
SOURCES = {"sources": {"default": "sqlite", "users": "sqlite"}}

DOCUMENTS = {
    "posts": [{"_id": "p1", "title": "Hello", "authorId": "u1"}, {"_id": "p2", "title": "Notes", "authorId": "u2"}],
    "comments": [{"_id": "c1", "postId": "p1", "text": "nice", "writerId": "u2"}],
    "users": [{"_id": "u1", "name": "Zoe"}, {"_id": "u2", "name": "Ann"}],
}


def quote(name):
    return '"' + name.replace('"', '""') + '"'


def create_table(db, schema):
    """One column per scalar field, the timestamps and "__present" (the fields a document stored)."""
    cols = ["_id", "createdAt", "updatedAt", *schema["fields"]]
    table = quote(schema["collection"])
    db.execute(f"CREATE TABLE {table} ({', '.join(map(quote, cols))}, __present TEXT)")
    for doc in DOCUMENTS[schema["collection"]]:
        names = [n for n in cols if n in doc]
        present = "," + "".join(f"{n}," for n in sorted(doc))
        db.execute(f"INSERT INTO {table} ({', '.join(map(quote, names))}, __present) "
                   f"VALUES ({', '.join('?' * (len(names) + 1))})", [doc[n] for n in names] + [present])


def run_unit(reg, db, unit):
    """One fetch unit: its command(s) translated for SQLite, run, restored to documents."""
    (cmd,) = unit["commands"]  # these units are finds or single aggregates
    (stmt,) = reg.dialect_translate("sqlite", cmd)["stmt"]
    cursor = db.execute(stmt["text"], stmt["params"])
    return reg.restore_rows(stmt["rowShape"], (cursor.description, cursor.fetchall()))


def main() -> None:
    reg = quorvel_py.Registry()
    databases = {"default": sqlite3.connect(":memory:"), "users": sqlite3.connect(":memory:")}
    for schema in SCHEMAS:
        reg.register(schema)
        create_table(databases[schema.get("datasource", "default")], schema)

    gql = "Post($sort: @s) { title author { name } comments { text writer { name } } }"
    plan = reg.plan_federated(gql, {"s": {"author.name": 1}}, None, SOURCES)
    print("units:", [(u["key"], u["source"], u["model"]) for u in plan["sources"]])
    print("edges:", [(e["rel"], e["path"], e["key"]) for e in plan["join"]["edges"]])
    print("notices:", [n["message"] for n in plan["degraded"]])

    results = [run_unit(reg, databases[unit["source"]], unit) for unit in plan["sources"]]
    docs = reg.merge_federated(plan, results)
    # The sort by the author's name could not run on the posts' source.
    docs.sort(key=lambda d: (d.get("author") or {}).get("name") or "")
    prepared = reg.prepare_query(plan["postprocess"], docs)
    for doc in reg.strip_query(plan["postprocess"], prepared["items"])["items"]:
        print(doc)


if __name__ == "__main__":
    main()
