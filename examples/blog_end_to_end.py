"""The read path end to end: a small blog planned, run and finalized.

A host registers its schemas once, then for every request asks the Registry
for the commands to run, runs them on its document database (here the
in-memory engine of the `mongomock-ng` package), and hands the documents back
for post-processing:

    plan = reg.plan_query(gql, params, ctx)        # commands + postprocess
    items = <run plan["commands"]>                 # the host's database
    done = reg.prepare_query(plan["postprocess"], items, ctx)
    <compute every fnRef in done["fnRefs"]>        # the host's async work
    items = reg.strip_query(plan["postprocess"], done["items"])["items"]

Writes are planned the same way: the host passes the clock (`now`) and new
ids, runs the returned commands, and for updates and removes on schemas that
only owners may change, runs an owner probe first (see `writes`).

Run with: python3 examples/blog_end_to_end.py   (needs `pip install "mongomock-ng[pymongo]"`)
"""
import json
import sys

import quorvel_py

try:
    import mongomock_ng
except ImportError:  # pragma: no cover - told to the reader instead
    sys.exit('this example runs the planned commands on mongomock-ng: pip install "mongomock-ng[pymongo]"')


# --- 1. Schemas ---------------------------------------------------------------

SCHEMAS = [
    {
        "name": "User",
        "collection": "users",
        "fields": {"name": "string", "email": {"type": "string", "read": ["admin"]}},
        "relations": {"posts": {"model": "Post", "localField": "_id", "foreignField": "authorId"}},
    },
    {
        "name": "Post",
        "collection": "posts",
        "idPrefix": "p_",  # the host composes new ids; the prefix only says that it must
        "fields": {"title": "string", "body": "string", "authorId": "string",
                   "views": {"type": "int", "default": 0}},
        "relations": {
            "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
            "comments": {"model": "Comment", "localField": "_id", "foreignField": "postId"},
        },
        "computes": {
            # computed by the core through a callback registered with set_fn
            "wordCount": {"type": "int", "fn": True, "depends": ["body"]},
            # computed by the host after prepare_query, from the author's name
            "byline": {"type": "string", "asyncFn": True, "depends": ["author { name }"]},
        },
    },
    {
        "name": "Comment",
        "collection": "comments",
        "idPrefix": "c_",
        "fields": {"postId": "string", "text": "string"},
    },
    {
        # each user sees and changes only the drafts they created ("createdBy")
        "name": "Draft",
        "collection": "drafts",
        "idPrefix": "d_",
        "read": ["creator"],
        "write": ["creator"],
        "fields": {"title": "string", "createdBy": {"type": "string", "write": ["admin"]}},
    },
]

DATA = {
    "users": [{"_id": "u1", "name": "Ann", "email": "ann@example.org"},
              {"_id": "u2", "name": "Bo", "email": "bo@example.org"}],
    "posts": [{"_id": "p1", "authorId": "u1", "title": "Hello", "body": "first post here"},
              {"_id": "p2", "authorId": "u1", "title": "Again", "body": "two words", "views": 7},
              {"_id": "p3", "authorId": "u2", "title": "Bo writes", "body": "a b c d"}],
    "comments": [{"_id": "c1", "postId": "p1", "text": "nice"},
                 {"_id": "c2", "postId": "p1", "text": "+1"},
                 {"_id": "c3", "postId": "p3", "text": "hm"}],
    "drafts": [{"_id": "d1", "title": "mine", "createdBy": "u1"},
               {"_id": "d2", "title": "theirs", "createdBy": "u2"}],
}


def show(label, value):
    print(f"{label}: {json.dumps(value, ensure_ascii=False, default=str)}")


# --- 2. Running planned commands, as a host does -------------------------------

PHASE1_IDS = "{{phase1.ids}}"


def fill_ids(value, ids):
    """Puts phase one's _id list where the second command holds the placeholder."""
    if value == PHASE1_IDS:
        return list(ids)
    if isinstance(value, list):
        return [fill_ids(v, ids) for v in value]
    if isinstance(value, dict):
        return {k: fill_ids(v, ids) for k, v in value.items()}
    return value


def run_command(db, cmd):
    coll = db[cmd["collection"]]
    if cmd["kind"] == "find":
        return list(coll.find(cmd["filter"], cmd["projection"]))
    if cmd["kind"] == "findOne":
        return coll.find_one(cmd["filter"], cmd["projection"])
    if cmd["kind"] == "aggregate":
        return list(coll.aggregate(cmd["pipeline"]))
    if cmd["kind"] == "countDocuments":
        return coll.count_documents(cmd["filter"])
    if cmd["kind"] == "insertOne":
        return coll.insert_one(dict(cmd["doc"])).inserted_id
    if cmd["kind"] == "insertMany":
        if cmd.get("upsertById"):  # an archive write: a repeated id replaces the archived copy
            for doc in cmd["docs"]:
                coll.replace_one({"_id": doc["_id"]}, dict(doc), upsert=True)
            return [doc["_id"] for doc in cmd["docs"]]
        return coll.insert_many([dict(d) for d in cmd["docs"]]).inserted_ids
    if cmd["kind"] == "updateMany":
        return coll.update_many(cmd["filter"], cmd["update"]).modified_count
    if cmd["kind"] == "deleteMany":
        return coll.delete_many(cmd["filter"]).deleted_count
    if cmd["kind"] == "findOneAndUpdate":
        options = cmd["options"]
        return coll.find_one_and_update(cmd["filter"], cmd["update"], upsert=bool(options.get("upsert")),
                                        return_document=options["returnDocument"] == "after")
    raise ValueError(f"unknown command: {cmd['kind']}")


def run_plan(reg, db, plan):
    first = run_command(db, plan["commands"][0])
    if plan["mode"] != "two_phase":
        return first
    # Two phases: page over root ids, then join relations for that page only.
    ids = [doc["_id"] for doc in first]
    items = run_command(db, fill_ids(plan["commands"][1], ids))
    return reg.restore_sort_order(items, ids, plan["sort"])["items"]


def finalize(reg, plan, items, ctx=None):
    """prepare_query, the host's async computes, strip_query."""
    done = reg.prepare_query(plan["postprocess"], items, ctx)
    items = done["items"]
    for fn_ref in done["fnRefs"]:
        if fn_ref == "byline":
            for post in items:
                author = post.get("author") or {}
                post["byline"] = f"by {author.get('name', 'nobody')}"
    return reg.strip_query(plan["postprocess"], items)["items"]


# --- 3. Writes: the owner probe, the archive flow and nested steps -------------

def probed(db, plan, *args, **kwargs):
    """Updates and removes may first ask whose document the condition names."""
    out = plan(*args, **kwargs)
    if "needsProbe" in out:
        found = run_command(db, out["needsProbe"])
        out = plan(*args, **kwargs, probe_found=found is not None, probe_doc=found)
    return out


def remove(reg, db, model, condition, now, ctx):
    """Reads the doomed documents, archives them, then deletes."""
    plan = probed(db, reg.plan_remove, model, condition, ctx=ctx)
    if plan["findCommand"]:
        doomed = run_command(db, plan["findCommand"])
        if doomed:
            run_command(db, reg.plan_archive_docs(model, doomed, now)["command"])
    return run_command(db, plan["deleteCommand"])


def fill_steps(value, ids):
    """Puts the _id written by step N where a later step holds "{{step.N._id}}"."""
    if isinstance(value, str) and value.startswith("{{step.") and value.endswith("._id}}"):
        return ids[int(value[len("{{step."):-len("._id}}")])]
    if isinstance(value, list):
        return [fill_steps(v, ids) for v in value]
    if isinstance(value, dict):
        return {k: fill_steps(v, ids) for k, v in value.items()}
    return value


def run_steps(db, plan):
    ids = []
    for step in plan["steps"]:
        result = run_command(db, fill_steps(step["command"], ids))
        ids.append(result["_id"] if isinstance(result, dict) else result)
    return ids


def writes(reg, db, now):
    """The core has no clock and no id source: the host passes `now` and new ids."""
    ann = {"userId": "u1", "roles": ["member"]}
    bo = {"userId": "u2", "roles": ["member"]}

    # Create: the owner and timestamps are set by the core; "returns" is the
    # created record with defaults and synchronous computes filled in.
    plan = reg.plan_insert("Post", {"authorId": "u1", "title": "New", "body": "three words here"},
                           now=now, new_id="p_4", ctx=ann)
    run_command(db, plan["command"])
    show("created post", plan["returns"])
    plan = reg.plan_insert_many("Draft", [{"title": "plan"}, {"title": "notes"}], now=now,
                                new_ids=["d_3", "d_4"], ctx=ann)
    run_command(db, plan["command"])

    # Update on a creator-only schema: the first call asks for a probe; the
    # owner's update goes through, anyone else's is refused.
    show("probe", reg.plan_update("Draft", {"_id": "d_3"}, {"title": "plan B"}, ctx=ann)["needsProbe"])
    plan = probed(db, reg.plan_update, "Draft", {"_id": "d_3"}, {"title": "plan B"}, now=now + 1, ctx=ann)
    show("Ann's update", run_command(db, plan["command"]))
    try:
        probed(db, reg.plan_update, "Draft", {"_id": "d_3"}, {"title": "mine"}, now=now + 1, ctx=bo)
    except RuntimeError as e:
        print("Bo refused:", e)

    # Remove: the documents are archived in drafts_deleted before the delete.
    print("removed:", remove(reg, db, "Draft", {"_id": "d_4"}, now + 2, ann))
    plan = reg.plan_query("DraftDeleted { title deletedAt }", ctx=ann)
    show("archived", finalize(reg, plan, run_plan(reg, db, plan)))

    # Upsert: insert when nothing matches, update afterwards.
    for title in ("Upserted", "Upserted again"):
        plan = reg.plan_upsert("Post", {"_id": "p_9"}, {"title": title, "authorId": "u2"}, now=now, ctx=bo)
        show("upsert", run_command(db, plan["command"]))

    # A nested mutation: the post and its comments as ordered steps; the
    # comments point at the post through "{{step.0._id}}".
    plan = reg.plan_mutation("Post", {"title": "With comments", "authorId": "u2", "body": "x",
                                      "comments": [{"text": "first"}, {"text": "second"}]},
                             now=now, new_ids=["p_10", "c_4", "c_5"], ctx=bo)
    show("steps", [(s["model"], s["command"]["kind"]) for s in plan["steps"]])
    run_steps(db, plan)
    plan = reg.plan_query("Post($condition: @c) { title comments { text } }", {"c": {"_id": "p_10"}})
    show("read back", finalize(reg, plan, run_plan(reg, db, plan)))
    plan = reg.plan_query("Draft { title }", ctx=ann)
    show("Ann's drafts now", finalize(reg, plan, run_plan(reg, db, plan), ann))


# --- 4. The host ----------------------------------------------------------------

def main() -> None:
    reg = quorvel_py.Registry()
    for schema in SCHEMAS:
        reg.register(schema)
    reg.set_fn("wordCount", lambda post: len((post.get("body") or "").split()))

    db = mongomock_ng.MongoClient()["blog"]
    for collection, docs in DATA.items():
        db[collection].insert_many([dict(d) for d in docs])

    ann = {"userId": "u1", "roles": ["member"]}

    # A plain condition and a field selection: one find.
    plan = reg.plan_query("User($condition: @c) { name email }", {"c": {"_id": "u1"}})
    show("find command", plan["commands"][0])
    show("users (no context)", finalize(reg, plan, run_plan(reg, db, plan)))
    show("users (as Ann)", finalize(reg, plan, run_plan(reg, db, plan), ann))

    # Paging a query that joins relations: two phases, re-ordered by phase one.
    gql = "Post($sort: @s, $limit: @n) { title wordCount byline author { name } comments { text } }"
    plan = reg.plan_query(gql, {"s": {"title": 1}, "n": 2})
    print("mode:", plan["mode"])
    show("posts page", finalize(reg, plan, run_plan(reg, db, plan)))

    # A list with its total: the count command ignores skip and limit.
    plan = reg.plan_query_with_count("Post { title }", {"page": 0, "pageSize": 2},
                                     total=db.posts.count_documents({}))
    show("page 0", finalize(reg, plan, run_plan(reg, db, plan)))
    print("total:", run_command(db, plan["countCommand"]), "hasMore:", plan["hasMore"])

    # Counts and existence checks are single scalar commands.
    print("drafts Ann may count:", run_command(db, reg.plan_count("Draft", ctx=ann)))
    print("a post titled Hello exists:",
          run_command(db, reg.plan_exists("Post", {"title": "Hello"})) is not None)

    # A creator-only schema: the owner condition is added for the caller.
    plan = reg.plan_query("Draft { title }", ctx=ann)
    show("Ann's drafts", finalize(reg, plan, run_plan(reg, db, plan), ann))

    # Route overrides re-target every command, e.g. to a tenant's namespace.
    plan = reg.plan_query("Post { title }", route_override={"source": "replica", "namespace": "tenant7"})
    cmd = plan["commands"][0]
    print("routed to:", cmd["source"], cmd["namespace"])

    writes(reg, db, now=1_700_000_000_000)

    # Fail-secure mode: planning without a context is refused.
    reg.set_require_context(True)
    try:
        reg.plan_query("Post { title }")
    except RuntimeError as e:
        print("refused:", e)
    plan = reg.plan_query("Post { title }", ctx=quorvel_py.system_context())
    print("system context plans as:", plan["mode"])


if __name__ == "__main__":
    main()
