"""Relation queries planned by plan_query, run on the document engine and,
translated, on SQLite, PostgreSQL and MariaDB: after restore_rows and
prepare_query every SQL engine returns the documents of the document
engine."""
import pytest

import quorvel_py
from engines import SQL_ENGINES, DocumentEngine, assert_docs, fill_ids

USER = {
    "name": "User", "collection": "users", "timestamps": False,
    "fields": {"_id": "string", "name": "string", "age": "int", "teamId": "string"},
    "relations": {
        "posts": {"model": "Post", "foreignField": "authorId"},
        "team": {"model": "Team", "type": "one", "localField": "teamId", "foreignField": "_id"},
    },
    "computes": {
        "postCount": {"type": "int", "agg": {"$count": "posts"}},
        "maxLikes": {"agg": {"$max": "posts.likes"}},
        "likeSum": {"agg": {"$sum": "posts.likes"}},
    },
}
POST = {
    "name": "Post", "collection": "posts", "timestamps": False,
    "fields": {"_id": "string", "authorId": "string", "title": "string", "likes": "int",
               "published": "boolean", "createdBy": "string", "note": "string",
               "draft": {"type": "string", "read": ["creator"]}},
    "relations": {
        "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
        "comments": {"model": "Comment", "foreignField": "postId"},
    },
    "computes": {"commentCount": {"type": "int", "agg": {"$count": "comments"}}},
}
COMMENT = {
    "name": "Comment", "collection": "comments", "timestamps": False, "read": ["creator", "moderator"],
    "fields": {"_id": "string", "postId": "string", "body": "string", "stars": "int", "createdBy": "string"},
    "relations": {"post": {"model": "Post", "type": "one", "localField": "postId", "foreignField": "_id"}},
}
TEAM = {
    "name": "Team", "collection": "teams", "timestamps": False,
    "fields": {"_id": "string", "label": "string", "secret": "string"},
}
SCHEMAS = [USER, POST, COMMENT, TEAM]

# Nulls and absent fields on every level; ids in insertion order.
DATA = {
    "users": [
        {"_id": "u1", "name": "Cy", "age": 30, "teamId": "t1"},
        {"_id": "u2", "name": "Ann", "age": None, "teamId": "t2"},
        {"_id": "u3", "name": "Bo"},
        {"_id": "u4", "name": "Di", "age": 19, "teamId": "t9"},
    ],
    "posts": [
        {"_id": "p1", "authorId": "u1", "title": "c1", "likes": 3, "published": True, "createdBy": "u1",
         "draft": "d1"},
        {"_id": "p2", "authorId": "u1", "title": "a1", "likes": 5, "published": False, "createdBy": "u1",
         "note": None},
        {"_id": "p3", "authorId": "u2", "title": None, "likes": 1, "published": True, "createdBy": "u2"},
        {"_id": "p4", "authorId": "u1", "title": "b1", "likes": 4, "createdBy": "u2", "draft": "d4"},
        {"_id": "p5", "authorId": "u9", "title": "z9", "likes": 0, "published": False, "createdBy": "u9"},
        # The only post of u4, without likes: its sum is 0 and its maximum null.
        {"_id": "p6", "authorId": "u4", "title": "y", "likes": None, "createdBy": "u4"},
    ],
    "comments": [
        {"_id": "c1", "postId": "p1", "body": "x", "stars": 5, "createdBy": "u2"},
        {"_id": "c2", "postId": "p1", "body": "y", "stars": None, "createdBy": "u1"},
        {"_id": "c3", "postId": "p2", "body": "z", "stars": 2, "createdBy": "u1"},
        {"_id": "c4", "postId": "p1", "stars": 1, "createdBy": "u3"},
        {"_id": "c5", "postId": "p3", "body": "w", "stars": 4, "createdBy": "u2"},
    ],
    "teams": [{"_id": "t1", "label": "red", "secret": "s1"}, {"_id": "t2", "label": None}],
}
COLLECTION_OF = {s["collection"]: s for s in SCHEMAS}

# (id, gql, params, ctx, paths whose arrays are ordered by the query)
CASES = [
    ("to_one_and_to_many", "User { name team { label } posts { title likes published } }", {}, None, set()),
    ("three_levels", "User { name posts { title comments { body post { title author { name } } } } }",
     {}, None, set()),
    ("agg_computes_for_no_children", "User { name postCount maxLikes likeSum }", {}, None, set()),
    ("agg_compute_inside_a_relation", "User { name posts { title commentCount } }", {}, None, set()),
    ("relation_sort_without_paging",
     "User($sort: @s) { name posts($sort: @ps) { title likes } }",
     {"s": {"name": 1}, "ps": {"likes": -1}}, None, {"", "posts"}),
    ("per_parent_limit_and_skip",
     "User($sort: @s) { name posts($sort: @ps, $skip: @k, $limit: @n) { title } }",
     {"s": {"name": -1}, "ps": {"title": 1}, "k": 1, "n": 1}, None, {"", "posts"}),
    ("per_parent_limit_without_sort", "User { name posts($limit: @n) { likes } }", {"n": 2}, None, set()),
    ("relation_condition", "User { name posts($condition: @c) { title } }",
     {"c": {"published": True, "likes": {"$gte": 1}}}, None, set()),
    ("root_paging_two_phase",
     "User($sort: @s, $skip: @k, $limit: @n) { name posts { title } team { label } }",
     {"s": {"name": 1}, "k": 1, "n": 2}, None, {""}),
    ("root_paging_by_a_joined_field",
     "Post($sort: @s, $limit: @n) { title author { name } comments { body } }",
     {"s": {"author.name": -1, "title": 1}, "n": 3}, None, {""}),
    ("one_document", "User($condition: @c) { name posts { title } }", {"c": {"name": "Cy"}}, None, "one"),
    ("owner_condition_on_relation_target",
     "Post($condition: @c) { title comments { body stars } }", {"c": {"authorId": "u1"}},
     {"userId": "u1"}, set()),
    ("relation_paging_two_levels",
     "User($sort: @s) { name posts($sort: @ps, $limit: @n) { title comments($sort: @cs, $limit: @m) { _id } } }",
     {"s": {"name": 1}, "ps": {"likes": -1}, "n": 2, "cs": {"_id": -1}, "m": 1}, None, {"", "posts", "posts.comments"}),
    ("relation_sort_through_its_own_relation",
     "User { name posts($sort: @ps) { title author { name } } }", {"ps": {"author.name": 1, "title": 1}}, None,
     {"posts"}),
    # A field only its creator may read: the owner is fetched to decide, and
    # returned only when selected.
    ("creator_rule_at_the_root", "Post { title draft }", {}, {"userId": "u1"}, set()),
    ("creator_rule_inside_a_relation", "User { name posts { title draft } }", {}, {"userId": "u2"}, set()),
]


def registry():
    reg = quorvel_py.Registry()
    for s in SCHEMAS:
        reg.register(s)
    return reg


def load(engine):
    for collection, docs in DATA.items():
        engine.load(COLLECTION_OF[collection], docs)


def split_and_matches(value):
    """mongomock-ng evaluates a lookup's {"$and": [join $expr, condition]}
    as false; consecutive $match stages mean the same and it runs them."""
    if isinstance(value, list):
        out = []
        for stage in value:
            match = stage.get("$match") if isinstance(stage, dict) else None
            if isinstance(match, dict) and list(match) == ["$and"] and any("$expr" in c for c in match["$and"]):
                out.extend({"$match": c} for c in match["$and"])
            else:
                out.append(split_and_matches(stage))
        return out
    if isinstance(value, dict):
        return {k: split_and_matches(v) for k, v in value.items()}
    return value


@pytest.fixture(scope="module")
def reference():
    engine = DocumentEngine()
    load(engine)
    return engine


@pytest.fixture(scope="module")
def sql(shared_engine):
    load(shared_engine)
    return shared_engine


def unsorted(value, ordered, path=""):
    """Related arrays the query does not order compare as multisets."""
    if isinstance(value, dict):
        return {k: unsorted(v, ordered, f"{path}.{k}" if path else k) for k, v in value.items()}
    if isinstance(value, list):
        items = [unsorted(v, ordered, path) for v in value]
        return items if path in ordered else sorted(items, key=repr)
    return value


@pytest.mark.parametrize("shared_engine", SQL_ENGINES, indirect=True)
@pytest.mark.parametrize("gql, params, ctx, ordered", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_every_engine_returns_the_documents_of_the_document_engine(reference, sql, gql, params, ctx, ordered):
    reg = registry()
    one = ordered == "one"  # plan_query_one: a page of one document, in two phases
    plan = (reg.plan_query_one if one else reg.plan_query)(gql, dict(params), ctx)
    ordered = set() if one else ordered
    for cmd in plan["commands"]:
        assert sql.translate(reg, fill_ids(cmd, ["u1"]))["unsupported"] == []
    expected = reference.finalize(reg, plan, reference.run_plan(reg, split_and_matches(plan)), ctx)
    got = sql.finalize(reg, plan, sql.run_plan(reg, plan), ctx)
    assert_docs(unsorted(got, ordered), unsorted(expected, ordered), ordered="" in ordered)
