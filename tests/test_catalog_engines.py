"""Catalogues of real SQLite, PostgreSQL and MariaDB databases: read, derive,
overlay, register, then plan and run queries on the derived schemas."""
import json
import os
import pathlib
import sqlite3
import subprocess
import sys

import pytest

import quorvel_catalog
import quorvel_py
from engines import SqlEngine, assert_docs
from sql_engines import presence_list

# The second namespace: an attached database on SQLite, a schema on
# PostgreSQL, a database on MariaDB (server-wide, hence the distinct name).
NAMESPACE = "qv_catalog_archive"

# Declared column types per backend, by the kind of value they hold.
COLUMN_TYPES = {
    "sqlite": {"key": "TEXT", "text": "TEXT", "int": "INTEGER", "double": "REAL", "decimal": "DECIMAL(10,2)",
               "boolean": "BOOLEAN", "date": "DATE", "timestamp": "TIMESTAMP", "json": "JSON"},
    "postgres": {"key": "TEXT", "text": "TEXT", "int": "INTEGER", "double": "DOUBLE PRECISION",
                 "decimal": "NUMERIC(10,2)", "boolean": "BOOLEAN", "date": "DATE", "timestamp": "TIMESTAMP",
                 "json": "JSONB"},
    "mysql": {"key": "VARCHAR(64)", "text": "VARCHAR(191)", "int": "INT", "double": "DOUBLE",
              "decimal": "DECIMAL(10,2)", "boolean": "BOOLEAN", "date": "DATE", "timestamp": "DATETIME",
              "json": "JSON"},
}


def tables(backend):
    t = COLUMN_TYPES[backend]
    key, text = t["key"], t["text"]
    posts = [("_id", f"{key} PRIMARY KEY"), ("author_id", key),
             ("title", f"{text} NOT NULL"), ("views", t["int"]), ("rating", t["double"]), ("price", t["decimal"]),
             ("published", t["boolean"]), ("created_at", t["timestamp"]), ("meta", t["json"]), ("tags_list", text)]
    if backend == "postgres":
        posts.append(("labels", "TEXT[]"))
    return {
        "authors": [("_id", f"{key} PRIMARY KEY"), ("name", f"{text} NOT NULL"), ("born", t["date"])],
        "posts": posts,
        "notes": [("_id", f"{key} PRIMARY KEY"), ("post_id", key), ("body", f"{text} NOT NULL")],
    }


def f(type_, required=False):
    return {"required": required, "type": type_}


KEY = f("string", True)
ODD, ODD_COLUMN = "it's \"odd\"", "c'ol"
EXPECTED_FIELDS = {
    ODD: {ODD_COLUMN: f("string")},
    "authors": {"_id": KEY, "name": f("string", True), "born": f("date")},
    "posts": {"_id": KEY, "author_id": f("string"), "title": f("string", True), "views": f("number"),
              "rating": f("number"), "price": f("number"), "published": f("boolean"), "created_at": f("date"),
              "meta": f("object"), "tags_list": f("array")},
    "notes": {"_id": KEY, "post_id": f("string"), "body": f("string", True)},
}

AUTHORS = [{"_id": "a1", "name": "Ann"}, {"_id": "a2", "name": "Bob", "born": None}]
POSTS = [
    {"_id": "p1", "author_id": "a1", "title": "first", "views": 12, "rating": 4.5, "published": True},
    {"_id": "p2", "author_id": "a1", "title": "second", "views": 3, "published": False},
    {"_id": "p3", "author_id": "a2", "title": "third", "views": 40, "rating": None, "published": True},
]
NOTES = [{"_id": "n1", "post_id": "p1", "body": "see also"}, {"_id": "n2", "post_id": "p3", "body": "typo"}]

OVERLAY = [
    {"name": "posts", "read": ["reader", "editor"],
     "fields": {"rating": {"type": "number", "read": ["editor"]}},
     "computes": {"headline": {"fn": True, "depends": ["title"]}}},
    # A relation the catalogue cannot see: the key crosses namespaces without a constraint.
    {"name": "notes", "relations": {"post": {"model": "posts", "type": "one", "localField": "post_id",
                                             "foreignField": "_id"}}},
]


def create(engine, namespace, name, columns, docs, constraint=""):
    table = engine.table(name, namespace)
    cols = ", ".join(f"{engine.quote(c)} {t}" for c, t in columns)
    engine.ddl(f"CREATE TABLE {table} ({cols}, __present TEXT{constraint})")
    for doc in docs:
        names = list(doc) + ["__present"]
        values = list(doc.values()) + [presence_list(doc)]
        marks = ", ".join(engine.mark(i + 1) for i in range(len(values)))
        engine.run(f"INSERT INTO {table} ({', '.join(engine.quote(n) for n in names)}) VALUES ({marks})", values)


READERS = {"sqlite": quorvel_catalog.read_sqlite, "postgres": quorvel_catalog.read_postgres,
           "mysql": quorvel_catalog.read_mysql}


def current_namespace(engine):
    if engine.backend == "sqlite":
        return "main"
    query = "SELECT current_schema() AS ns" if engine.backend == "postgres" else "SELECT DATABASE() AS ns"
    return engine.run(query, [])[0]["ns"]


@pytest.fixture(scope="module")
def catalog(sql_engine):
    engine = sql_engine
    engine.create_namespace(NAMESPACE)
    defs = tables(engine.backend)
    create(engine, None, "authors", defs["authors"], AUTHORS)
    # A table constraint: MariaDB ignores REFERENCES written on a column.
    create(engine, None, "posts", defs["posts"], POSTS, ", FOREIGN KEY (author_id) REFERENCES authors (_id)")
    create(engine, NAMESPACE, "notes", defs["notes"], NOTES)
    # Names reach the catalogue queries as parameters: quotes in them change nothing.
    text_type = COLUMN_TYPES[engine.backend]["text"]
    engine.ddl(f"CREATE TABLE {engine.table(ODD, NAMESPACE)} ({engine.quote(ODD_COLUMN)} {text_type})")
    # Rows made as dicts or sqlite3.Row read the same as tuples.
    if engine.backend == "postgres":
        from psycopg.rows import dict_row

        engine.conn.row_factory = dict_row
    elif engine.backend == "sqlite":
        engine.conn.row_factory = sqlite3.Row
    rows = READERS[engine.backend](engine.conn, [current_namespace(engine), NAMESPACE])
    return engine, rows


def test_the_catalogue_rows(catalog):
    engine, rows = catalog
    assert rows["tables"] == [{"name": "authors"}, {"name": "posts"}, {"name": ODD, "namespace": NAMESPACE},
                              {"name": "notes", "namespace": NAMESPACE}]
    posts = [c for c in rows["columns"] if c["table"] == "posts"]
    # Column order, not name order; the presence list is no field.
    assert [c["name"] for c in posts] == [name for name, _ in tables(engine.backend)["posts"]]
    assert rows["fks"] == [{"table": "posts", "column": "author_id", "refTable": "authors", "refColumn": "_id"}]


def test_derived_definitions(catalog):
    engine, rows = catalog
    derived = {d["name"]: d for d in quorvel_py.Registry().schema_from_rows(rows, engine.backend)}
    expected_posts = dict(EXPECTED_FIELDS["posts"])
    if engine.backend == "postgres":
        expected_posts["labels"] = f("array")
    assert {name: d["fields"] for name, d in derived.items()} == {**EXPECTED_FIELDS, "posts": expected_posts}
    assert derived["posts"]["relations"] == {
        "authors": {"model": "authors", "type": "one", "localField": "author_id", "foreignField": "_id"}}
    assert derived["authors"]["relations"] == {
        "posts": {"model": "posts", "type": "many", "localField": "_id", "foreignField": "author_id"}}
    assert derived["notes"]["namespace"] == NAMESPACE and "namespace" not in derived["posts"]


@pytest.fixture(scope="module")
def overlaid(catalog):
    engine, rows = catalog
    reg = quorvel_py.Registry()
    for d in reg.merge_schema(reg.schema_from_rows(rows, engine.backend), OVERLAY):
        reg.register(d)
    reg.set_fn("headline", lambda doc: doc["title"].upper())
    return reg


def query(reg, db, gql, params=None, ctx=None):
    return SqlEngine(db).query(reg, gql, params, ctx)


def stored(docs, ids, *names):
    return [{k: v for k, v in d.items() if k in ("_id",) + names} for d in docs if d["_id"] in ids]


READER = {"userId": "u1", "roles": ["reader"]}
EDITOR = {"userId": "u2", "roles": ["editor"]}


def test_query_the_overlaid_schemas(catalog, overlaid):
    engine, _ = catalog
    reg = overlaid
    gql = "posts($condition: @c) { title views rating published author_id headline }"
    want = stored(POSTS, ["p1", "p3"], "title", "views", "rating", "published", "author_id")
    assert_docs(query(reg, engine, gql, {"c": {"views": {"$gte": 10}}}, EDITOR),
                [{**d, "headline": d["title"].upper()} for d in want])
    # The overlay's field rule hides rating from a reader, its schema rule refuses others.
    assert_docs(query(reg, engine, gql, {"c": {"published": False}}, READER),
                [{**stored(POSTS, ["p2"], "title", "views", "published", "author_id")[0], "headline": "SECOND"}])
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:"):
        reg.plan_query(gql, {"c": {}}, {"userId": "u3", "roles": ["guest"]})
    assert_docs(query(reg, engine, "notes($condition: @c) { body post_id }", {"c": {"body": "typo"}}),
                stored(NOTES, ["n2"], "body", "post_id"))
    assert_docs(query(reg, engine, "authors($condition: @c) { name born }", {"c": {"name": {"$ne": ""}}}), AUTHORS)

def test_relation_queries(catalog, overlaid):
    engine, _ = catalog
    reg = overlaid
    # The derived relations, both ways, and the overlay's relation across namespaces.
    one = query(reg, engine, "posts($condition: @c) { title authors { name } }", {"c": {"views": {"$gte": 10}}}, EDITOR)
    assert_docs(one, [{"_id": "p1", "title": "first", "authors": {"name": "Ann"}},
                      {"_id": "p3", "title": "third", "authors": {"name": "Bob"}}])
    many = query(reg, engine, "authors($condition: @c) { name posts { title } }", {"c": {"_id": "a1"}})
    assert [sorted(p["title"] for p in d["posts"]) for d in many] == [["first", "second"]]
    notes = query(reg, engine, "notes($condition: @c) { body post { title } }", {"c": {"_id": "n2"}})
    assert_docs(notes, [{"_id": "n2", "body": "typo", "post": {"title": "third"}}])


def test_command_line(tmp_path):
    db = tmp_path / "a?b#c.db"  # characters that mean something in a URI
    other = tmp_path / "other.db"
    for path, ddl in ((db, "CREATE TABLE users (_id TEXT PRIMARY KEY, email TEXT NOT NULL, flags JSON)"),
                      (other, "CREATE TABLE logs (_id TEXT PRIMARY KEY, at TIMESTAMP)")):
        with sqlite3.connect(path) as conn:
            conn.execute(ddl)
        conn.close()
    overlay = tmp_path / "overlay.json"
    overlay.write_text(json.dumps([{"name": "users", "read": ["admin"]}]))
    run = cli("sqlite", str(db), "--attach", f"arc={other}", "--overlay", str(overlay))
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert [(d["name"], d.get("namespace"), d.get("read")) for d in out] == [("logs", "arc", None),
                                                                              ("users", None, ["admin"])]
    assert out[1]["fields"] == {"_id": KEY, "email": f("string", True), "flags": f("object")}

    missing = cli("sqlite", str(tmp_path / "none.db"))
    assert missing.returncode == 1 and "error:" in missing.stderr and not (tmp_path / "none.db").exists()


def cli(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "quorvel_catalog", *args], capture_output=True, text=True, env=env)


def test_command_line_on_servers(catalog, request):
    engine, rows = catalog
    if engine.backend == "sqlite":
        pytest.skip("shown on a file by test_command_line")
    current = current_namespace(engine)
    if engine.backend == "postgres":
        server = request.getfixturevalue("pg_server")
        target = [f"host={server.base} port=5432 user=postgres dbname={engine.conn.info.dbname}"]
    else:
        server = request.getfixturevalue("mariadb_server")
        target = ["--socket", server.socket, "--user", "root", "--database", current]
    run = cli(engine.backend, *target, "--namespace", current, "--namespace", NAMESPACE)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == quorvel_py.Registry().schema_from_rows(rows, engine.backend)


def test_the_readers_type_check(tmp_path):
    """The package ships as typed: it must pass a strict check against this checkout's stubs."""
    mypy = pytest.importorskip("mypy.api")
    repo = pathlib.Path(__file__).parent.parent
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "quorvel_py.pyi").write_text((repo / "quorvel_py-stubs" / "__init__.pyi").read_text())
    (tmp_path / "mypy.ini").write_text(f"[mypy]\nmypy_path = {stubs}\n")
    out, _, status = mypy.run([str(repo / "quorvel_catalog"), "--strict", "--config-file", str(tmp_path / "mypy.ini"),
                               "--no-incremental", "--cache-dir", os.devnull])
    assert status == 0, out
