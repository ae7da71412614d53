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
