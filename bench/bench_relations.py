"""Relation queries on SQL: planning and translating a query with a to-one
and a to-many relation and an aggregate computed field, against SQLAlchemy
Core building and compiling the same SELECT (joins and a correlated
subquery), with repeated parameter values (served from the registry's cache)
and with new values on every call; restoring the joined rows of 10000 parents with 10 children
each, against the grouping loop a host would write and against SQLAlchemy ORM
joined-eager loading; and the cost per row and peak memory from 1k to 100k
rows (1M with --large), charted to bench/cost_per_row.png when matplotlib is
installed.

Run with: PYTHONPATH=build/python python3 bench/bench_relations.py [--large]"""
import itertools
import statistics

import quorvel_py

from common import compare, interleaved, print_table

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


def orm_models(sa):
    from sqlalchemy import orm

    class Base(orm.DeclarativeBase):
        pass

    class Author(Base):
        __tablename__ = "authors"
        _id = orm.mapped_column(sa.String, primary_key=True)
        name = orm.mapped_column(sa.String)
        present = orm.mapped_column("__present", sa.String)

    class Comment(Base):
        __tablename__ = "comments"
        _id = orm.mapped_column(sa.String, primary_key=True)
        postId = orm.mapped_column(sa.String, sa.ForeignKey("posts._id"))
        text = orm.mapped_column(sa.String)
        score = orm.mapped_column(sa.Float)
        present = orm.mapped_column("__present", sa.String)

    class Post(Base):
        __tablename__ = "posts"
        _id = orm.mapped_column(sa.String, primary_key=True)
        title = orm.mapped_column(sa.String)
        views = orm.mapped_column(sa.Integer)
        published = orm.mapped_column(sa.Boolean)
        authorId = orm.mapped_column(sa.String, sa.ForeignKey("authors._id"))
        present = orm.mapped_column("__present", sa.String)
        author = orm.relationship(Author)
        comments = orm.relationship(Comment, order_by=Comment.score.desc())

    orm.configure_mappers()
    return Post, Comment


def orm_select(sa, Post, Comment):
    from sqlalchemy import orm

    count = sa.select(sa.func.count()).where(Comment.postId == Post._id).scalar_subquery()
    return (sa.select(Post, count.label("commentCount"))
            .options(orm.joinedload(Post.author), orm.joinedload(Post.comments))
            .where(sa.and_(Post.published == sa.true(), Post.views >= 10))
            .order_by(Post.views.desc()))


def pypika_select(pk, query_class):
    """PyPika writes the values into the text: it has no bound parameters."""
    from pypika import functions
    t, r0, r1, c = (pk.Table("posts").as_("t"), pk.Table("authors").as_("r0"), pk.Table("comments").as_("r1"),
                    pk.Table("comments").as_("c"))
    count = query_class.from_(c).select(functions.Count("*")).where(c.postId == t._id)
    return (query_class.from_(t)
            .left_join(r0).on(r0._id == t.authorId)
            .left_join(r1).on(r1.postId == t._id)
            .select(t._id, t.title, t.views, t.published, r0._id.as_("author_0__id"), r0.name.as_("author_0_name"),
                    r0.__present.as_("author_0___present"), r1._id.as_("comments_1__id"),
                    r1.text.as_("comments_1_text"), r1.score.as_("comments_1_score"),
                    r1.__present.as_("comments_1___present"), count.as_("commentCount"),
                    t.__present.as_("__present"))
            .where((t.published == True) & (t.views >= 10))  # noqa: E712 - builds SQL, not a test
            .orderby(t.views, order=pk.Order.desc).orderby(r1.score, order=pk.Order.desc)
            .get_sql())


def cached_compile(dialect):
    """What a connection does per execution: build, look the compiled form up
    by cache key, then bind this statement's values."""
    cache = {}

    def run(stmt):
        found = stmt._compile_w_cache(dialect=dialect, compiled_cache=cache, column_keys=[],
                                      for_executemany=False, schema_translate_map=None, linting=0)
        compiled, extracted = found[0], found[1]  # the tuple grew between 2.0 and 2.1
        return compiled.string, compiled.construct_params(extracted_parameters=extracted)
    return run


def translate_cases():
    import sqlalchemy as sa
    from sqlalchemy.dialects import mysql, postgresql, sqlite
    try:
        import pypika as pk
    except ImportError:  # an optional contender (the bench extra installs it)
        pk = None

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
    Post, Comment = orm_models(sa)
    rows = []
    for name, dialect, pk_query in [("postgres", postgresql.dialect(), "PostgreSQLQuery"),
                                    ("mysql", mysql.dialect(), "MySQLQuery"),
                                    ("sqlite", sqlite.dialect(), "SQLLiteQuery")]:
        def ours():
            plan = reg.plan_query(GQL, PARAMS)
            return reg.dialect_translate(name, plan["commands"][0])

        def ours_in_one():
            return reg.plan_query_sql(name, GQL, PARAMS)

        # New parameter values on every call, as a web host sends them: no
        # plan or translation comes from the registry's cache.
        counter = itertools.count()

        def fresh_params():
            return {**PARAMS, "c": {"published": True, "views": {"$gte": next(counter)}}}

        def ours_fresh():
            plan = reg.plan_query(GQL, fresh_params())
            return reg.dialect_translate(name, plan["commands"][0])

        def ours_in_one_fresh():
            return reg.plan_query_sql(name, GQL, fresh_params())

        assert ours()["unsupported"] == [] and ours_in_one()["sql"][0] == ours()
        core_cached, orm_cached = cached_compile(dialect), cached_compile(dialect)

        def core_uncached():
            compiled = sqlalchemy_select(sa, posts, authors, comments).compile(dialect=dialect)
            return str(compiled), compiled.params

        def orm_uncached():
            compiled = orm_select(sa, Post, Comment).compile(dialect=dialect)
            return str(compiled), compiled.params

        baselines = {"SQLAlchemy compile": core_uncached,
                     "SQLAlchemy cached": lambda: core_cached(sqlalchemy_select(sa, posts, authors, comments)),
                     "SQLAlchemy ORM joinedload compile": orm_uncached,
                     "SQLAlchemy ORM joinedload cached": lambda: orm_cached(orm_select(sa, Post, Comment))}
        if pk is not None:
            query_class = getattr(pk, pk_query)
            baselines["PyPika"] = lambda: pypika_select(pk, query_class)
        rows += compare(f"plan_query + translate, 2 relations + agg ({name})", ours, baselines)
        rows += compare(f"plan_query_sql, 2 relations + agg ({name})", ours_in_one, baselines)
        core_baselines = {k: baselines[k] for k in ("SQLAlchemy compile", "SQLAlchemy cached")}
        rows += compare(f"plan_query + translate, new values ({name})", ours_fresh, core_baselines)
        rows += compare(f"plan_query_sql, new values ({name})", ours_in_one_fresh, core_baselines)
    return rows


COLUMNS = ["_id", "title", "views", "published", "author_0__id", "author_0_name", "author_0___present",
           "comments_1__id", "comments_1_text", "comments_1_score", "comments_1___present", "commentCount",
           "__present"]
DESCRIPTION = tuple((name, None, None, None, None, None, None) for name in COLUMNS)


def joined_tuples(parents=10_000, children=10):
    """The rows of the joined statement as a DB-API cursor gives them."""
    return [(f"post{p:06d}", f"title {p}", p, 1, f"a{p % 100}", f"name {p % 100}", ",_id,name,", f"c{p}-{c}",
             f"comment {c}", c * 0.5, ",_id,postId,score,text,", children, ",_id,authorId,published,title,views,")
            for p in range(parents) for c in range(children)]


def joined_rows(parents=10_000, children=10):
    return [dict(zip(COLUMNS, t)) for t in joined_tuples(parents, children)]


def python_restore(rows):
    """The loop a host would write over dict rows: group by _id, gather the children."""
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


def python_restore_tuples(rows):
    """The same loop over the cursor's tuples, unpacking each by position."""
    by_id = {}
    out = []
    for (pid, title, views, published, aid, aname, _, cid, ctext, cscore, _, count, _) in rows:
        doc = by_id.get(pid)
        if doc is None:
            doc = {"_id": pid, "title": title, "views": views, "published": published == 1,
                   "commentCount": count, "comments": []}
            if aid is not None:
                doc["author"] = {"_id": aid, "name": aname}
            by_id[pid] = doc
            out.append(doc)
        if cid is not None:
            doc["comments"].append({"_id": cid, "score": cscore, "text": ctext})
    return out


def shape_of(reg):
    plan = reg.plan_query(GQL, PARAMS)
    return reg.dialect_translate("sqlite", plan["commands"][0])["stmt"][0]["rowShape"]


def copy_floor(reg, docs):
    """The physical floor: making the finished documents' containers again
    (a one-unit merge_federated copies them in C, reusing the values)."""
    plan = {"sources": [{"key": "a"}]}
    return lambda: reg.merge_federated(plan, [docs])


def restore_case():
    reg = registry()
    shape = shape_of(reg)
    tuples = joined_tuples()
    rows = [dict(zip(COLUMNS, t)) for t in tuples]
    docs = reg.restore_rows(shape, (DESCRIPTION, tuples))
    assert docs == python_restore_tuples(tuples) == reg.restore_rows(shape, rows)
    out = compare("restore_rows, cursor tuples, 10000 x 10", lambda: reg.restore_rows(shape, (DESCRIPTION, tuples)),
                  {"Python loop over the tuples": lambda: python_restore_tuples(tuples),
                   "Python dict(zip) + loop over dicts": lambda: python_restore([dict(zip(COLUMNS, t)) for t in tuples]),
                   "floor: copying the documents": copy_floor(reg, docs)}, rounds=5)
    out += compare("restore_rows, dict rows, 10000 x 10", lambda: reg.restore_rows(shape, rows),
                   {"Python loop over the dicts": lambda: python_restore(rows)}, rounds=5)
    return out


def orm_case(parents=10_000, children=10):
    """Against SQLAlchemy ORM loading the same posts with their author and
    comments by joined eager loading, from the same SQLite tables. "hydration"
    is the time beyond fetching the statement's raw rows; ours is restore_rows
    alone, and the whole fetch is the statement plus restoration."""
    import sqlite3

    import sqlalchemy as sa
    from sqlalchemy import orm

    Post, Comment = orm_models(sa)
    engine = sa.create_engine("sqlite://", poolclass=sa.pool.StaticPool,
                              connect_args={"check_same_thread": False})
    Post.metadata.create_all(engine)
    raw: sqlite3.Connection = engine.raw_connection().driver_connection
    raw.executemany("INSERT INTO authors VALUES (?, ?, ?)",
                    [(f"a{a}", f"name {a}", ",_id,name,") for a in range(100)])
    raw.executemany("INSERT INTO posts VALUES (?, ?, ?, ?, ?, ?)", [
        (f"post{p:06d}", f"title {p}", p + 10, True, f"a{p % 100}", ",_id,authorId,published,title,views,")
        for p in range(parents)])
    raw.executemany("INSERT INTO comments VALUES (?, ?, ?, ?, ?)", [
        (f"c{p}-{c}", f"post{p:06d}", f"comment {c}", c * 0.5, ",_id,postId,score,text,")
        for p in range(parents) for c in range(children)])
    raw.commit()

    reg = registry()
    plan = reg.plan_query(GQL, PARAMS)
    (stmt,) = reg.dialect_translate("sqlite", plan["commands"][0])["stmt"]
    orm_stmt = (sa.select(Post).options(orm.joinedload(Post.author), orm.joinedload(Post.comments))
                .where(Post.published.is_(True), Post.views >= 10).order_by(Post.views.desc()))

    def fetch():
        cur = raw.execute(stmt["text"], stmt["params"])
        return cur.description, cur.fetchall()

    fetched = fetch()
    # The statement the ORM runs for joined eager loading, to fetch its rows raw.
    orm_text = str(orm_stmt.compile(engine, compile_kwargs={"literal_binds": True}))

    def orm_load():
        with orm.Session(engine) as session:
            return session.scalars(orm_stmt).unique().all()

    def orm_raw_rows():
        return raw.execute(orm_text).fetchall()

    loaded = orm_load()
    docs = reg.restore_rows(stmt["rowShape"], fetched)
    assert len(loaded) == len(docs) == parents and sum(len(d["comments"]) for d in docs) == parents * children
    assert sum(len(p.comments) for p in loaded) == parents * children
    times = interleaved({"ours": lambda: reg.restore_rows(stmt["rowShape"], fetched),
                         "ours whole": lambda: reg.restore_rows(stmt["rowShape"], fetch()),
                         "orm": orm_load, "orm raw": orm_raw_rows, "raw": fetch}, rounds=5, budget=0.2)
    hydration = [o - r for o, r in zip(times["orm"], times["orm raw"])]
    med = statistics.median
    return [(f"restore_rows vs ORM hydration, {parents} x {children}", med(times["ours"]),
             "SQLAlchemy ORM joined-eager hydration", med(hydration),
             med(h / o for h, o in zip(hydration, times["ours"]))),
            (f"fetch + restore_rows vs ORM whole fetch", med(times["ours whole"]),
             "SQLAlchemy ORM joined-eager fetch", med(times["orm"]),
             med(o / w for o, w in zip(times["orm"], times["ours whole"])))]


def memory_of_restore(parents):
    """(bytes the result holds, peak bytes the call took beyond its input,
    bytes the call left behind once its result is freed), by the process's
    resident size, so native allocations count as well as Python's. Run in a
    fresh interpreter: the peak resident size only ever grows."""
    import json
    import subprocess
    import sys

    # VmHWM is the peak of this process's own memory: getrusage's peak would
    # start from the parent's size, which a forked child inherits.
    code = f"""
import gc, json, sys
sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
import bench_relations as b
def status(field):
    with open('/proc/self/status') as f:
        line = next(l for l in f if l.startswith(field + ':'))
    return int(line.split()[1]) * 1024
reg = b.registry(); shape = b.shape_of(reg); tuples = b.joined_tuples({parents})
gc.collect(); gc.disable()
before = status('VmRSS'); peak_before = status('VmHWM')
docs = reg.restore_rows(shape, (b.DESCRIPTION, tuples))
peak = status('VmHWM')
kept = status('VmRSS') - before
del docs
print(json.dumps([kept, max(peak, peak_before) - max(before, peak_before), status('VmRSS') - before]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def scaling(sizes, chart=None):
    """Cost per row of restore_rows (tuple form) and merge_federated from the
    smallest size to the largest, with the copy floor for restore_rows."""
    reg = registry()
    shape = shape_of(reg)
    table = []
    for rows in sizes:
        parents = max(rows // 10, 1)
        tuples = joined_tuples(parents)
        docs = reg.restore_rows(shape, (DESCRIPTION, tuples))
        budget = 0.05 if rows <= 100_000 else 0.5
        times = interleaved({"restore": lambda: reg.restore_rows(shape, (DESCRIPTION, tuples)),
                             "floor": copy_floor(reg, docs)}, rounds=3, budget=budget)
        del docs, tuples
        kept, peak, left = memory_of_restore(parents)
        table.append((rows, statistics.median(times["restore"]) / rows, statistics.median(times["floor"]) / rows,
                      kept, peak, left))
    print("\nrestore_rows (cursor tuples) scaling, 10 children per parent")
    print(f"{'rows':>9} {'ns/row':>9} {'vs 1st':>8} {'floor ns/row':>13} {'x floor':>8} {'result MB':>10} "
          f"{'peak MB':>9} {'peak/result':>12} {'left MB':>8}")
    first = table[0][1]
    for rows, per, floor, kept, peak, left in table:
        print(f"{rows:>9} {per * 1e9:>9.1f} {per / first - 1:>+8.0%} {floor * 1e9:>13.1f} {per / floor:>8.2f} "
              f"{kept / 1e6:>10.1f} {peak / 1e6:>9.1f} {peak / max(kept, 1):>12.2f} {left / 1e6:>8.1f}")
    print("floor: copying the finished documents in C (a one-unit merge_federated); memory: resident size of a\n"
          "fresh process: the result's growth, the call's peak growth, and what stays once the result is freed\n"
          "(the interpreter keeps some freed object memory for reuse)")
    return table


def main(large=False):
    print_table("relations on SQL: translation and restoration",
                [*translate_cases(), *restore_case(), *orm_case()])
    sizes = [1_000, 10_000, 100_000] + ([1_000_000] if large else [])
    restore_table = scaling(sizes)
    import bench_federation

    merge_table = bench_federation.scaling(sizes)
    chart(restore_table, merge_table)


def chart(restore_table, merge_table, path="bench/cost_per_row.png"):
    """A PNG of cost per row against size; skipped without matplotlib."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(no chart: matplotlib is not installed; pip install quorvel_py[bench])")
        return
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot([r[0] for r in restore_table], [r[1] * 1e9 for r in restore_table], "o-", label="restore_rows")
    ax.plot([r[0] for r in restore_table], [r[2] * 1e9 for r in restore_table], "o--",
            label="floor: copying restore_rows' documents")
    ax.plot([r[0] for r in merge_table], [r[1] * 1e9 for r in merge_table], "s-", label="merge_federated")
    ax.set_xscale("log")
    ax.set_xlabel("rows")
    ax.set_ylabel("ns per row")
    ax.set_ylim(bottom=0)
    ax.legend()
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print(f"chart: {path}")


if __name__ == "__main__":
    import sys

    main(large="--large" in sys.argv)
