"""Grouped queries and relation aggregate predicates, planned by plan_query
and run on the four engines: each must hand back the same documents."""
import pytest

import quorvel_py
from engines import assert_docs

ORDER = {
    "name": "Order", "collection": "orders", "timestamps": False,
    "fields": {"_id": "string", "city": "string", "status": "string", "amount": "int", "rush": "boolean"},
}
AUTHOR = {
    "name": "Author", "collection": "authors", "timestamps": False,
    "fields": {"name": "string"},
    "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
}
POST = {
    "name": "Post", "collection": "posts", "timestamps": False,
    "fields": {"authorId": "string", "likes": "int", "published": "boolean"},
}

ORDERS = [
    {"_id": "o1", "city": "Oslo", "status": "paid", "amount": 10, "rush": True},
    {"_id": "o2", "city": "Oslo", "status": "paid", "amount": 30, "rush": False},
    {"_id": "o3", "city": "Rome", "status": "paid", "amount": 5, "rush": True},
    {"_id": "o4", "city": "Rome", "status": "open", "amount": 7},
    {"_id": "o5", "city": "Lima", "status": "paid", "amount": 40},
    {"_id": "o6", "city": "Lima", "status": "paid", "amount": 2},
    {"_id": "o7", "city": "Lima", "status": "paid", "amount": None},
]
AUTHORS = [{"_id": a, "name": a} for a in ["ann", "bob", "cyd", "dee"]]
POSTS = [
    {"_id": "p1", "authorId": "ann", "likes": 5, "published": True},
    {"_id": "p2", "authorId": "ann", "likes": 7, "published": True},
    {"_id": "p3", "authorId": "ann", "likes": 1, "published": False},
    {"_id": "p4", "authorId": "bob", "likes": 2, "published": False},
    {"_id": "p5", "authorId": "cyd", "likes": None, "published": True},
]


@pytest.fixture(scope="module")
def store(shared_engine):
    reg = quorvel_py.Registry()
    for defn in (ORDER, AUTHOR, POST):
        reg.register(defn)
    shared_engine.load(ORDER, ORDERS)
    shared_engine.load(AUTHOR, AUTHORS)
    shared_engine.load(POST, POSTS)
    return reg, shared_engine


def grouped(store, select, group, **directives):
    reg, engine = store
    names = ["group"] + sorted(directives)
    args = ", ".join(f"${n}: @{n}" for n in names)
    return engine.query(reg, f"Order({args}) {{ {select} }}", dict(directives, group=group))


COUNT = {"n": {"$count": "*"}}
GROUP_CASES = [
    ("per city", "city n s",
     {"by": ["city"], "agg": {**COUNT, "s": {"$sum": "amount"}}}, {},
     [{"city": "Oslo", "n": 2, "s": 40}, {"city": "Rome", "n": 2, "s": 12}, {"city": "Lima", "n": 3, "s": 42}]),
    ("condition, having, sort, paging", "city n",
     {"by": ["city"], "agg": {**COUNT, "s": {"$sum": "amount"}}},
     {"condition": {"status": "paid"}, "having": {"n": {"$gt": 1}}, "sort": {"s": -1}, "limit": 1},
     [{"city": "Lima", "n": 3}]),
    ("skip past the first group", "city",
     {"by": ["city"]}, {"sort": {"city": 1}, "skip": 1},
     [{"city": "Oslo"}, {"city": "Rome"}]),
    ("having on a key and an alias", "city m",
     {"by": ["city"], "agg": {"m": {"$max": "amount"}}}, {"having": {"city": {"$ne": "Oslo"}, "m": {"$gte": 7}}},
     [{"city": "Rome", "m": 7}, {"city": "Lima", "m": 40}]),
    ("two keys, a boolean key", "status rush n",
     {"by": ["status", "rush"], "agg": COUNT}, {"condition": {"city": "Oslo"}},
     [{"status": "paid", "rush": True, "n": 1}, {"status": "paid", "rush": False, "n": 1}]),
    ("count of values, min and average", "city c lo avg",
     {"by": ["city"], "agg": {"c": {"$count": "amount"}, "lo": {"$min": "amount"}, "avg": {"$avg": "amount"}}},
     {"condition": {"city": "Lima"}},
     [{"city": "Lima", "c": 2, "lo": 2, "avg": 21.0}]),
    ("grouped by _id", "_id n", {"by": ["_id"], "agg": COUNT}, {"condition": {"city": "Rome"}},
     [{"_id": "o3", "n": 1}, {"_id": "o4", "n": 1}]),
    ("one group over all", "n s", {"agg": {**COUNT, "s": {"$sum": "amount"}}}, {}, [{"n": 7, "s": 94}]),
    ("one group over no document: the default row", "n s",
     {"agg": {**COUNT, "s": {"$sum": "amount"}}}, {"condition": {"city": "Nowhere"}}, [{"n": 0, "s": 0}]),
    ("the default row under a having that refuses it", "n",
     {"agg": COUNT}, {"condition": {"city": "Nowhere"}, "having": {"n": {"$gt": 0}}}, []),
]


@pytest.mark.parametrize("name,select,group,directives,expected", GROUP_CASES, ids=[c[0] for c in GROUP_CASES])
def test_grouped_query(store, name, select, group, directives, expected):
    docs = grouped(store, select, group, **directives)
    assert docs.plan["mode"] == "aggregate"
    assert_docs(docs, expected)


def authors(store, condition):
    reg, engine = store
    docs = engine.query(reg, "Author($condition: @c) { name }", {"c": condition})
    return sorted(d["_id"] for d in docs)


PREDICATE_CASES = [
    ("exists", {"posts": {"$exists": True}}, ["ann", "bob", "cyd"]),
    ("anti-join", {"posts": {"$exists": False}}, ["dee"]),
    ("negation", {"$not": {"posts": {"$exists": True}}}, ["dee"]),
    ("count with a filter", {"posts": {"$filter": {"published": True}, "$count": {"$gte": 2}}}, ["ann"]),
    ("count of values", {"posts": {"$count": {"$of": "likes", "$eq": 0}}}, ["cyd", "dee"]),
    ("count 0 holds for the empty relation", {"posts": {"$count": {"$eq": 0}}}, ["dee"]),
    ("count below 2 holds for the empty relation", {"posts": {"$count": {"$lt": 2}}}, ["bob", "cyd", "dee"]),
    ("a filter that leaves no related document", {"posts": {"$filter": {"published": True}, "$count": {"$lt": 1}}},
     ["bob", "dee"]),
    ("sum", {"posts": {"$sum": {"$of": "likes", "$gte": 10}}}, ["ann"]),
    ("sum 0 holds for the empty relation", {"posts": {"$sum": {"$of": "likes", "$lt": 3}}}, ["bob", "cyd", "dee"]),
    ("max is null for the empty relation", {"posts": {"$max": {"$of": "likes", "$lt": 6}}}, ["bob"]),
    ("average", {"posts": {"$avg": {"$of": "likes", "$gt": 4}}}, ["ann"]),
    ("main form", {"posts": {"agg": {"n": {"$count": "*"}, "m": {"$min": "likes"}},
                             "having": {"$or": [{"n": {"$gt": 1}}, {"m": {"$eq": None}}]}}}, ["ann", "cyd", "dee"]),
    ("with a plain condition", {"name": {"$ne": "ann"}, "posts": {"$count": {"$gte": 1}}}, ["bob", "cyd"]),
    ("two predicates", {"$or": [{"posts": {"$exists": False}}, {"posts": {"$sum": {"$of": "likes", "$gt": 10}}}]},
     ["ann", "dee"]),
]


@pytest.mark.parametrize("name,condition,expected", PREDICATE_CASES, ids=[c[0] for c in PREDICATE_CASES])
def test_relation_predicate(store, name, condition, expected):
    assert authors(store, condition) == expected


def test_refusals():
    reg = quorvel_py.Registry()
    for defn in (ORDER, AUTHOR, POST):
        reg.register(defn)
    cases = [
        # An alias "_id" would replace the group key.
        ("Order($group: @c) { n }", {"by": ["city"], "agg": {"_id": {"$count": "*"}, "n": {"$count": "*"}}},
         '别名 "_id" 与分组键'),
        ("Author($condition: @c) { name }",
         {"posts": {"agg": {"_id": {"$count": "*"}}, "having": {"_id": {"$gt": 0}}}}, '别名 "_id" 与分组键'),
    ]
    for gql, value, message in cases:
        with pytest.raises(RuntimeError, match=message):
            reg.plan_query(gql, {"c": value})


def test_predicate_in_a_paged_query_with_relations(store):
    # Paging with a relation plans two phases; the predicate filters the first.
    reg, engine = store
    docs = engine.query(reg, "Author($condition: @c, $sort: @s, $limit: @n) { name posts { likes } }",
                        {"c": {"posts": {"$count": {"$lt": 3}}}, "s": {"name": -1}, "n": 2})
    assert docs.plan["mode"] == "two_phase"
    assert_docs(docs, [{"_id": "dee", "name": "dee", "posts": []},
                       {"_id": "cyd", "name": "cyd", "posts": [{"likes": None}]}], ordered=True)
