"""Planned writes run as a host runs them (write_host) on the four engines,
read back with planned queries: creates, updates through the owner probe,
removes with their archive, upserts and nested mutations."""
import pytest

import quorvel_py
from engines import ENGINES, SQL_ENGINES, TranslationRefused, assert_docs
from write_host import mutate, remove, update
from write_schemas import ALL, archive_of, unique_keys

pytestmark = pytest.mark.parametrize("engine", ENGINES, indirect=True)

POST = {"name": "Post", "collection": "posts", "idPrefix": "p_",
        "fields": {"title": "string", "views": {"type": "int", "default": 0}},
        "computes": {"shout": {"type": "string", "fn": True, "depends": ["title"]}}}

U1 = {"userId": "u1"}
U2 = {"userId": "u2"}
REFUSED = "ERR_PERMISSION:无写入权限"


@pytest.fixture
def reg(engine):
    r = quorvel_py.Registry()
    for defn in ALL + [POST]:
        r.register(defn)
        create_table(engine, defn)
        create_table(engine, archive_of(defn))
    r.set_require_context(True)
    return r


def create_table(engine, defn):
    engine.load(defn, [])
    if engine.name not in SQL_ENGINES:
        return
    db = engine.db
    for collection, fields in unique_keys(defn):
        name = db.quote("u_" + collection + "_" + "_".join(fields))
        db.ddl(f"CREATE UNIQUE INDEX {name} ON {db.table(collection)} ({', '.join(map(db.quote, fields))})")


def notes(engine, reg, ctx=U1):
    return engine.query(reg, "Note { title n createdBy }", ctx=ctx)


def create_notes(engine, reg):
    """n1 and n3 belong to u1, n2 to u2; n1 and n2 share their title."""
    for ctx, title, new_id in [(U1, "same", "n1"), (U2, "same", "n2"), (U1, "other", "n3")]:
        engine.execute(reg, reg.plan_insert("Note", {"title": title, "n": 0}, now=10, new_id=new_id, ctx=ctx)["command"])


def test_create_and_read_back(engine, reg):
    reg.set_fn("shout", lambda doc: (doc.get("title") or "").upper())
    ctx = quorvel_py.system_context()
    one = reg.plan_insert("Post", {"title": "a"}, now=5, new_id="p_1", ctx=ctx)
    many = reg.plan_insert_many("Post", [{"title": "b", "views": 3}, {"_id": "mine", "title": "c"}], now=6,
                                new_ids=["p_2", "p_unused"], ctx=ctx)
    engine.execute(reg, one["command"])
    assert engine.execute(reg, many["command"])["insertedIds"] == ["p_2", "mine"]
    assert one["returns"] == {"_id": "p_1", "title": "a", "views": 0, "shout": "A", "createdAt": 5, "updatedAt": 5}
    docs = engine.query(reg, "Post { title views shout createdAt }", ctx=ctx)
    # what the host hands back on create is what a read returns later
    assert_docs(docs, [{k: v for k, v in r.items() if k != "updatedAt"} for r in [one["returns"], *many["returns"]]])


def test_update_through_the_owner_probe(engine, reg):
    create_notes(engine, reg)
    done = update(engine, reg, "Note", {"_id": "n1"}, {"n": 5, "createdBy": "u2"}, now=20, ctx=U1)
    assert done["n"] == 5 and done["updatedAt"] == 20 and done["createdBy"] == "u1"
    with pytest.raises(RuntimeError, match=REFUSED):
        update(engine, reg, "Note", {"_id": "n2"}, {"n": 6}, ctx=U1)
    with pytest.raises(RuntimeError, match=REFUSED):  # nothing found: refused, not planned
        update(engine, reg, "Note", {"_id": "zz"}, {"n": 6}, ctx=U1)
    # a probe that saw u1's note allows the update, which still must not reach
    # u2's note under the same condition (which one a probe sees is the engine's choice)
    plan = reg.plan_update("Note", {"title": "same"}, {"$inc": {"n": 1}}, ctx=U1, probe_found=True,
                           probe_doc={"_id": "n1", "createdBy": "u1"})
    done = engine.execute(reg, plan["command"])
    assert done["_id"] == "n1" and done["n"] == 6
    assert_docs(notes(engine, reg), [
        {"_id": "n1", "title": "same", "n": 6, "createdBy": "u1"},
        {"_id": "n2", "title": "same", "n": 0, "createdBy": "u2"},
        {"_id": "n3", "title": "other", "n": 0, "createdBy": "u1"},
    ])


def test_batch_update_of_an_administrator(engine, reg):
    create_notes(engine, reg)
    plan = reg.plan_update_many("Note", {"title": "same"}, {"$inc": {"n": 2}}, now=30, ctx={"roles": ["admin"]})
    assert engine.execute(reg, plan["command"])["matched"] == 2
    assert sorted(d["n"] for d in notes(engine, reg)) == [0, 2, 2]


def test_remove_keeps_an_archive(engine, reg):
    create_notes(engine, reg)
    # a probe that saw u1's note allows the remove, which takes u1's documents only
    assert remove(engine, reg, "Note", {"title": "same"}, now=40, ctx=U1, probe_found=True,
                  probe_doc={"_id": "n1", "createdBy": "u1"}) == 1
    assert sorted(d["_id"] for d in notes(engine, reg)) == ["n2", "n3"]
    archived = engine.query(reg, "NoteDeleted { title createdBy deletedAt }", ctx=U1)
    assert_docs(archived, [{"_id": "n1", "title": "same", "createdBy": "u1", "deletedAt": 40}])
    with pytest.raises(RuntimeError, match="ERR_PERMISSION:无删除权限"):
        remove(engine, reg, "Note", {"_id": "n2"}, ctx=U1)
    # a remove that archives a document again replaces the archived copy
    engine.execute(reg, reg.plan_insert("Note", {"_id": "n1", "title": "again"}, new_id="", ctx=U1)["command"])
    assert remove(engine, reg, "Note", {"_id": "n1"}, now=41, ctx=U1) == 1
    archived = engine.query(reg, "NoteDeleted { title deletedAt }", ctx=U1)
    assert_docs(archived, [{"_id": "n1", "title": "again", "deletedAt": 41}])


def test_upsert_creates_then_updates(engine, reg):
    ctx = quorvel_py.system_context()
    plan = reg.plan_upsert("Order", {"email": "a@x"}, {"no": 1, "email": "a@x"}, now=1, new_id="o_1", ctx=ctx)
    assert engine.execute(reg, plan["command"])["_id"] == "o_1"
    plan = reg.plan_upsert("Order", {"email": "a@x"}, {"no": 2}, now=2, new_id="o_2", ctx=ctx)
    before = reg.plan_upsert("Order", {"email": "a@x"}, {"no": 3}, {"returnNew": False}, new_id="o_3", ctx=ctx)
    assert engine.execute(reg, plan["command"]) == {"_id": "o_1", "no": 2, "email": "a@x"}
    if engine.name in SQL_ENGINES:  # SQL hands back only the row as written
        with pytest.raises(TranslationRefused, match="returnDocument"):
            engine.execute(reg, before["command"])
        before = reg.plan_upsert("Order", {"email": "a@x"}, {"no": 3}, new_id="o_3", ctx=ctx)
    assert engine.execute(reg, before["command"])["no"] == (3 if engine.name in SQL_ENGINES else 2)
    docs = engine.query(reg, "Order { no email }", ctx=ctx)
    assert_docs(docs, [{"_id": "o_1", "no": 3, "email": "a@x"}])


def test_upsert_never_takes_over_another_users_document(engine, reg):
    create_notes(engine, reg)
    plan = reg.plan_upsert("Note", {"_id": "n2"}, {"title": "mine now"}, now=3, ctx=U1)
    # The filter matches only u1's documents: the engine inserts instead (or
    # refuses the repeated id, as a server does); u2's note stays as it was.
    # SQL upserts need a plain key condition and refuse the owner-narrowed one.
    try:
        engine.execute(reg, plan["command"])
    except TranslationRefused:
        assert engine.name in SQL_ENGINES
    except Exception as exc:  # the engine's own duplicate-key error
        assert "uplicate" in str(exc)
    theirs = engine.query(reg, "Note($condition: @c) { title createdBy }", {"c": {"_id": "n2"}}, ctx=U2)
    assert_docs(theirs, [{"_id": "n2", "title": "same", "createdBy": "u2"}])
    # the owner's own upsert goes through
    plan = reg.plan_upsert("Note", {"_id": "n1"}, {"title": "renamed"}, now=3, ctx=U1)
    if engine.name in SQL_ENGINES:
        with pytest.raises(TranslationRefused, match="upsert"):
            engine.execute(reg, plan["command"])
        return
    assert engine.execute(reg, plan["command"])["title"] == "renamed"
    mine = engine.query(reg, "Note($condition: @c) { title createdBy }", {"c": {"_id": "n1"}}, ctx=U1)
    assert_docs(mine, [{"_id": "n1", "title": "renamed", "createdBy": "u1"}])


def test_nested_mutation_with_placeholders(engine, reg):
    ctx = quorvel_py.system_context()
    data = {"no": 7, "email": "m@x", "invoice": {"total": 70},
            "lines": [{"sku": "a", "parts": [{"code": "a1"}, {"code": "a2"}]}, {"sku": "b"}]}
    plan = reg.plan_mutation("Order", data, now=1, new_ids=["o_1", "i_1", "l_1", "p_1", "p_2", "l_2"], ctx=ctx)
    # the order is matched by its unique email, so running the plan twice writes it once
    assert mutate(engine, reg, plan)[0] == "o_1"
    docs = engine.query(reg, "Order { no lines { sku parts { code } } invoice { total } }", ctx=ctx)
    assert_docs(docs, [{"_id": "o_1", "no": 7, "invoice": {"total": 70}, "lines": [
        {"sku": "a", "parts": [{"code": "a1"}, {"code": "a2"}]}, {"sku": "b", "parts": []},
    ]}])
    lines = engine.query(reg, "Line { sku orderId }", ctx=ctx)
    assert_docs(lines, [{"_id": "l_1", "sku": "a", "orderId": "o_1"}, {"_id": "l_2", "sku": "b", "orderId": "o_1"}])
    again = reg.plan_mutation("Order", {"no": 8, "email": "m@x", "invoice": {"total": 80}}, new_ids=["o_9", "i_9"],
                              ctx=ctx)
    assert mutate(engine, reg, again) == ["o_1", "i_1"]
    docs = engine.query(reg, "Order { no invoice { total } }", ctx=ctx)
    assert_docs(docs, [{"_id": "o_1", "no": 8, "invoice": {"total": 80}}])
