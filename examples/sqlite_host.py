"""A host on embedded SQLite: reads and writes planned by the Registry,
translated to SQL, run with sqlite3 and turned back into documents.

For every read the host does four things (a paged query over relations
comes in two commands: see run_plan):

    cmd = reg.plan_query(gql, params)["commands"][0]   # or plan_count, or a command of its own
    stmt = reg.dialect_translate("sqlite", cmd)["stmt"][0]
    cursor = <run stmt["text"] with stmt["params"]>      # the host's database
    docs = reg.restore_rows(stmt["rowShape"], (cursor.description, cursor.fetchall()))
                                                         # nested documents again

A write (plan_insert, plan_update, plan_upsert, plan_remove, ...) may
translate to several statements: the host runs them in order, and the one
whose "rowShape" is not None hands back the changed document.

Every table has one column per declared scalar field plus "__present", the
list of fields the stored document has, which tells a stored null from a
field the document never had.

Run with: python3 examples/sqlite_host.py
"""
import re
import sqlite3

import quorvel_py

SCHEMAS = [
    {
        "name": "Author",
        "collection": "authors",
        "fields": {"name": "string", "bio": "string"},
        "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
        "computes": {"postCount": {"type": "int", "agg": {"$count": "posts"}}},
    },
    {
        "name": "Post",
        "collection": "posts",
        "fields": {"title": "string", "authorId": "string", "published": "boolean",
                   "views": {"type": "int", "default": 0}, "tags": "array"},
        "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId",
                                 "foreignField": "_id"}},
    },
]

DOCUMENTS = {
    "authors": [{"_id": "a1", "name": "Ann", "bio": None},  # a bio stored as null
                {"_id": "a2", "name": "Bo"}],                 # no bio at all
    "posts": [{"_id": "p1", "authorId": "a1", "title": "Hello", "published": True, "views": 12},
              {"_id": "p2", "authorId": "a1", "title": "Draft", "published": False, "views": 3},
              {"_id": "p3", "authorId": "a2", "title": "Notes", "published": True}],
}

SQL_TYPES = {"string": "TEXT", "int": "INTEGER", "number": "REAL", "boolean": "INTEGER"}


def field_type(definition):
    return definition if isinstance(definition, str) else definition.get("type", "")


def columns(schema):
    """_id, each declared scalar field and the timestamp fields the Registry adds."""
    fields = {"_id": "string", "createdAt": "number", "updatedAt": "number"}
    fields.update({name: field_type(d) for name, d in schema["fields"].items()})
    return {name: SQL_TYPES[t] for name, t in fields.items() if t not in ("array", "object")}


def quote(name):
    return '"' + name.replace('"', '""') + '"'


def create_table(db, collection, cols):
    body = ", ".join(f"{quote(n)} {t}" + (" PRIMARY KEY" if n == "_id" else "") for n, t in cols.items())
    db.execute(f"CREATE TABLE {quote(collection)} ({body}, __present TEXT)")


def create_tables(db):
    for schema in SCHEMAS:
        table, cols = quote(schema["collection"]), columns(schema)
        create_table(db, schema["collection"], cols)
        # Removed documents are archived into <collection>_deleted first.
        create_table(db, schema["collection"] + "_deleted", {**cols, "deletedAt": "REAL"})
        for doc in DOCUMENTS[schema["collection"]]:
            names = [n for n in cols if n in doc]
            present = "," + "".join(f"{n}," for n in sorted(doc))  # ,_id,title,views,
            marks = ", ".join("?" * (len(names) + 1))
            db.execute(f"INSERT INTO {table} ({', '.join(map(quote, names))}, __present) VALUES ({marks})",
                       [doc[n] for n in names] + [present])


def run(reg, db, cmd):
    """Translates one command, runs it and restores its rows."""
    out = reg.dialect_translate("sqlite", cmd)
    (stmt,) = out["stmt"]
    cursor = db.execute(stmt["text"], stmt["params"])
    # The cursor's rows as they come, with its column names: restore_rows
    # reads them by position.
    return stmt, (cursor.description, cursor.fetchall())


def run_plan(reg, db, plan):
    """The documents of a query plan. A paged query that follows relations
    comes in two phases: the page of ids first, then their documents, into
    which the host puts the ids of the first phase."""
    def documents(cmd):
        stmt, rows = run(reg, db, cmd)
        return reg.restore_rows(stmt["rowShape"], rows)

    commands = plan["commands"]
    if plan["mode"] != "two_phase":
        return documents(commands[0])
    ids = [doc["_id"] for doc in documents(commands[0])]
    second = commands[1]
    second["pipeline"][0] = {"$match": {"_id": {"$in": ids}}}  # was "{{phase1.ids}}"
    items = documents(second)
    return reg.restore_sort_order(items, ids, plan["sort"])["items"]


def execute(reg, db, cmd):
    """Runs every statement of a command in order; returns the documents of
    the one that hands rows back (none for most writes)."""
    docs = []
    for stmt in reg.dialect_translate("sqlite", cmd)["stmt"]:
        cursor = db.execute(stmt["text"], stmt["params"])
        if stmt["rowShape"] is not None:
            docs = reg.restore_rows(stmt["rowShape"], (cursor.description, cursor.fetchall()))
    return docs


def writes(reg, db):
    now = 1_700_000_000  # the host's clock; ids come from the host too

    # Create: the planned document gets its timestamps.
    created = reg.plan_insert("Post", {"_id": "p4", "title": "Fresh", "authorId": "a2", "published": False},
                              now=now)
    execute(reg, db, created["command"])
    print("created:", created["returns"])

    # Update one document: the changed document comes back.
    plan = reg.plan_update("Post", {"_id": "p4"}, {"title": "Fresh, edited", "views": 1}, now=now)
    (updated,) = execute(reg, db, plan["command"])
    print("updated:", updated)

    # Upsert: inserted the first time, updated the second.
    for name in ("Cy", "Cyd"):
        plan = reg.plan_upsert("Author", {"_id": "a3"}, {"name": name}, now=now)
        (upserted,) = execute(reg, db, plan["command"])
        print("upserted:", upserted)

    # Remove: archive the doomed documents, then delete them.
    plan = reg.plan_remove("Post", {"published": False})
    doomed = execute(reg, db, plan["findCommand"])
    execute(reg, db, reg.plan_archive_docs("Post", doomed, now=now)["command"])
    execute(reg, db, plan["deleteCommand"])
    archived = {"kind": "find", "collection": plan["archiveCollection"], "filter": {}, "projection": {"title": 1}}
    print("archived:", execute(reg, db, archived))
    print("posts left:", execute(reg, db, {**archived, "collection": "posts"}))


def main() -> None:
    reg = quorvel_py.Registry()
    for schema in SCHEMAS:
        reg.register(schema)

    db = sqlite3.connect(":memory:")
    # SQLite declares the REGEXP operator; the host supplies the function.
    db.create_function("REGEXP", 2, lambda pattern, value: value is not None and re.search(pattern, value) is not None)
    create_tables(db)

    # A planned read; finalizing fills the default of views, which p3 never stored.
    plan = reg.plan_query("Post($condition: @c) { title views }", {"c": {"published": True}})
    stmt, rows = run(reg, db, plan["commands"][0])
    print("SQL:", stmt["text"], stmt["params"])
    docs = reg.restore_rows(stmt["rowShape"], rows)
    print("published posts:", reg.prepare_query(plan["postprocess"], docs)["items"])

    # A planned count.
    _, (_, rows) = run(reg, db, reg.plan_count("Post", {"views": {"$gte": 10}}))
    print("posts with 10 views or more:", rows[0][0])

    # A grouped query: views per author among the published posts, busiest
    # first; each row of the statement is one group.
    plan = reg.plan_query("Post($condition: @c, $group: @g, $sort: @s) { authorId posts total }",
                          {"c": {"published": True}, "s": {"total": -1},
                           "g": {"by": ["authorId"], "agg": {"posts": {"$count": "*"}, "total": {"$sum": "views"}}}})
    stmt, rows = run(reg, db, plan["commands"][0])
    print("SQL:", stmt["text"], stmt["params"])
    print("views per author:", reg.restore_rows(stmt["rowShape"], rows))

    # A command written by hand: a stored null is kept, an absent field stays absent.
    cmd = {"kind": "find", "collection": "authors", "source": "default", "namespace": None,
           "filter": {"name": {"$regex": "^[AB]"}}, "projection": {"name": 1, "bio": 1}}
    stmt, rows = run(reg, db, cmd)
    print("authors:", reg.restore_rows(stmt["rowShape"], rows))

    # Relations: each author with a count of posts and the posts themselves,
    # most viewed first, joined in one statement and nested again.
    plan = reg.plan_query("Author($sort: @s) { name postCount posts($sort: @ps) { title views author { name } } }",
                          {"s": {"name": 1}, "ps": {"views": -1}})
    print("SQL:", reg.dialect_translate("sqlite", plan["commands"][0])["stmt"][0]["text"])
    print("authors with posts:", reg.prepare_query(plan["postprocess"], run_plan(reg, db, plan))["items"])

    # The same, one page of authors at a time (two phases).
    plan = reg.plan_query("Author($sort: @s, $limit: @n) { name posts { title } }", {"s": {"name": -1}, "n": 1})
    print(plan["mode"], "page:", reg.prepare_query(plan["postprocess"], run_plan(reg, db, plan))["items"])

    writes(reg, db)


if __name__ == "__main__":
    main()
