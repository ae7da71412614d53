"""Planned writes run on the document engine, SQLite, PostgreSQL and MariaDB:
after each write the stored documents, read back through the read translator
and restore_rows, must be the documents the write meant, null versus absent
included."""
import pytest

from engines import SQL_ENGINES, assert_docs

NOW = 900
PERSON = {
    "name": "Person", "collection": "people", "idPrefix": "p",
    "fields": {"name": "string", "age": "int", "score": "double", "active": "boolean", "nick": "string"},
}
# The archive schema the registry derives, as a table definition.
PERSON_DELETED = {"name": "PersonDeleted", "collection": "people_deleted",
                  "fields": {**PERSON["fields"], "deletedAt": "number"}}
STORED = [
    {"_id": "p1", "name": "ann", "age": 30, "nick": "annie"},
    {"_id": "p2", "name": "bob", "age": 30, "nick": None, "active": False},
    {"_id": "p3", "name": "cyd", "age": 41},
]


@pytest.fixture
def people(engine, reg):
    reg.register(PERSON)
    engine.load(PERSON, STORED)
    return engine


def stored(reg, engine, collection="people"):
    cmd = {"kind": "find", "collection": collection, "source": "default", "namespace": None, "filter": {},
           "projection": None}
    return engine.execute(reg, cmd)


def changed(docs, changes, touched=True):
    """`docs` with the documents named in `changes` updated (a value of ...
    removes the field), each stamped with the update time."""
    out = []
    for doc in docs:
        doc = dict(doc)
        if doc["_id"] in changes:
            for k, v in changes[doc["_id"]].items():
                if v is ...:
                    doc.pop(k, None)
                else:
                    doc[k] = v
            if touched:
                doc["updatedAt"] = NOW
        out.append(doc)
    return out


def test_inserts_keep_null_apart_from_absent(people, reg):
    plan = reg.plan_insert("Person", {"name": "new", "nick": None, "active": True, "score": 2.5}, now=NOW,
                           new_id="n1")
    assert people.execute(reg, plan["command"]) == {"insertedId": "n1"}
    # The rows of one batch hold different fields.
    many = reg.plan_insert_many("Person", [{"age": 7}, {"name": None}, {"_id": "n4", "active": False, "nick": "x"}],
                                now=NOW, new_ids=["n2", "n3"])["command"]
    people.execute(reg, many)
    assert_docs(stored(reg, people), STORED + [plan["command"]["doc"]] + many["docs"])
    assert plan["command"]["doc"] == {"_id": "n1", "name": "new", "nick": None, "active": True, "score": 2.5,
                                      "createdAt": NOW, "updatedAt": NOW}


UPDATE_CASES = [
    ("set and unset", {"age": 30}, {"$set": {"name": "x", "score": 1.5}, "$unset": {"nick": ""}},
     {"p1": {"name": "x", "score": 1.5, "nick": ...}, "p2": {"name": "x", "score": 1.5, "nick": ...}}),
    ("set form", {"_id": "p3"}, {"nick": "c", "active": True}, {"p3": {"nick": "c", "active": True}}),
    ("set null keeps the field", {"_id": "p3"}, {"$set": {"nick": None}}, {"p3": {"nick": None}}),
    ("inc from absent and present", {"_id": {"$in": ["p1", "p3"]}}, {"$inc": {"age": 2, "score": 0.5}},
     {"p1": {"age": 32, "score": 0.5}, "p3": {"age": 43, "score": 0.5}}),
    ("null condition matches stored nulls only", {"nick": None}, {"name": "nul"}, {"p2": {"name": "nul"}}),
]


@pytest.mark.parametrize("name,condition,data,changes", UPDATE_CASES, ids=[c[0] for c in UPDATE_CASES])
def test_update_many(people, reg, name, condition, data, changes):
    if name == "null condition matches stored nulls only" and people.name == "mongo":
        changes = {**changes, "p3": {"name": "nul"}}  # the document engine also matches absent fields
    cmd = reg.plan_update_many("Person", condition, data, now=NOW)["command"]
    assert people.execute(reg, cmd)["matched"] == len(changes)
    assert_docs(stored(reg, people), changed(STORED, changes))


def test_set_then_unset_leaves_the_field_absent(people, reg):
    # A field set again while present must not be listed twice, or the later
    # unset would leave it listed and it would read back as null.
    for data in ({"nick": "a"}, {"nick": "b"}, {"$unset": {"nick": 1}}):
        people.execute(reg, reg.plan_update_many("Person", {"_id": "p1"}, data, now=NOW)["command"])
    assert_docs(stored(reg, people), changed(STORED, {"p1": {"nick": ...}}))
    assert people.count(reg, "Person", {"nick": {"$exists": True}}) == 1


@pytest.mark.parametrize("returned", ["after", "before"])
def test_single_update_changes_exactly_one_document(people, reg, returned):
    # Two documents match; the update also changes the field the filter tests.
    cmd = reg.plan_update("Person", {"age": 30}, {"$set": {"age": 31}, "$unset": {"nick": 1}},
                          options={"returnDocument": returned}, now=NOW)["command"]
    doc = people.execute(reg, cmd)
    after = changed(STORED, {"p1": {"age": 31, "nick": ...}})
    assert doc == (after[0] if returned == "after" else STORED[0])
    assert_docs(stored(reg, people), after)
    missing = reg.plan_update("Person", {"age": 99}, {"age": 1}, now=NOW)["command"]
    assert people.execute(reg, missing) is None


NOTE = {"name": "Note", "collection": "notes", "write": ["creator"], "timestamps": False,
        "fields": {"title": "string", "n": "int", "createdBy": "string"}}
NOTES = [{"_id": "a", "title": "t", "createdBy": "u1"}, {"_id": "b", "title": "t", "createdBy": "u1"},
         {"_id": "c", "title": "t", "createdBy": "u2"}]


def test_update_approved_by_the_owner_probe_changes_one_document(engine, reg):
    reg.register(NOTE)
    engine.load(NOTE, NOTES)
    ctx = {"userId": "u1"}
    probe = reg.plan_update("Note", {"title": "t"}, {"n": 1}, ctx=ctx)["needsProbe"]
    found = engine.execute(reg, probe)
    assert found == {"_id": "a", "createdBy": "u1"}
    cmd = reg.plan_update("Note", {"title": "t"}, {"n": 1}, ctx=ctx, probe_found=True, probe_doc=found)["command"]
    assert engine.execute(reg, cmd) == {**NOTES[0], "n": 1}
    assert_docs(stored(reg, engine, "notes"), [{**NOTES[0], "n": 1}, *NOTES[1:]])


MEMO = {"name": "Memo", "collection": "memos", "write": ["creator"], "timestamps": False,
        "fields": {"n": "int", "createdBy": "string", "pin": {"type": "string", "read": ["creator"]}}}
MEMOS = [{"_id": "a", "pin": "1", "n": 0, "createdBy": "u1"}, {"_id": "c", "pin": "1", "n": 0, "createdBy": "u2"}]


# The SQL translation keys an upsert on a plain condition, not on one narrowed
# to the owner, so this runs on the document engine only.
@pytest.mark.parametrize("engine", ["mongo"], indirect=True)
def test_an_owner_only_writer_upserts_by_the_fields_it_reads_on_its_own_documents(engine, reg):
    # The upsert is narrowed to the caller's documents: its own "pin" is all
    # the condition can test, while an update's probe still reaches others'.
    reg.register(MEMO)
    engine.load(MEMO, MEMOS)
    ctx = {"userId": "u1"}
    cmd = reg.plan_upsert("Memo", {"pin": "1"}, {"n": 1}, ctx=ctx)["command"]
    assert engine.execute(reg, cmd) == {**MEMOS[0], "n": 1}
    assert_docs(stored(reg, engine, "memos"), [{**MEMOS[0], "n": 1}, MEMOS[1]])
    with pytest.raises(RuntimeError, match="ERR_PERMISSION"):
        reg.plan_update("Memo", {"pin": "1"}, {"n": 1}, ctx=ctx)


def test_upsert_inserts_then_updates_the_same_row(people, reg):
    def upsert(data):
        return people.execute(reg, reg.plan_upsert("Person", {"_id": "k"}, data, now=NOW)["command"])

    created = {"_id": "k", "name": "first", "age": 1, "createdAt": NOW, "updatedAt": NOW}
    assert upsert({"name": "first", "age": 1}) == created
    assert upsert({"age": 2}) == {**created, "age": 2}
    assert_docs(stored(reg, people), STORED + [{**created, "age": 2}])
    # A row an upsert creates lists its null members as present.
    cmd = {**reg.plan_upsert("Person", {"_id": "z"}, {"age": 3}, now=NOW)["command"]}
    cmd["update"] = {**cmd["update"], "$set": {**cmd["update"]["$set"], "nick": None}}
    assert people.execute(reg, cmd) == {"_id": "z", "age": 3, "nick": None, "createdAt": NOW, "updatedAt": NOW}
    # An $or condition keys on its first equality.
    cmd = reg.plan_upsert("Person", {"$or": [{"_id": "p1"}, {"name": "cyd"}]}, {"$inc": {"age": 5}},
                          now=NOW)["command"]
    cmd["update"] = {"$inc": {"age": 5}}
    assert people.execute(reg, cmd) == {**STORED[0], "age": 35}


def test_remove_archives_then_deletes(people, reg):
    people.load(PERSON_DELETED, [{"_id": "p1", "name": "stale", "score": 9.0, "deletedAt": 1}])
    plan = reg.plan_remove("Person", {"age": 30})
    assert plan["archiveCollection"] == "people_deleted"
    doomed = people.execute(reg, plan["findCommand"])
    archive = reg.plan_archive_docs("Person", doomed, now=NOW)["command"]
    assert archive["upsertById"] is True
    people.execute(reg, archive)
    assert people.execute(reg, plan["deleteCommand"]) == {"deleted": 2}
    assert_docs(stored(reg, people), STORED[2:])
    # The earlier archive of p1 is replaced whole: its score is gone.
    assert_docs(stored(reg, people, "people_deleted"), [{**d, "deletedAt": NOW} for d in STORED[:2]])


# Names that would change a statement's meaning if written raw.
HOSTILE_FIELDS = ["it's", 'q"uote', "back`tick", "50%_off", "x') OR 1=1 --", "a; DROP TABLE canary; --"]
HOSTILE = {
    "name": "Hostile", "collection": "ta'b\"le`x", "timestamps": False,
    "fields": {f: "string" for f in HOSTILE_FIELDS},
}
CANARY = {"name": "Canary", "collection": "canary", "timestamps": False, "fields": {}}


@pytest.mark.parametrize("engine", SQL_ENGINES, indirect=True)
def test_hostile_names_touch_only_the_intended_rows(engine, reg):
    reg.register(HOSTILE)
    reg.register(CANARY)
    engine.load(CANARY, [{"_id": "c"}])
    canary_row = {"_id": "canary", **{f: "keep" for f in HOSTILE_FIELDS}}
    engine.load(HOSTILE, [canary_row])
    coll = HOSTILE["collection"]
    doc = {"_id": "h1", **{f: f for f in HOSTILE_FIELDS[:3]}, HOSTILE_FIELDS[3]: None}
    engine.execute(reg, reg.plan_insert("Hostile", doc)["command"])
    for field in HOSTILE_FIELDS:
        engine.execute(reg, reg.plan_update_many("Hostile", {"_id": "h1"}, {field: "v"})["command"])
    engine.execute(reg, reg.plan_update_many("Hostile", {"_id": "h1"}, {"$unset": {HOSTILE_FIELDS[0]: 1}})["command"])
    expected = {"_id": "h1", **{f: "v" for f in HOSTILE_FIELDS[1:]}}
    assert_docs(stored(reg, engine, coll), [canary_row, expected])
    upsert = reg.plan_upsert("Hostile", {"_id": "h2"}, {HOSTILE_FIELDS[4]: "u"})["command"]
    assert engine.execute(reg, upsert) == {"_id": "h2", HOSTILE_FIELDS[4]: "u"}
    remove = reg.plan_remove("Hostile", {HOSTILE_FIELDS[5]: "v"})["deleteCommand"]
    assert engine.execute(reg, remove) == {"deleted": 1}
    assert_docs(stored(reg, engine, coll), [canary_row, {"_id": "h2", HOSTILE_FIELDS[4]: "u"}])
    assert stored(reg, engine, "canary") == [{"_id": "c"}]


@pytest.mark.parametrize("engine", SQL_ENGINES, indirect=True)
def test_backslash_names(engine, reg):
    defn = {"name": "Slash", "collection": "slash", "timestamps": False,
            "fields": {"a\\b": "string", "a\\": "string"}}
    reg.register(defn)
    engine.load(defn, [{"_id": "s0", "a\\b": "keep"}])
    cmd = reg.plan_update_many("Slash", {"_id": "s0"}, {"$set": {"a\\": "x"}, "$unset": {"a\\b": 1}})["command"]
    if engine.name == "mysql":
        # MySQL reads a backslash in a literal by its sql_mode: refused.
        with pytest.raises(Exception, match="反斜杠"):
            engine.execute(reg, cmd)
        return
    engine.execute(reg, cmd)
    assert stored(reg, engine, "slash") == [{"_id": "s0", "a\\": "x"}]


def test_nested_mutation_runs_its_steps(engine, reg):
    from write_host import mutate
    from write_schemas import INVOICE, LINE, ORDER, PART

    for defn in (ORDER, LINE, PART, INVOICE):
        reg.register(defn)
        engine.load(defn, [])
    if engine.name in SQL_ENGINES:
        # The upserts key on these; a SQL conflict clause needs the unique index.
        engine.db.ddl("CREATE UNIQUE INDEX orders_email ON orders (email)")
        engine.db.ddl('CREATE UNIQUE INDEX invoices_order ON invoices ("orderId")'.replace(
            '"', "`" if engine.name == "mysql" else '"'))
    ctx = {"internal": True}
    data = {"no": 7, "email": "m@x", "invoice": {"total": 70}, "lines": [{"sku": "a", "parts": [{"code": "a1"}]}]}
    plan = reg.plan_mutation("Order", data, now=1, new_ids=["o_1", "i_1", "l_1", "p_1"], ctx=ctx)
    assert mutate(engine, reg, plan) == ["o_1", "i_1", "l_1", "p_1"]
    again = reg.plan_mutation("Order", {"no": 8, "email": "m@x", "invoice": {"total": 80}}, new_ids=["o_9", "i_9"],
                              ctx=ctx)
    assert mutate(engine, reg, again) == ["o_1", "i_1"]
    assert stored(reg, engine, "orders") == [{"_id": "o_1", "no": 8, "email": "m@x"}]
    assert stored(reg, engine, "invoices") == [{"_id": "i_1", "orderId": "o_1", "total": 80}]
    assert stored(reg, engine, "lines") == [{"_id": "l_1", "orderId": "o_1", "sku": "a"}]
    assert stored(reg, engine, "parts") == [{"_id": "p_1", "lineId": "l_1", "code": "a1"}]
