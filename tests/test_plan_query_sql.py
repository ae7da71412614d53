"""plan_query_sql: planning and translating in one call gives what
plan_query followed by dialect_translate of each command gives."""
import copy
import sys

import pytest

import quorvel_py

SCHEMAS = [
    {"name": "Author", "collection": "authors", "timestamps": False,
     "fields": {"_id": "string", "name": "string"}},
    {"name": "Comment", "collection": "comments", "timestamps": False,
     "fields": {"_id": "string", "postId": "string", "text": "string", "score": "double"}},
    {"name": "Post", "collection": "posts", "timestamps": False, "read": ["creator", "editor"],
     "fields": {"_id": "string", "title": "string", "views": "int", "status": "string", "createdBy": "string",
                "authorId": "string"},
     "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId", "foreignField": "_id"},
                   "comments": {"model": "Comment", "foreignField": "postId"}},
     "computes": {"commentCount": {"type": "int", "agg": {"$count": "comments"}}}},
]
QUERIES = [
    ("find", "Post($condition: @c, $sort: @s, $limit: @n) { title views }",
     {"c": {"views": {"$gte": 10}, "title": {"$ne": ""}}, "s": {"views": -1}, "n": 20}),
    ("relations", "Post($condition: @c) { title author { name } comments($sort: @cs) { text score } }",
     {"c": {"status": "open"}, "cs": {"score": -1}}),
    ("count", "Post { title commentCount }", None),
    ("group", "Post($group: @g) { status n }", {"g": {"by": ["status"], "agg": {"n": {"$count": "*"}}}}),
    ("two phase", "Post($sort: @s, $limit: @n) { title comments { text } }", {"s": {"title": 1}, "n": 5}),
]
CONTEXTS = [None, {"userId": "u1"}, {"userId": "u1", "roles": ["editor"]}]


@pytest.fixture(scope="module")
def reg():
    r = quorvel_py.Registry()
    for s in SCHEMAS:
        r.register(s)
    return r


def separately(reg, backend, gql, params, ctx, route=None):
    plan = reg.plan_query(gql, params, ctx, route_override=route)
    if plan["mode"] == "two_phase":
        # The second command holds the first phase's ids only once the host has them.
        return {**plan, "sql": [reg.dialect_translate(backend, plan["commands"][0]), None]}
    sql = [reg.dialect_translate(backend, cmd) for cmd in plan.pop("commands")]
    return {**plan, "sql": sql}


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
@pytest.mark.parametrize("name, gql, params", QUERIES, ids=[q[0] for q in QUERIES])
def test_equals_plan_then_translate(reg, backend, name, gql, params):
    for ctx in CONTEXTS:
        want = separately(reg, backend, gql, params, ctx)
        assert want["sql"][0] and all(s["unsupported"] == [] for s in want["sql"] if s), name
        assert (want["mode"] == "two_phase") == (name == "two phase")
        # The third call is served from the cache: still equal, and the caller's own.
        for _ in range(3):
            got = reg.plan_query_sql(backend, gql, params, ctx)
            assert got == want and list(got) == list(want)
            got["sql"].clear()


def test_route_override_and_keywords(reg):
    route = {"namespace": "tenant1"}
    got = reg.plan_query_sql(backend="postgres", gql="Post { title }", ctx=None, route_override=route)
    assert got == separately(reg, "postgres", "Post { title }", None, None, route)
    assert got != reg.plan_query_sql("postgres", "Post { title }")


def message(call):
    with pytest.raises(Exception) as e:
        call()
    return type(e.value), str(e.value)


def test_errors_are_those_of_the_separate_calls(reg):
    cmd = reg.plan_query("Post { title }")["commands"][0]
    assert message(lambda: reg.plan_query_sql("oracle", "Post { title }")) == \
        message(lambda: reg.dialect_translate("oracle", cmd))
    assert message(lambda: reg.plan_query_sql("sqlite", "Nope { title }")) == \
        message(lambda: reg.plan_query("Nope { title }"))
    with pytest.raises(TypeError):
        reg.plan_query_sql("sqlite", 3)


def test_each_result_has_dicts_of_its_own(reg):
    # Translations of one kind share their member names; editing one result,
    # however deeply, must not reach the next one, built anew or from the cache.
    gql, params = QUERIES[1][1], QUERIES[1][2]
    for backend in ("sqlite", "postgres", "mysql"):
        first = reg.plan_query_sql(backend, gql, params)
        pristine = copy.deepcopy(first)
        stmt = first["sql"][0]["stmt"][0]
        columns = stmt["rowShape"]["columns"]
        columns[0].update(alias="x", extra=1)
        del columns[0]["path"]
        columns[-1].clear()
        columns[-1]["subShape"] = {"columns": []} if columns[-1] is not columns[0] else None
        stmt["rowShape"].pop("present")
        stmt.update(text="", isWrite=None)
        first["sql"][0]["backend"] = None
        assert columns[1] == pristine["sql"][0]["stmt"][0]["rowShape"]["columns"][1]
        for _ in range(3):  # built again, then kept, then a copy of the kept one
            got = reg.plan_query_sql(backend, gql, params)
            assert got == pristine
            got["sql"][0]["stmt"][0]["rowShape"]["columns"][0]["alias"] = "y"
        cmd = reg.plan_query(gql, params)["commands"][0]
        want = copy.deepcopy(reg.dialect_translate(backend, cmd))
        for _ in range(3):
            got = reg.dialect_translate(backend, cmd)
            assert got == want
            got["stmt"][0].clear()


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="interned strs are immortal: their counts never move")
def test_member_names_are_released_with_their_results(reg):
    # The names of a translation's dicts are made once and shared, as the
    # interned strs a host's literals are: every result holds them and must
    # let them go, planned afresh or copied from the cache.
    gql = QUERIES[1][1]
    reg.plan_query_sql("postgres", gql, {"c": {"status": "s"}})
    names = ["alias", "subShape", "columns", "rowShape", "unsupported"]
    before = [sys.getrefcount(n) for n in names]
    for i in range(50):  # each seen once, so none is kept
        reg.plan_query_sql("postgres", gql, {"c": {"status": f"new {i}"}})
    assert [sys.getrefcount(n) for n in names] == before
