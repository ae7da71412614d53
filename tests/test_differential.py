"""One meaning on every backend: generated queries agree between the
document engine and the SQL engines (differential.py; the large run is its
command line), and the conditions where SQL used to differ, each run on the
four engines."""
import json

import pytest

import quorvel_py
from differential import run
from engines import ENGINES, SQL_ENGINES, TranslationRefused, assert_docs, open_engine

# Classes of mismatch that docs/semantics.md keeps; anything else is a fault.
DOCUMENTED = {"int read back as float", "null matches present nulls only", "regex dialect"}


@pytest.fixture(scope="module")
def tally(request):
    engines = {name: open_engine(name, request) for name in ENGINES}
    try:
        yield run(engines, seed=18, queries=320)
    finally:
        for engine in engines.values():
            engine.close()


@pytest.mark.parametrize("backend", SQL_ENGINES)
def test_generated_queries_agree(tally, backend):
    assert tally.runs[backend] > 250
    assert tally.errors[backend] == 0, json.dumps(tally.examples.get((backend, "error")), default=repr)
    faults = {cls: n for (b, cls), n in tally.classes.items() if b == backend and cls not in DOCUMENTED}
    assert not faults, json.dumps([tally.examples[(backend, cls)] for cls in faults], default=repr)


THING = {"name": "Thing", "collection": "things", "timestamps": False,
         "fields": {"_id": "string", "n": "int", "s": "string", "code": "string"}}
BIG = 2**53 + 1
# "c" holds an undeclared "CODE": present for the document engine, a letter
# case away from the declared "code".
THINGS = [
    {"_id": "a", "n": 1, "s": "apple", "code": "x"},
    {"_id": "b", "n": None, "s": "Apple"},
    {"_id": "c", "s": None, "CODE": "y"},
    {"_id": "d", "n": BIG, "s": ""},
    {"_id": "e", "n": 2, "s": "banana", "code": None},
]

CONDITION_CASES = [
    ("$ne keeps null and absent", {"n": {"$ne": 1}}, "bcde"),
    ("$nin keeps null and absent", {"n": {"$nin": [1, 2]}}, "bcd"),
    ("$nin with null drops them", {"n": {"$nin": [None, 1]}}, "de"),
    ("$in with null matches null and absent", {"n": {"$in": [None, 2]}}, "bce"),
    ("$in of null alone", {"n": {"$in": [None]}}, "bc"),
    ("$not keeps null and absent", {"n": {"$not": {"$gt": 1}}}, "abc"),
    ("$not of a regex", {"s": {"$not": {"$regex": "^a"}}}, "bcde"),
    ("$nor keeps null and absent", {"$nor": [{"n": 1}, {"s": "banana"}]}, "bcd"),
    ("$exists 0", {"code": {"$exists": 0}}, "bcd"),
    ("$exists empty string", {"code": {"$exists": ""}}, "bcd"),
    ("$exists null", {"code": {"$exists": None}}, "bcd"),
    ("$exists 1, letter case counts", {"code": {"$exists": 1}}, "ae"),
    ("$or with a member without condition", {"$or": [{"n": 1}, {}]}, "abcde"),
    ("integer beyond 2^53 against a float", {"n": {"$gt": 9007199254740992.0}}, "d"),
    ("no integer beyond 2^53 equals the float", {"n": 9007199254740992.0}, ""),
    # A list with another float would compare every member as a double on MySQL.
    ("no integer beyond 2^53 is in a list of floats", {"n": {"$in": [1.5, 9007199254740992.0]}}, ""),
    ("every integer beyond 2^53 is out of it", {"n": {"$nin": [1.5, 9007199254740992.0, 1.0]}}, "bcde"),
    ("case-insensitive regex", {"s": {"$regex": "^app", "$options": "i"}}, "ab"),
]


@pytest.fixture(scope="module")
def things(shared_engine):
    reg = quorvel_py.Registry()
    reg.register(THING)
    shared_engine.load(THING, THINGS)
    return reg, shared_engine


def ids(docs):
    return "".join(sorted(d["_id"] for d in docs))


@pytest.mark.parametrize("name,condition,expected", CONDITION_CASES, ids=[c[0] for c in CONDITION_CASES])
def test_condition_means_the_same(things, name, condition, expected):
    reg, engine = things
    if "$options" in str(condition) and engine.name == "sqlite":
        pytest.skip("SQLite's REGEXP takes no flags (docs/semantics.md)")
    assert ids(engine.query(reg, "Thing($condition: @c) { n }", {"c": condition})) == expected
    assert engine.count(reg, "Thing", condition) == len(expected)


@pytest.mark.parametrize("engine", SQL_ENGINES, indirect=True)
def test_condition_on_an_undeclared_field_is_refused(engine):
    reg = quorvel_py.Registry()
    reg.register(THING)
    engine.load(THING, THINGS)
    for field in ("N", "CODE", "note"):
        with pytest.raises(TranslationRefused, match="未声明字段"):
            engine.query(reg, "Thing($condition: @c) { n }", {"c": {field: 1}})


def test_sort_order(things):
    # Nulls and absent values first ascending; keys in the caller's order.
    reg, engine = things
    docs = engine.query(reg, "Thing($sort: @s) { n }", {"s": {"n": 1, "s": -1}})
    assert [d["_id"] for d in docs] == ["b", "c", "a", "e", "d"]
    docs = engine.query(reg, "Thing($sort: @s, $limit: @k) { n }", {"s": {"n": -1, "s": 1}, "k": 3})
    assert [d["_id"] for d in docs] == ["d", "e", "a"]
    # Sorted by s first, as given, the order would differ; objects keep keys
    # in name order, so the priority cannot be carried and is refused.
    with pytest.raises(RuntimeError, match=r'\$sort 的多个键未按键名升序给出.*"n", "s"'):
        engine.query(reg, "Thing($sort: @s) { n }", {"s": {"s": -1, "n": 1}})


def test_having_ne_keeps_null_aggregates(things):
    reg, engine = things
    docs = engine.query(reg, "Thing($group: @g, $having: @h) { s m }",
                        {"g": {"by": ["s"], "agg": {"m": {"$max": "n"}}}, "h": {"m": {"$ne": 1}}})
    assert_docs(docs, [{"s": "Apple", "m": None}, {"s": None, "m": None}, {"s": "", "m": BIG},
                       {"s": "banana", "m": 2}])
