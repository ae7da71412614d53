"""Write-path timings: a batch insert with defaults and a computed field, and a
single update, each against the cost of the call's own value conversions.

The floor is strip_dep_injected with an empty record over data the size of
the call's result: it converts those values into the core and back and does
nothing else, so "x floor" shows how much planning adds to the crossing.
"""
import quorvel_py

from common import against_floor

OWNER_CTX = {"userId": "u1", "roles": ["member"]}


def registry():
    reg = quorvel_py.Registry()
    reg.register({
        "name": "Post", "collection": "posts", "idPrefix": "p_", "write": ["creator", "editor"],
        "fields": {"title": "string", "body": {"type": "string", "default": ""},
                   "views": {"type": "int", "default": 0}, "tags": "array", "score": "double",
                   "authorId": "string", "createdBy": "string"},
        "computes": {"words": {"type": "int", "fn": True, "depends": ["body"]}},
    })
    reg.set_fn("words", lambda doc: len(doc["body"].split()))
    return reg


def payloads(n):
    return [{"title": f"post {i}", "body": "a few words in the body " * 3, "authorId": f"u{i % 7}"}
            for i in range(n)]


def rows():
    reg = registry()
    docs = payloads(1000)
    ids = [f"p_{i}" for i in range(1000)]
    plan = reg.plan_insert_many("Post", docs, 1700000000000, ids, OWNER_CTX)
    out = [plan["command"]["docs"], plan["returns"]]
    yield ("plan_insert_many (1000 docs, defaults, 1 fn)",
           *against_floor(lambda: reg.plan_insert_many("Post", docs, 1700000000000, ids, OWNER_CTX),
                          lambda: reg.strip_dep_injected(None, out)))

    condition, data = {"_id": "p_1"}, {"title": "renamed", "views": None, "score": 2.5}
    probe_doc = {"_id": "p_1", "createdBy": "u1"}
    plan = reg.plan_update("Post", condition, data, None, 1700000000000, OWNER_CTX, True, probe_doc)
    yield ("plan_update (one document, owner probe result)",
           *against_floor(lambda: reg.plan_update("Post", condition, data, None, 1700000000000, OWNER_CTX, True,
                                                  probe_doc),
                          lambda: reg.strip_dep_injected(None, [condition, data, OWNER_CTX, probe_doc, plan])))


def main():
    print("\nwrite: planning, against the call's own conversion floor")
    print(f"{'case':48} {'per call':>12} {'floor':>12} {'x floor':>8}")
    for name, took, floor, times in rows():
        print(f"{name:48} {took * 1e6:10.1f}us {floor * 1e6:10.1f}us {times:8.2f}")
    print("floor: strip_dep_injected over data the size of the result (conversion in and out only)")


if __name__ == "__main__":
    main()
