"""Federated reads end to end: the posts live in an embedded SQLite database,
the users and likes on a PostgreSQL server (or, for the second case table,
in the document engine). Each unit of `plan_federated` runs on its own
source, `merge_federated` joins them, and the finished documents must equal
those of the same query planned with `plan_query` on one SQLite database that
holds every table."""
import pytest

import engines
from engines import assert_docs

USERS = "users"

POST = {"name": "Post", "collection": "posts", "fields": {"title": "string", "authorId": "string", "rank": "int"},
        "relations": {
            "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
            "comments": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "postId"},
            "likes": {"model": "Like", "type": "many", "localField": "_id", "foreignField": "postId"}}}
COMMENT = {"name": "Comment", "collection": "comments",
           "fields": {"text": "string", "postId": "string", "writerId": "string"},
           "relations": {"writer": {"model": "User", "type": "one", "localField": "writerId",
                                    "foreignField": "_id"}}}
USER = {"name": "User", "collection": "users", "fields": {"name": "string", "teamId": "string"},
        "relations": {"team": {"model": "Team", "type": "one", "localField": "teamId", "foreignField": "_id"}}}
TEAM = {"name": "Team", "collection": "teams", "fields": {"label": "string"}}
LIKE = {"name": "Like", "collection": "likes", "fields": {"postId": "string", "stars": "int"}}

LOCAL = [POST, COMMENT]
REMOTE = [USER, TEAM, LIKE]

DATA = {
    "posts": [{"_id": "p1", "title": "Hello", "authorId": "u1", "rank": 2},
              {"_id": "p2", "title": "Second", "authorId": "u2", "rank": 1},
              {"_id": "p3", "title": "Orphan", "authorId": "u9", "rank": 3}],
    "comments": [{"_id": "c1", "postId": "p1", "text": "nice", "writerId": "u2"},
                 {"_id": "c2", "postId": "p1", "text": "meh", "writerId": "u1"},
                 {"_id": "c3", "postId": "p2", "text": "ok", "writerId": "u3"}],
    "users": [{"_id": "u1", "name": "Cy", "teamId": "t1"}, {"_id": "u2", "name": "Al", "teamId": "t2"},
              {"_id": "u3", "name": "Bo"}],
    "teams": [{"_id": "t1", "label": "red"}, {"_id": "t2", "label": "blue"}],
    "likes": [{"_id": "l1", "postId": "p1", "stars": 5}, {"_id": "l2", "postId": "p1", "stars": 3},
              {"_id": "l3", "postId": "p2", "stars": 4}],
}

CASES = [
    # (id, query, params, units, host-side sort key or None)
    ("to-one", "Post { title author { name } }", None, 2, None),
    ("to-many", "Post { title likes { stars } }", None, 2, None),
    ("nested under a cut relation", "Post { title author { name team { label } } }", None, 2, None),
    ("cut below a staying relation", "Post { title comments { text writer { name } } }", None, 2, None),
    ("a unit that returns nothing", "Post { title likes($condition: @c) { stars } }", {"c": {"stars": {"$gt": 9}}},
     2, None),
    ("only relations selected", "Post($sort: @s) { author { name } likes { stars } }", {"s": {"rank": 1}}, 3, None),
    ("cross-source sort", "Post($sort: @s) { title author { name } }", {"s": {"author.name": 1}}, 2,
     lambda d: (d.get("author") or {}).get("name") or ""),
]


def registry(schemas, source=None):
    import quorvel_py

    reg = quorvel_py.Registry()
    for defn in schemas:
        reg.register(dict(defn, datasource=source) if source else defn)
    return reg


@pytest.fixture(scope="module")
def single():
    """Every table in one SQLite database, the schemas on one source."""
    eng = engines.SqlEngine(__import__("sql_engines").SqliteEngine())
    for defn in LOCAL + REMOTE:
        eng.load(defn, DATA[defn["collection"]])
    yield registry(LOCAL + REMOTE), eng
    eng.close()


@pytest.fixture(scope="module", params=["postgres", "mongo"])
def federated(request):
    """SQLite for the posts and comments; PostgreSQL or the document engine
    for the "users" source."""
    local = engines.open_engine("sqlite", request)
    remote = engines.open_engine(request.param, request)
    for defn in LOCAL:
        local.load(defn, DATA[defn["collection"]])
    for defn in REMOTE:
        remote.load(defn, DATA[defn["collection"]])
    reg = registry(LOCAL)
    for defn in REMOTE:
        reg.register(dict(defn, datasource=USERS))
    config = {"sources": {"default": "sqlite", USERS: request.param}}
    yield reg, {"default": local, USERS: remote}, config
    local.close()
    remote.close()


TO_ONE = {"author", "writer", "team"}


def unmatched_to_one_left_out(value):
    """The merge sets a to-one relation without a match to null, where a
    single source leaves the member out; the two are compared as equal."""
    if isinstance(value, list):
        return [unmatched_to_one_left_out(v) for v in value]
    if isinstance(value, dict):
        return {k: unmatched_to_one_left_out(v) for k, v in value.items() if not (k in TO_ONE and v is None)}
    return value


def run_federated(reg, by_source, config, gql, params, host_sort):
    plan = reg.plan_federated(gql, params, None, config)
    results = [by_source[unit["source"]].run_plan(reg, unit) for unit in plan["sources"]]
    merged = reg.merge_federated(plan, results)
    if host_sort:
        merged.sort(key=host_sort)
    final = engines.PlanRunner.finalize(reg, plan, merged)
    return plan, final


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_federated_equals_single_source(case, federated, single):
    _, gql, params, units, host_sort = case
    plan, docs = run_federated(*federated, gql, params, host_sort)
    assert [u["key"] for u in plan["sources"]][:1] == ["0"] and len(plan["sources"]) == units
    expected = single[1].query(single[0], gql, params)
    assert_docs(unmatched_to_one_left_out(docs), expected, ordered=expected.ordered)
    sort_notices = [n["message"] for n in plan["degraded"] if n["code"] == "crossSourceSort"]
    assert sort_notices == (["跨源排序无法下推: author.name"] if host_sort else [])


def test_the_unit_that_returns_nothing_leaves_empty_relations(federated):
    _, docs = run_federated(*federated, CASES[4][1], CASES[4][2], None)
    assert sorted(d["title"] for d in docs) == ["Hello", "Orphan", "Second"]
    assert all(d["likes"] == [] for d in docs)
