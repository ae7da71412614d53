"""Planned reads run on the four engines through one harness (engines.py):
each engine must hand back the same documents."""
import pytest

from engines import SQL_ENGINES, assert_docs

PERSON = {
    "name": "Person", "collection": "people",
    "fields": {"name": "string", "age": "int", "score": "double", "active": "boolean", "nick": "string",
               "tags": "array"},
}
STORED = [
    {"_id": "p1", "name": "ann", "age": 30, "score": 1.5, "active": True, "nick": "annie", "tags": ["x"]},
    {"_id": "p2", "name": "bob", "age": 25, "score": 2.0, "active": False, "nick": None},
    {"_id": "p3", "name": "Cyd", "age": 41, "active": True},
    {"_id": "p4", "name": "dee", "age": None},
    {"_id": "p5"},
]


@pytest.fixture(scope="module")
def people(shared_engine):
    import quorvel_py

    reg = quorvel_py.Registry()
    reg.register(PERSON)
    shared_engine.load(PERSON, STORED)
    return reg, shared_engine


def stored(ids, fields):
    return [{k: v for k, v in d.items() if k in fields or k == "_id"} for d in STORED if d["_id"] in ids]


FIND_CASES = [
    ("everything", {}, "name age", ["p1", "p2", "p3", "p4", "p5"]),
    ("comparison", {"age": {"$gte": 30}}, "name", ["p1", "p3"]),
    ("a stored null comes back, an absent field stays absent", {"name": {"$in": ["bob", "Cyd"]}}, "nick", ["p2", "p3"]),
    ("not null", {"age": {"$ne": None}}, "age", ["p1", "p2", "p3"]),
    ("present, null included", {"nick": {"$exists": True}}, "nick", ["p1", "p2"]),
    ("absent", {"nick": {"$exists": False}}, "name", ["p3", "p4", "p5"]),
    ("booleans come back as booleans", {"active": True}, "active score", ["p1", "p3"]),
    ("float and integer in one list", {"score": {"$in": [1.5, 2]}}, "score", ["p1", "p2"]),
    ("or", {"$or": [{"age": 25}, {"name": "dee"}]}, "name", ["p2", "p4"]),
    ("regex", {"name": {"$regex": "^[ab]"}}, "name", ["p1", "p2"]),
    ("nor", {"$nor": [{"age": 25}, {"age": {"$lt": 35}}]}, "age", ["p3", "p4", "p5"]),
    ("not", {"age": {"$not": {"$gt": 28}}}, "age", ["p2", "p4", "p5"]),
]


@pytest.mark.parametrize("name,condition,fields,ids", FIND_CASES, ids=[c[0] for c in FIND_CASES])
def test_find(people, request, name, condition, fields, ids):
    reg, engine = people
    docs = engine.query(reg, f"Person($condition: @c) {{ {fields} }}", {"c": condition})
    assert docs.plan["mode"] == "find"
    assert_docs(docs, stored(ids, fields.split()))


def test_count_and_exists(people):
    reg, engine = people
    for condition, n in [(None, 5), ({"age": {"$gte": 30}}, 2), ({"active": False}, 1), ({"$nor": [{}]}, 0)]:
        assert engine.count(reg, "Person", condition) == n, condition
    assert engine.execute(reg, reg.plan_exists("Person", {"name": "Cyd"})) == {"_id": "p3"}
    assert engine.execute(reg, reg.plan_exists("Person", {"name": "zed"})) is None


def test_equality_with_null(people):
    reg, engine = people
    docs = engine.query(reg, "Person($condition: @c) { age }", {"c": {"age": None}})
    # The document engine also matches documents without the field; the SQL
    # translation keeps the two apart through the presence column.
    ids = ["p4"] if engine.name in SQL_ENGINES else ["p4", "p5"]
    assert_docs(docs, stored(ids, ["age"]))
