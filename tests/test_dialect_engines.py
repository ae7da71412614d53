"""Translated reads run on SQLite, PostgreSQL and MariaDB: the rows they
return, restored through restore_rows, must be the stored documents."""
import pytest

import quorvel_py

PERSON = {
    "name": "Person",
    "collection": "people",
    "timestamps": False,
    "fields": {
        "_id": "string", "name": "string", "age": "int", "score": "double", "active": "boolean",
        "nick": "string", "a_b": "string", "aXb": "string", "it's": "string", 'q"uote': "string",
        "back`tick": "string", "back\\slash": "string", "tags": "array", "meta": "object",
        # Declared so that a condition on it reaches the presence test.
        "x\\' OR 1=1 --": "string",
    },
}

# Fields with no column are part of the documents but not of the rows.
STORED = [
    {"_id": "p1", "name": "ann", "age": 30, "score": 1.5, "active": True, "nick": "annie", "a_b": "u",
     "it's": "yes", "tags": ["x"]},
    {"_id": "p2", "name": "bob", "age": 25, "score": 2.0, "active": False, "nick": None, "aXb": "x",
     "back`tick": "bt"},
    {"_id": "p3", "name": "Cyd", "age": 41, "active": True, 'q"uote': "dq", "back\\slash": None},
    {"_id": "p4", "name": "dee", "age": None, "meta": {"k": 1}},
    {"_id": "p5"},
]
# The same structure in another namespace, holding other documents.
TENANT = [{"_id": "t1", "name": "tenant doc", "age": 7}]

NO_COLUMN = {"tags", "meta"}


def expected(ids, projection=None):
    docs = [d for d in STORED if d["_id"] in ids]
    keep = {k for k, v in (projection or {}).items() if v}
    out = []
    for d in docs:
        row = {k: v for k, v in d.items() if k not in NO_COLUMN}
        if keep:
            wanted = keep | ({"_id"} if (projection or {}).get("_id", 1) else set())
            row = {k: v for k, v in row.items() if k in wanted}
        out.append(row)
    return out


@pytest.fixture(scope="module")
def loaded(sql_engine):
    reg = quorvel_py.Registry()
    reg.register(PERSON)
    sql_engine.load(PERSON, STORED)
    sql_engine.create_namespace("tenant7")
    sql_engine.load(PERSON, TENANT, namespace="tenant7")
    return reg, sql_engine


def run(loaded, cmd):
    reg, engine = loaded
    out = reg.dialect_translate(engine.backend, {"collection": "people", **cmd})
    (stmt,) = out["stmt"]
    rows = engine.run(stmt["text"], stmt["params"])
    return stmt, rows, out["warnings"]


def find(loaded, filter, projection=None, **extra):
    stmt, rows, warnings = run(loaded, {"kind": "find", "filter": filter, "projection": projection, **extra})
    docs = loaded[0].restore_rows(stmt["rowShape"], rows)
    return sorted(docs, key=lambda d: d.get("_id", "")), warnings


ALL = ["p1", "p2", "p3", "p4", "p5"]

FIND_CASES = [
    ("everything", {}, None, ALL),
    ("comparison", {"age": {"$gte": 30}}, None, ["p1", "p3"]),
    ("stored null, not absent", {"age": None}, None, ["p4"]),
    ("not null", {"age": {"$ne": None}}, None, ["p1", "p2", "p3"]),
    ("absent", {"nick": {"$exists": False}}, None, ["p3", "p4", "p5"]),
    ("present, null included", {"nick": {"$exists": True}}, None, ["p1", "p2"]),
    ("underscore is no wildcard", {"a_b": {"$exists": True}}, None, ["p1"]),
    ("quote in a presence test", {"it's": {"$exists": True}}, None, ["p1"]),
    ("double quote in a column", {'q"uote': "dq"}, None, ["p3"]),
    ("backquote in a column", {"back`tick": {"$exists": True}}, None, ["p2"]),
    ("boolean", {"active": True}, None, ["p1", "p3"]),
    ("float", {"score": 1.5}, None, ["p1"]),
    ("mixed numbers in a list", {"score": {"$in": [1.5, 2]}}, None, ["p1", "p2"]),
    ("empty $in matches nothing", {"name": {"$in": []}}, None, []),
    ("empty $nin matches everything", {"name": {"$nin": []}}, None, ALL),
    ("nor of a match-all matches nothing", {"$nor": [{}]}, None, []),
    # {"name": {}} compares with an empty object, which no column holds.
    ("nor with a member matching nothing", {"$nor": [{"age": 25}, {"name": {}}]}, None, ["p1", "p3", "p4", "p5"]),
    ("not of no condition matches nothing", {"age": {"$not": {}}}, None, []),
    ("or", {"$or": [{"age": 25}, {"name": "dee"}]}, None, ["p2", "p4"]),
    # Negations keep null and absent fields.
    ("nor", {"$nor": [{"age": 25}, {"age": 30}]}, None, ["p3", "p4", "p5"]),
    ("not", {"age": {"$not": {"$gt": 28}}}, None, ["p2", "p4", "p5"]),
    ("regex", {"name": {"$regex": "^[ab]"}}, None, ["p1", "p2"]),
    ("projection", {"age": {"$lt": 40}}, {"name": 1}, ["p1", "p2"]),
    ("projection without _id", {"_id": "p2"}, {"name": 1, "_id": 0}, ["p2"]),
    ("booleans come back as booleans", {}, {"active": 1}, ALL),
]


@pytest.mark.parametrize("name,filter,projection,ids", FIND_CASES, ids=[c[0] for c in FIND_CASES])
def test_find_returns_the_stored_documents(loaded, name, filter, projection, ids):
    docs, warnings = find(loaded, filter, projection)
    assert warnings == []
    assert docs == sorted(expected(ids, projection), key=lambda d: d.get("_id", ""))


def test_case_insensitive_regex(loaded):
    backend = loaded[1].backend
    docs, warnings = find(loaded, {"name": {"$regex": "^c", "$options": "i"}})
    if backend == "sqlite":
        # SQLite cannot express the flag: the pattern runs case-sensitively, with a warning.
        assert docs == [] and len(warnings) == 1
    else:
        assert docs == expected(["p3"]) and warnings == []


def test_backslash_in_a_presence_test(loaded):
    reg, engine = loaded
    if engine.backend == "mysql":
        with pytest.raises(RuntimeError, match="反斜杠"):
            find(loaded, {"back\\slash": None})
    else:
        assert find(loaded, {"back\\slash": None})[0] == expected(["p3"])
        # A name that would end the literal early if its backslash escaped the quote.
        assert find(loaded, {"x\\' OR 1=1 --": {"$exists": True}})[0] == []
        if engine.backend == "postgres":
            engine.ddl("SET standard_conforming_strings = off")
            try:
                assert find(loaded, {"back\\slash": None})[0] == expected(["p3"])
                assert find(loaded, {"x\\' OR 1=1 --": {"$exists": True}})[0] == []
            finally:
                engine.ddl("SET standard_conforming_strings = on")
    # An equality needs no string literal and works everywhere; its negation
    # keeps the null and absent fields.
    assert find(loaded, {"back\\slash": {"$ne": "zz"}})[0] == expected(["p1", "p2", "p3", "p4", "p5"])


def test_count(loaded):
    for filter, n in [({}, 5), ({"age": {"$gte": 30}}, 2), ({"nick": None}, 1), ({"$nor": [{}]}, 0)]:
        stmt, rows, _ = run(loaded, {"kind": "countDocuments", "filter": filter})
        assert list(rows[0].values()) == [n], filter


def test_command_namespace_retargets_the_table(loaded):
    docs, _ = find(loaded, {}, {"name": 1}, namespace="tenant7")
    assert docs == [{"_id": "t1", "name": "tenant doc"}]


def test_the_sqlite_example_host_runs(capsys):
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).parent.parent / "examples" / "sqlite_host.py"
    found = importlib.util.spec_from_file_location("sqlite_host", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    module.main()
    out = capsys.readouterr().out
    assert "published posts: [{'_id': 'p1', 'title': 'Hello', 'views': 12}, {'_id': 'p3', 'title': 'Notes', 'views': 0}]" in out
    assert "authors: [{'_id': 'a1', 'bio': None, 'name': 'Ann'}, {'_id': 'a2', 'name': 'Bo'}]" in out
    assert "updated: {'_id': 'p4', 'authorId': 'a2', 'createdAt': 1700000000, 'published': False, " \
           "'title': 'Fresh, edited', 'updatedAt': 1700000000, 'views': 1}" in out
    assert "upserted: {'_id': 'a3', 'createdAt': 1700000000, 'name': 'Cyd', 'updatedAt': 1700000000}" in out
    assert "archived: [{'_id': 'p2', 'title': 'Draft'}, {'_id': 'p4', 'title': 'Fresh, edited'}]" in out
    assert "posts left: [{'_id': 'p1', 'title': 'Hello'}, {'_id': 'p3', 'title': 'Notes'}]" in out
