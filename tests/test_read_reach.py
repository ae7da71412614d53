"""What a context can reach through a read: owner conditions at every lookup
depth, read rules on conditions, sorts, relation predicates and counts, and
projections that never name a hidden field. Executed where it matters."""
import pytest

import quorvel_py
from engines import DocumentEngine, split_and_matches

# Lookups run on the SQL engines once their translation exists.
on_document_engine = pytest.mark.parametrize("engine", ["mongo"], indirect=True)

U1 = {"userId": "u1"}
DEPTH = 12  # lookups reach depth 11, past the limit of 10 nested levels


# A self-referencing relation reaches any depth from a query a client writes.
NOTE = {
    "name": "Note", "collection": "notes", "read": ["creator"],
    "fields": {"title": "string", "parentId": "string", "createdBy": "string"},
    "relations": {"children": {"model": "Note", "foreignField": "parentId"}},
}


def notes():
    docs = [{"_id": "n0", "title": "mine0", "createdBy": "u1"}]
    for k in range(1, DEPTH + 1):
        docs.append({"_id": f"n{k}", "parentId": f"n{k - 1}", "title": f"mine{k}", "createdBy": "u1"})
        docs.append({"_id": f"x{k}", "parentId": f"n{k - 1}", "title": f"theirs{k}", "createdBy": "u2"})
    return docs


@pytest.fixture
def reg():
    r = quorvel_py.Registry()
    r.register(NOTE)
    return r


@pytest.fixture
def db(engine):
    engine.load(NOTE, notes())
    return engine


def nested_query(levels, paged):
    arg = "($limit: @n)" if paged else ""
    return "Note($condition: @c) " + "".join("{ title children" + arg + " " for _ in range(levels)) + "{ title }" + " }" * levels


def titles_by_depth(items):
    out, level = [], items
    while level:
        out.append(sorted(d["title"] for d in level))
        level = [c for d in level for c in d.get("children", [])]
    return out


@on_document_engine
@pytest.mark.parametrize("levels, paged", [(11, False), (5, True)], ids=["depth", "paged"])
def test_lookups_past_the_nesting_limits_keep_the_owner_condition(reg, db, levels, paged):
    got = titles_by_depth(db.query(reg, nested_query(levels, paged), {"c": {"_id": "n0"}, "n": 10}, U1))
    assert got == [[f"mine{k}"] for k in range(levels + 1)]


def test_split_and_matches_keeps_meaning_and_reaches_into_lookups():
    join = {"$expr": {"$eq": ["$parentId", "$$rel__id"]}}
    owner = {"createdBy": "u1"}
    inner = [{"$match": {"$and": [join, {"$and": [owner, {"t": 1}]}]}}, {"$limit": 2}]
    pipeline = [{"$match": {"$and": [{"a": 1}]}},
                {"$lookup": {"as": "c", "from": "notes", "let": {"rel__id": "$_id"}, "pipeline": inner}},
                {"$match": {"$and": [], "b": 1}}]
    assert split_and_matches(pipeline) == [
        {"$match": {"a": 1}},
        {"$lookup": {"as": "c", "from": "notes", "let": {"rel__id": "$_id"},
                     "pipeline": [{"$match": join}, {"$match": owner}, {"$match": {"t": 1}}, {"$limit": 2}]}},
        {"$match": {"$and": [], "b": 1}},
    ]


def test_owner_narrowed_lookups_run_on_the_document_engine(reg):
    # Unsplit, the engine returns no children at all for this shape.
    db = DocumentEngine()
    db.load(NOTE, notes())
    plan = reg.plan_query("Note($condition: @c) { title children { title } }", {"c": {"_id": "n0"}}, U1)
    [doc] = db.execute(reg, plan["commands"][0])
    assert sorted(c["title"] for c in doc["children"]) == ["mine1"]


DENIED = "ERR_PERMISSION:无访问权限"
USER = {"userId": "u1"}
ADMIN = {"userId": "a", "roles": ["admin"]}
EDITOR = {"userId": "e", "roles": ["editor"]}

ACCT = {
    "name": "Acct", "collection": "accts",
    "fields": {"name": "string", "createdBy": "string",
               "code": {"type": "string", "read": ["admin"]},
               "hint": {"type": "string", "read": ["creator"]},  # each owner reads their own
               "secret": {"type": "object", "read": ["admin"], "fields": {"pin": "string"}}},
    "relations": {"posts": {"model": "Post", "foreignField": "acctId"},
                  "mine": {"model": "Post", "foreignField": "acctId", "read": ["creator"]},
                  "logs": {"model": "Log", "foreignField": "acctId"}},
}
POST = {
    "name": "Post", "collection": "posts",
    "fields": {"title": "string", "acctId": "string", "draft": {"type": "string", "read": ["editor"]}},
    "relations": {"acct": {"model": "Acct", "type": "one", "localField": "acctId", "foreignField": "_id"}},
}
LOG = {"name": "Log", "collection": "logs", "read": ["admin"], "fields": {"acctId": "string"}}
# Read narrowed to the caller's own documents: owner-only fields may be tested.
DIARY = {"name": "Diary", "collection": "diaries", "read": ["creator"],
         "fields": {"body": {"type": "string", "read": ["creator"]}, "createdBy": "string"}}


@pytest.fixture(scope="module")
def accts():
    r = quorvel_py.Registry()
    for defn in (ACCT, POST, LOG, DIARY):
        r.register(defn)
    return r


def by_count(filter):
    return lambda reg, ctx: reg.plan_count("Acct", filter, ctx)


def by_query(gql, params):
    return lambda reg, ctx: reg.plan_query(gql, params, ctx)


REACHES = {
    "regex on a hidden field": by_query("Acct($condition: @c) { name }", {"c": {"code": {"$regex": "^a"}}}),
    "hidden field in $or": by_query("Acct($condition: @c) { name }", {"c": {"$or": [{"name": 1}, {"code": 2}]}}),
    "$expr over a schema with hidden fields": by_query(
        "Acct($condition: @c) { name }", {"c": {"$expr": {"$eq": ["$code", "a"]}}}),
    "owner-only field of others' documents": by_query("Acct($condition: @c) { name }", {"c": {"hint": "h"}}),
    "sort by a hidden field": by_query("Acct($sort: @s) { name }", {"s": {"code": 1, "name": 1}}),
    "sort through a relation": by_query("Post($sort: @s) { title acct { name } }", {"s": {"acct.code": 1}}),
    "group by a hidden field": by_query("Acct($group: @g) { code n }",
                                        {"g": {"by": ["code"], "agg": {"n": {"$count": "*"}}}}),
    "lookup condition": by_query("Acct { posts($condition: @c) { title } }", {"c": {"draft": "x"}}),
    "lookup sort": by_query("Acct { posts($sort: @s) { title } }", {"s": {"draft": -1}}),
    "predicate on an owner-only relation": by_query(
        "Acct($condition: @c) { name }", {"c": {"mine": {"$count": {"$gte": 2}}}}),
    "predicate into an unreadable schema": by_query(
        "Acct($condition: @c) { name }", {"c": {"logs": {"$exists": True}}}),
    "predicate filter on a hidden field": by_query(
        "Acct($condition: @c) { name }", {"c": {"posts": {"$filter": {"draft": "x"}, "$exists": True}}}),
    "count filter on a hidden field": by_count({"code": {"$regex": "^a"}}),
    "count of an unreadable schema": lambda reg, ctx: reg.plan_count("Log", None, ctx),
    # A write's matched or deleted count answers the same questions.
    "update filter on a hidden field": lambda reg, ctx: reg.plan_update_many(
        "Acct", {"code": {"$regex": "^a"}}, {"name": "x"}, ctx=ctx),
    "single update filter in $or": lambda reg, ctx: reg.plan_update(
        "Acct", {"$or": [{"_id": "a1"}, {"code": "c"}]}, {"name": "x"}, ctx=ctx, probe_found=False),
    "upsert filter on a hidden field": lambda reg, ctx: reg.plan_upsert(
        "Acct", {"code": "c"}, {"name": "x"}, new_id="a9", ctx=ctx),
    "remove filter on a hidden field": lambda reg, ctx: reg.plan_remove(
        "Acct", {"hint": {"$regex": "^h"}}, ctx=ctx, probe_found=False),
}


@pytest.mark.parametrize("reach", REACHES.values(), ids=REACHES.keys())
def test_what_a_read_tests_follows_the_read_rules(accts, reach):
    with pytest.raises(RuntimeError) as err:
        reach(accts, USER)
    assert err.value.args == (DENIED,)
    # Contexts that may read everything are not held back, nor is no context.
    for ctx in (None, ADMIN | {"roles": ["admin", "editor"]}, quorvel_py.system_context()):
        reach(accts, ctx)


def test_owner_only_fields_may_be_tested_where_the_read_is_narrowed_to_the_owner(accts):
    plan = accts.plan_query("Diary($condition: @c, $sort: @s) { body }",
                            {"c": {"body": {"$regex": "^x"}}, "s": {"body": 1}}, USER)
    assert plan["commands"][0]["pipeline"][0] == {
        "$match": {"$and": [{"body": {"$regex": "^x"}}, {"createdBy": "u1"}]}}
    assert accts.plan_count("Diary", {"body": "x"}, USER)["filter"] == {
        "$and": [{"body": "x"}, {"createdBy": "u1"}]}


@pytest.mark.parametrize("gql, hidden", [
    ("Acct { name secret.pin }", "secret.pin"),
    ("Acct { name secret { pin } }", "secret.pin"),
    ("Acct { name code }", "code"),
])
def test_projection_never_names_a_hidden_field(accts, gql, hidden):
    assert accts.plan_query(gql, None, USER)["commands"][0]["pipeline"][-1] == {"$project": {"_id": 1, "name": 1}}
    assert hidden in accts.plan_query(gql, None, ADMIN)["commands"][0]["pipeline"][-1]["$project"]


def test_lookup_projection_never_names_a_hidden_field(accts):
    [lookup] = accts.plan_query("Acct { posts { title draft } }", None, USER)["commands"][0]["pipeline"][:1]
    assert lookup["$lookup"]["pipeline"][-1] == {"$project": {"_id": 1, "title": 1}}


def test_the_database_never_returns_a_hidden_value(accts):
    db = DocumentEngine()
    db.load(ACCT, [{"_id": "a1", "name": "n", "code": "c", "secret": {"pin": "1234"}}])
    db.load(POST, [{"_id": "p1", "acctId": "a1", "title": "t", "draft": "d"}])
    plan = accts.plan_query("Acct { name secret.pin code posts { title draft } }", None, USER)
    assert db.run_plan(accts, plan) == [{"_id": "a1", "name": "n", "posts": [{"_id": "p1", "title": "t"}]}]


@pytest.mark.parametrize("engine", ["mysql"], indirect=True)
def test_negations_keep_their_meaning_under_high_not_precedence(reg, engine):
    # There "NOT x < 5" would read "(NOT x) < 5" and return the rows it excludes.
    item = {"name": "Item", "collection": "items", "timestamps": False, "fields": {"x": "int"}}
    reg.register(item)
    engine.load(item, [{"_id": "i1", "x": 1}, {"_id": "i9", "x": 9}])
    engine.db.run("SET SESSION sql_mode = CONCAT(@@sql_mode, ',HIGH_NOT_PRECEDENCE')", [])
    for filter in ({"x": {"$not": {"$lt": 5}}}, {"$nor": [{"x": {"$lt": 5}}]}):
        assert [d["_id"] for d in engine.execute(reg, {
            "kind": "find", "collection": "items", "filter": filter, "projection": None})] == ["i9"]


def test_a_write_condition_on_a_hidden_field_counts_nothing_for_whom_may_not_read_it(accts, engine):
    """The matched count of an update is what the refusal keeps from a reader;
    whoever may read the field still writes through it, on every engine."""
    engine.load(ACCT, [{"_id": "a1", "name": "n", "code": "abc"}, {"_id": "a2", "name": "m", "code": "xyz"}])
    update = {"$set": {"name": "seen"}}
    with pytest.raises(RuntimeError, match=DENIED):
        accts.plan_update_many("Acct", {"code": {"$regex": "^a"}}, update, ctx=USER)
    cmd = accts.plan_update_many("Acct", {"code": {"$regex": "^a"}}, update, ctx=ADMIN)["command"]
    assert engine.execute(accts, cmd)["matched"] == 1
    cmd = accts.plan_update_many("Acct", {"name": "m"}, update, ctx=USER)["command"]
    assert engine.execute(accts, cmd)["matched"] == 1


def test_an_aggregate_over_an_owner_only_relation_is_shown_to_the_owner_only(engine):
    reg = quorvel_py.Registry()
    post = {"name": "Post", "collection": "posts", "fields": {"title": "string", "acctId": "string"}}
    acct = {"name": "Acct", "collection": "accts", "fields": {"name": "string", "createdBy": "string"},
            "relations": {"mine": {"model": "Post", "foreignField": "acctId", "read": ["creator"]}},
            "computes": {"nmine": {"agg": {"$count": "mine"}}}}
    reg.register(post)
    reg.register(acct)
    engine.load(acct, [{"_id": "a1", "name": "own", "createdBy": "u1"}, {"_id": "a2", "name": "other", "createdBy": "u2"}])
    engine.load(post, [{"_id": "p1", "acctId": "a2", "title": "x"}, {"_id": "p2", "acctId": "a2", "title": "y"},
                       {"_id": "p3", "acctId": "a1", "title": "z"}])
    # As the relation itself: kept on the caller's own documents, trimmed from others'.
    assert engine.query(reg, "Acct($sort: @s) { name nmine }", {"s": {"name": 1}}, USER) == [
        {"_id": "a2", "name": "other"}, {"_id": "a1", "name": "own", "nmine": 1}]
    assert engine.query(reg, "Acct($sort: @s) { name nmine }", {"s": {"name": 1}}, quorvel_py.system_context()) == [
        {"_id": "a2", "name": "other", "nmine": 2}, {"_id": "a1", "name": "own", "nmine": 1}]
