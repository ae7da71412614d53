"""Relation queries on SQL: planning and translating a query with a to-one
and a to-many relation and an aggregate computed field, against SQLAlchemy
Core building and compiling the same SELECT (joins and a correlated
subquery); and restoring the joined rows of 10000 parents with 10 children
each, against the grouping loop a host would write."""
import quorvel_py

from common import compare, print_table

POST = {
    "name": "Post", "collection": "posts", "timestamps": False,
    "fields": {"_id": "string", "title": "string", "views": "int", "published": "boolean", "authorId": "string"},
    "relations": {
        "author": {"model": "Author", "type": "one", "localField": "authorId", "foreignField": "_id"},
        "comments": {"model": "Comment", "foreignField": "postId"},
    },
    "computes": {"commentCount": {"type": "int", "agg": {"$count": "comments"}}},
}
AUTHOR = {"name": "Author", "collection": "authors", "timestamps": False,
          "fields": {"_id": "string", "name": "string"}}
COMMENT = {"name": "Comment", "collection": "comments", "timestamps": False,
           "fields": {"_id": "string", "postId": "string", "text": "string", "score": "double"}}

GQL = ("Post($condition: @c, $sort: @s) { title views published commentCount "
       "author { name } comments($sort: @cs) { text score } }")
PARAMS = {"c": {"published": True, "views": {"$gte": 10}}, "s": {"views": -1}, "cs": {"score": -1}}


def registry():
    reg = quorvel_py.Registry()
    for s in (POST, AUTHOR, COMMENT):
        reg.register(s)
    return reg


def sqlalchemy_select(sa, posts, authors, comments):
    t, r0, r1 = posts.alias("t"), authors.alias("r0"), comments.alias("r1")
    c = comments.alias("c")
    count = sa.select(sa.func.count()).where(c.c.postId == t.c._id).scalar_subquery()
    return (sa.select(t.c._id, t.c.title, t.c.views, t.c.published, r0.c._id.label("author_0__id"),
                      r0.c.name.label("author_0_name"), r0.c.__present.label("author_0___present"),
                      r1.c._id.label("comments_1__id"), r1.c.text.label("comments_1_text"),
                      r1.c.score.label("comments_1_score"), r1.c.__present.label("comments_1___present"),
                      count.label("commentCount"), t.c.__present.label("__present"))
            .select_from(t.outerjoin(r0, r0.c._id == t.c.authorId).outerjoin(r1, r1.c.postId == t.c._id))
            .where(sa.and_(t.c.published == sa.true(), t.c.views >= 10))
            .order_by(t.c.views.desc(), r1.c.score.desc()))


def translate_cases():
    import sqlalchemy as sa
    from sqlalchemy.dialects import mysql, postgresql, sqlite

    reg = registry()
    meta = sa.MetaData()
    posts = sa.Table("posts", meta, sa.Column("_id", sa.String, primary_key=True), sa.Column("title", sa.String),
                     sa.Column("views", sa.Integer), sa.Column("published", sa.Boolean),
                     sa.Column("authorId", sa.String), sa.Column("__present", sa.String))
    authors = sa.Table("authors", meta, sa.Column("_id", sa.String, primary_key=True), sa.Column("name", sa.String),
                       sa.Column("__present", sa.String))
    comments = sa.Table("comments", meta, sa.Column("_id", sa.String, primary_key=True),
                        sa.Column("postId", sa.String), sa.Column("text", sa.String), sa.Column("score", sa.Float),
                        sa.Column("__present", sa.String))
    rows = []
    for name, dialect in [("postgres", postgresql.dialect()), ("mysql", mysql.dialect()),
                          ("sqlite", sqlite.dialect())]:
        def ours():
            plan = reg.plan_query(GQL, PARAMS)
            return reg.dialect_translate(name, plan["commands"][0])

        assert ours()["unsupported"] == []

        def uncached():
            compiled = sqlalchemy_select(sa, posts, authors, comments).compile(dialect=dialect)
            return str(compiled), compiled.params

        cache = {}

        def cached():
            s = sqlalchemy_select(sa, posts, authors, comments)
            found = s._compile_w_cache(dialect=dialect, compiled_cache=cache, column_keys=[],
                                       for_executemany=False, schema_translate_map=None, linting=0)
            compiled, extracted = found[0], found[1]
            return compiled.string, compiled.construct_params(extracted_parameters=extracted)

        rows += compare(f"plan_query + translate, 2 relations + agg ({name})", ours,
                        {"SQLAlchemy compile": uncached, "SQLAlchemy cached": cached})
    return rows


def joined_rows(parents=10_000, children=10):
    rows = []
    for p in range(parents):
        for c in range(children):
            rows.append({"_id": f"post{p:06d}", "title": f"title {p}", "views": p, "published": 1,
                         "author_0__id": f"a{p % 100}", "author_0_name": f"name {p % 100}",
                         "author_0___present": ",_id,name,", "comments_1__id": f"c{p}-{c}",
                         "comments_1_text": f"comment {c}", "comments_1_score": c * 0.5,
                         "comments_1___present": ",_id,postId,score,text,", "commentCount": children,
                         "__present": ",_id,authorId,published,title,views,"})
    return rows


def python_restore(rows):
    """The loop a host would write: group by _id, gather the children."""
    by_id = {}
    out = []
    for r in rows:
        doc = by_id.get(r["_id"])
        if doc is None:
            author = None if r["author_0__id"] is None else {"_id": r["author_0__id"], "name": r["author_0_name"]}
            doc = {"_id": r["_id"], "title": r["title"], "views": r["views"], "published": r["published"] == 1,
                   "commentCount": r["commentCount"], "comments": []}
            if author is not None:
                doc["author"] = author
            by_id[r["_id"]] = doc
            out.append(doc)
        if r["comments_1__id"] is not None:
            doc["comments"].append({"_id": r["comments_1__id"], "score": r["comments_1_score"],
                                    "text": r["comments_1_text"]})
    return out


def restore_case():
    reg = registry()
    plan = reg.plan_query(GQL, PARAMS)
    shape = reg.dialect_translate("sqlite", plan["commands"][0])["stmt"][0]["rowShape"]
    rows = joined_rows()
    assert reg.restore_rows(shape, rows) == python_restore(rows)
    return compare("restore_rows of the joined rows, 10000 x 10", lambda: reg.restore_rows(shape, rows),
                   {"plain-Python grouping loop": lambda: python_restore(rows)}, rounds=5)


def main():
    print_table("relations on SQL: translation and restoration", [*translate_cases(), *restore_case()])


if __name__ == "__main__":
    main()
