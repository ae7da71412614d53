"""Read-path timings: planning a typical list query and finalizing fetched
documents, each against the cost of the call's own value conversions.

The floor of a call is strip_dep_injected with an empty record over the same
data: it converts those values into the core and back and does nothing else,
so "x floor" shows how much the work itself adds to the crossing.
"""
import quorvel_py

from common import against_floor, compare, interleaved, print_table

LIST_QUERY = ("Post($condition: @c, $sort: @s, $limit: @n) "
              "{ title views createdAt author { name } comments { text createdAt } }")
LIST_PARAMS = {"c": {"views": {"$gte": 10}, "title": {"$ne": ""}}, "s": {"createdAt": -1}, "n": 20}
OWNER_CTX = {"userId": "u1", "roles": ["member"]}


def registry():
    reg = quorvel_py.Registry()
    reg.register({"name": "User", "collection": "users", "fields": {"name": "string", "email": "string"}})
    reg.register({
        "name": "Post", "collection": "posts", "read": ["creator", "editor"],
        "fields": {"title": "string", "body": {"type": "string", "default": ""},
                   "views": {"type": "int", "default": 0}, "authorId": "string", "createdBy": "string"},
        "relations": {
            "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
            "comments": {"model": "Comment", "foreignField": "postId"},
        },
        "computes": {"words": {"type": "int", "fn": True, "depends": ["body"]}},
    })
    reg.register({"name": "Comment", "collection": "comments", "fields": {"text": "string", "postId": "string"}})
    reg.set_fn("words", lambda doc: len(doc["body"].split()))
    return reg


def fetched_posts(n):
    return [{"_id": f"p{i}", "title": f"post {i}", "body": "a few words in the body " * 3, "views": i,
             "authorId": f"u{i % 7}", "createdBy": "u1", "createdAt": 1700000000000 + i,
             "author": {"_id": f"u{i % 7}", "name": f"user {i % 7}"}} for i in range(n)]


def rows():
    reg = registry()
    plan = reg.plan_query(LIST_QUERY, LIST_PARAMS, OWNER_CTX)
    assert plan["mode"] == "two_phase"
    plan_in_out = [LIST_PARAMS, OWNER_CTX, plan]
    yield ("plan_query (list, 2 relations, owner)",
           *against_floor(lambda: reg.plan_query(LIST_QUERY, LIST_PARAMS, OWNER_CTX),
                          lambda: reg.strip_dep_injected(None, plan_in_out)))

    items = fetched_posts(1000)
    post = reg.plan_query("Post { title views words author { name } }")["postprocess"]
    yield ("prepare_query (1000 docs, 1 fn compute)",
           *against_floor(lambda: reg.prepare_query(post, items), lambda: reg.strip_dep_injected(None, items)))


def words(doc):
    return len(doc["body"].split())


def python_finalize(items):
    """prepare_query's work for "Post { title views words author { name } }",
    written by hand as a host without this module would: each callback gets a
    shallow copy of the fetched document, the result is built member by member."""
    out = []
    for doc in items:
        d = dict(doc)
        for name, default in (("body", ""), ("views", 0)):
            if d.get(name) is None:
                d[name] = default
        d["words"] = words(d)
        author = d.get("author")
        if isinstance(author, dict):
            author = {k: author[k] for k in ("name",) if k in author}
        out.append({"_id": d["_id"], "author": author, "title": d.get("title"), "views": d["views"],
                    "words": d["words"]})
    return out


def finalize_rows(n=10000):
    reg = registry()
    reg.set_fn("words", words)
    items = fetched_posts(n)
    post = reg.plan_query("Post { title views words author { name } }")["postprocess"]
    assert reg.prepare_query(post, items)["items"] == python_finalize(items)
    ours = lambda: reg.prepare_query(post, items)  # noqa: E731
    table = compare(f"prepare_query ({n} docs, 1 fn compute)", ours, {
        "the same finalize in Python": lambda: python_finalize(items),
        "only reading the items (null postprocess)": lambda: reg.prepare_query(None, items),
    })
    times = interleaved({"ours": ours, "python": lambda: python_finalize(items),
                         "callbacks": lambda: [words(d) for d in items]}, rounds=7, budget=0.05)
    median = {name: sorted(t)[len(t) // 2] for name, t in times.items()}
    overhead = {name: (median[name] - median["callbacks"]) / n * 1e6 for name in ("ours", "python")}
    return table, overhead


def main():
    table, overhead = finalize_rows()
    print_table("finalize: prepare_query against the same finalize written in Python", table)
    print(f"time per document over the callbacks themselves: quorvel_py {overhead['ours']:.2f}us, "
          f"Python {overhead['python']:.2f}us")
    print("\nquery: planning and finalize, against the call's own conversion floor")
    print(f"{'case':44} {'per call':>12} {'floor':>12} {'x floor':>8}")
    for name, took, floor, times in rows():
        print(f"{name:44} {took * 1e6:10.1f}us {floor * 1e6:10.1f}us {times:8.2f}")
    print("floor: strip_dep_injected over the same data (conversion in and out only), timed in the same rounds")


if __name__ == "__main__":
    main()
