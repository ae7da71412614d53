"""Write commands run on the document engine, SQLite, PostgreSQL and MariaDB:
after each write the stored documents, read back through the read translator
and restore_rows, must be the documents the write meant, null versus absent
included."""
import pytest

from engines import SQL_ENGINES, assert_docs

PERSON = {
    "name": "Person", "collection": "people", "timestamps": False,
    "fields": {"_id": "string", "name": "string", "age": "int", "score": "double", "active": "boolean",
               "nick": "string"},
}
ARCHIVE = {"name": "PersonDeleted", "collection": "people_deleted", "_isArchive": True,
           "fields": {**PERSON["fields"], "deletedAt": "number"}, "timestamps": False}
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


def command(kind, collection="people", **members):
    return {"kind": kind, "collection": collection, "source": "default", "namespace": None, **members}


def stored(reg, engine, collection="people"):
    return engine.execute(reg, command("find", collection, filter={}, projection=None))


def replaced(docs, changes):
    """`docs` with the documents named in `changes` updated: a value of ...
    removes the field."""
    out = []
    for doc in docs:
        doc = dict(doc)
        for k, v in changes.get(doc["_id"], {}).items():
            if v is ...:
                doc.pop(k, None)
            else:
                doc[k] = v
        out.append(doc)
    return out


def test_inserts_keep_null_apart_from_absent(people, reg):
    one = {"_id": "n1", "name": "new", "nick": None, "active": True, "score": 2.5}
    assert people.execute(reg, command("insertOne", doc=one)) == {"insertedId": "n1"}
    # The rows of one batch hold different fields.
    many = [{"_id": "n2", "age": 7}, {"_id": "n3", "name": None}, {"_id": "n4", "active": False, "nick": "x"}]
    people.execute(reg, command("insertMany", docs=many))
    assert_docs(stored(reg, people), STORED + [one] + many)


UPDATE_CASES = [
    ("set and unset", {"age": 30}, {"$set": {"name": "x", "score": 1.5}, "$unset": {"nick": ""}},
     {"p1": {"name": "x", "score": 1.5, "nick": ...}, "p2": {"name": "x", "score": 1.5, "nick": ...}}),
    ("set null keeps the field", {"_id": "p3"}, {"$set": {"nick": None, "active": True}},
     {"p3": {"nick": None, "active": True}}),
    ("inc from absent and present", {"_id": {"$in": ["p1", "p3"]}}, {"$inc": {"age": 2, "score": 0.5}},
     {"p1": {"age": 32, "score": 0.5}, "p3": {"age": 43, "score": 0.5}}),
    ("null condition matches stored nulls only", {"nick": None}, {"$set": {"name": "nul"}}, {"p2": {"name": "nul"}}),
    ("explicit empty filter is every row", {}, {"$unset": {"age": 1}},
     {"p1": {"age": ...}, "p2": {"age": ...}, "p3": {"age": ...}}),
]


@pytest.mark.parametrize("name,filter,update,changes", UPDATE_CASES, ids=[c[0] for c in UPDATE_CASES])
def test_update_many(people, reg, request, name, filter, update, changes):
    if name == "null condition matches stored nulls only" and people.name == "mongo":
        changes = {**changes, "p3": {"name": "nul"}}  # the document engine also matches absent fields
    result = people.execute(reg, command("updateMany", filter=filter, update=update))
    assert result["matched"] == len(changes)
    assert_docs(stored(reg, people), replaced(STORED, changes))


def test_set_then_unset_leaves_the_field_absent(people, reg):
    # A field set again while present must not be listed twice, or the later
    # unset would leave it listed and it would read back as null.
    for update in ({"$set": {"nick": "a"}}, {"$set": {"nick": "b"}}, {"$unset": {"nick": 1}}):
        people.execute(reg, command("updateMany", filter={"_id": "p1"}, update=update))
    assert_docs(stored(reg, people), replaced(STORED, {"p1": {"nick": ...}}))
    assert people.execute(reg, command("countDocuments", filter={"nick": {"$exists": True}})) == 1


@pytest.mark.parametrize("returned", ["after", "before"])
def test_find_one_and_update_changes_exactly_one_document(people, reg, returned):
    # Two documents match; the update also changes the field the filter tests.
    cmd = command("findOneAndUpdate", filter={"age": 30}, update={"$set": {"age": 31}, "$unset": {"nick": 1}},
                  options={"returnDocument": returned})
    doc = people.execute(reg, cmd)
    after = replaced(STORED, {"p1": {"age": 31, "nick": ...}})
    assert doc == (after[0] if returned == "after" else STORED[0])
    assert_docs(stored(reg, people), after)
    assert people.execute(reg, command("findOneAndUpdate", filter={"age": 99}, update={"$set": {"age": 1}})) is None


def test_upsert_inserts_then_updates_the_same_row(people, reg):
    def upsert(n):
        cmd = command("findOneAndUpdate", filter={"_id": "k"},
                      update={"$set": {"age": n, "nick": None}, "$setOnInsert": {"name": "first"}},
                      options={"upsert": True, "returnDocument": "after"})
        return people.execute(reg, cmd)

    created = {"_id": "k", "name": "first", "age": 1, "nick": None}
    assert upsert(1) == created
    assert upsert(2) == {**created, "age": 2}
    assert_docs(stored(reg, people), STORED + [{**created, "age": 2}])
    # An $or condition keys on its first equality.
    cmd = command("findOneAndUpdate", filter={"$or": [{"_id": "p1"}, {"name": "cyd"}]},
                  update={"$inc": {"age": 5}}, options={"upsert": True})
    assert people.execute(reg, cmd) == {**STORED[0], "age": 35}


def test_delete_many(people, reg):
    assert people.execute(reg, command("deleteMany", filter={"age": 30, "nick": {"$exists": True}})) == {"deleted": 2}
    assert_docs(stored(reg, people), STORED[2:])
    assert people.execute(reg, command("deleteMany", filter={})) == {"deleted": 1}
    assert stored(reg, people) == []


def test_archive_flow(people, reg):
    reg.register(ARCHIVE)
    people.load(ARCHIVE, [{"_id": "p1", "name": "stale", "score": 9.0, "deletedAt": 1}])
    doomed = people.execute(reg, command("find", filter={"age": 30}, projection=None))
    archived = [{**doc, "deletedAt": 5} for doc in doomed]
    people.execute(reg, command("insertMany", "people_deleted", docs=archived, upsertById=True))
    people.execute(reg, command("deleteMany", filter={"age": 30}))
    assert_docs(stored(reg, people), STORED[2:])
    # The earlier archive of p1 is replaced whole: its score is gone.
    assert_docs(stored(reg, people, "people_deleted"), [{**d, "deletedAt": 5} for d in STORED[:2]])


# Names that would change a statement's meaning if written raw.
HOSTILE_FIELDS = ["it's", 'q"uote', "back`tick", "50%_off", "x') OR 1=1 --", "a; DROP TABLE canary; --"]
HOSTILE = {
    "name": "Hostile", "collection": "ta'b\"le`x", "timestamps": False,
    "fields": {"_id": "string", **{f: "string" for f in HOSTILE_FIELDS}},
}
CANARY = {"name": "Canary", "collection": "canary", "timestamps": False, "fields": {"_id": "string"}}


@pytest.mark.parametrize("engine", SQL_ENGINES, indirect=True)
def test_hostile_names_touch_only_the_intended_rows(engine, reg):
    reg.register(HOSTILE)
    reg.register(CANARY)
    engine.load(CANARY, [{"_id": "c"}])
    canary_row = {"_id": "canary", **{f: "keep" for f in HOSTILE_FIELDS}}
    engine.load(HOSTILE, [canary_row])
    coll = HOSTILE["collection"]
    doc = {"_id": "h1", **{f: f for f in HOSTILE_FIELDS[:3]}, HOSTILE_FIELDS[3]: None}
    engine.execute(reg, command("insertOne", coll, doc=doc))
    for field in HOSTILE_FIELDS:
        engine.execute(reg, command("updateMany", coll, filter={"_id": "h1"}, update={"$set": {field: "v"}}))
    engine.execute(reg, command("updateMany", coll, filter={"_id": "h1"}, update={"$unset": {HOSTILE_FIELDS[0]: 1}}))
    expected = {"_id": "h1", **{f: "v" for f in HOSTILE_FIELDS[1:]}}
    assert_docs(stored(reg, engine, coll), [canary_row, expected])
    upsert = command("findOneAndUpdate", coll, filter={"_id": "h2"}, update={"$set": {HOSTILE_FIELDS[4]: None}},
                     options={"upsert": True})
    assert engine.execute(reg, upsert) == {"_id": "h2", HOSTILE_FIELDS[4]: None}
    assert engine.execute(reg, command("deleteMany", coll, filter={HOSTILE_FIELDS[5]: "v"})) == {"deleted": 1}
    assert_docs(stored(reg, engine, coll), [canary_row, {"_id": "h2", HOSTILE_FIELDS[4]: None}])
    assert stored(reg, engine, "canary") == [{"_id": "c"}]


@pytest.mark.parametrize("engine", SQL_ENGINES, indirect=True)
def test_backslash_names(engine, reg):
    defn = {"name": "Slash", "collection": "slash", "timestamps": False,
            "fields": {"_id": "string", "a\\b": "string", "a\\": "string"}}
    reg.register(defn)
    engine.load(defn, [{"_id": "s0", "a\\b": "keep"}])
    cmd = command("updateMany", "slash", filter={"_id": "s0"}, update={"$set": {"a\\": "x"}, "$unset": {"a\\b": 1}})
    if engine.name == "mysql":
        # MySQL reads a backslash in a literal by its sql_mode: refused.
        with pytest.raises(Exception, match="反斜杠"):
            engine.execute(reg, cmd)
        return
    engine.execute(reg, cmd)
    assert stored(reg, engine, "slash") == [{"_id": "s0", "a\\": "x"}]
