"""One harness that runs planned commands on four engines, as a host does:
the document engine ("mongo", mongomock-ng in memory), SQLite, PostgreSQL
and MariaDB ("sqlite", "postgres", "mysql"; the servers start once per test
session, see dbservers). A behaviour that reaches a database is tested by
running one table of cases on all four and comparing documents.

Writing a test:

    from engines import assert_docs

    PERSON = {"name": "Person", "collection": "people", "fields": {"name": "string", "age": "int"}}

    def test_adults(engine, reg):            # runs once per engine
        reg.register(PERSON)
        engine.load(PERSON, [{"_id": "p1", "name": "Ann", "age": 30}, {"_id": "p2", "age": None}])
        docs = engine.query(reg, "Person($condition: @c) { name }", {"c": {"age": {"$gte": 18}}})
        assert_docs(docs, [{"_id": "p1", "name": "Ann"}])
        assert engine.count(reg, "Person", {"age": {"$lt": 18}}) == 0

Fixtures (conftest makes them available everywhere):
- `engine`: a fresh, empty database per test, parametrized over ENGINES.
- `shared_engine`: one database per test module and engine, for read-only
  tables loaded once by a module fixture.
  Restrict either to some engines with
  `@pytest.mark.parametrize("engine", SQL_ENGINES, indirect=True)`.
- `sql_engine`: the bare connection of each SQL engine (`.run(text,
  params)` giving dict rows, `.fetch(text, params)` giving the cursor's
  description and tuples, `.ddl(text)`), for checks on the statements themselves.
A test that needs one engine only may build it: `DocumentEngine()`.

Every engine offers the same methods:
- `load(defn, docs, namespace=None)`: stores documents of a schema
  definition (on SQL: a table with one column per declared scalar field,
  the timestamp fields and "__present"; array and object fields get none).
  `create_namespace(name)` first for a namespace other than the default.
- `execute(reg, cmd)`: runs one command document and returns its result:
  "find"/"aggregate" a list of documents, "findOne" a document or None,
  "countDocuments" an int; writes as noted at `DocumentEngine.COMMANDS`. This is
  the one place per engine where a command kind is run: new kinds go into
  its table (`DocumentEngine.COMMANDS`, `SqlEngine.COMMANDS`).
- `run_plan(reg, plan)`: the list items of a query plan (two phases joined
  with "{{phase1.ids}}" and `restore_sort_order`), before finalization.
- `query(reg, gql, params=None, ctx=None, one=False, fill=None)`: plans,
  runs and finalizes (`prepare_query`, then `fill(prepared)` where a host
  would add its async computes, then `strip_query`); returns `Documents`,
  a list that also carries the `plan` and whether the plan sorts.
- `count(reg, model, filter=None, ctx=None)`: runs `plan_count`.

On SQL, a command the translator refuses (for instance an "aggregate"
before its translation exists) raises `TranslationRefused`, naming the
engine, the command kind and the translator's message; skip or expect it
explicitly rather than letting a case pass on fewer engines.

`assert_docs(actual, expected, ordered=None)` compares in order when the
query sorts (or `ordered=True`), as multisets otherwise.
"""
import json

import pytest

import sql_engines

try:
    import mongomock_ng
except ImportError:  # only the document engine needs it
    mongomock_ng = None

ENGINES = ["mongo", "sqlite", "postgres", "mysql"]
SQL_ENGINES = ENGINES[1:]

PHASE1_IDS = "{{phase1.ids}}"


class TranslationRefused(RuntimeError):
    """The SQL translator declined a command (the error it raised is the cause)."""


class Documents(list):
    """The final documents of a query, with the plan that produced them."""

    def __init__(self, docs, plan):
        super().__init__(docs)
        self.plan = plan
        self.ordered = plan_sorts(plan)


def plan_sorts(plan):
    """Whether the plan fixes the order of its documents: ordered and paged
    reads are aggregates with a $sort stage; two phases carry the sort."""
    if plan.get("sort"):
        return True
    return any("$sort" in stage for cmd in plan["commands"] for stage in cmd.get("pipeline") or [])


def fill_ids(value, ids):
    if value == PHASE1_IDS:
        return list(ids)
    if isinstance(value, list):
        return [fill_ids(v, ids) for v in value]
    if isinstance(value, dict):
        return {k: fill_ids(v, ids) for k, v in value.items()}
    return value


def split_and_matches(pipeline):
    """The pipeline with every `{"$match": {"$and": [...]}}` split into one
    `$match` per member, recursively inside `$lookup` pipelines.

    The two mean the same; mongomock-ng, though, matches nothing when such an
    `$and` holds an `$expr` over a `$$` variable, which is the shape of every
    owner-narrowed lookup, and would hide the faults of owner conditions."""
    out = []
    for stage in pipeline:
        lookup = stage.get("$lookup") if len(stage) == 1 else None
        if isinstance(lookup, dict) and isinstance(lookup.get("pipeline"), list):
            out.append({"$lookup": dict(lookup, pipeline=split_and_matches(lookup["pipeline"]))})
            continue
        match = stage.get("$match") if len(stage) == 1 else None
        if isinstance(match, dict) and list(match) == ["$and"] and isinstance(match["$and"], list) and match["$and"]:
            out.extend(split_and_matches([{"$match": m} for m in match["$and"]]))
            continue
        out.append(stage)
    return out


def empty_object_equalities(cond):
    """The condition with every `{"f": {}}` written `{"f": {"$eq": {}}}`.

    The two mean the same on the document store: equality with an empty
    document, which no scalar field and no absent field holds. mongomock-ng
    reads the first form as "absent or empty" and would hide that meaning."""
    if isinstance(cond, list):
        return [empty_object_equalities(c) for c in cond]
    if not isinstance(cond, dict):
        return cond
    out = {}
    for key, value in cond.items():
        if key in ("$and", "$or", "$nor"):
            out[key] = empty_object_equalities(value)
        elif not key.startswith("$") and value == {}:
            out[key] = {"$eq": {}}
        else:
            out[key] = value
    return out


def document_pipeline(pipeline):
    """The pipeline as mongomock-ng runs it with the document store's meaning
    (see split_and_matches and empty_object_equalities)."""
    out = []
    for stage in split_and_matches(pipeline):
        if isinstance(stage.get("$match"), dict) and len(stage) == 1:
            stage = {"$match": empty_object_equalities(stage["$match"])}
        lookup = stage.get("$lookup") if len(stage) == 1 else None
        if isinstance(lookup, dict) and isinstance(lookup.get("pipeline"), list):
            stage = {"$lookup": dict(lookup, pipeline=document_pipeline(lookup["pipeline"]))}
        out.append(stage)
    return out


def _canonical(doc):
    return json.dumps(doc, sort_keys=True, default=repr)


def assert_docs(actual, expected, ordered=None):
    if ordered is None:
        ordered = getattr(actual, "ordered", False)
    actual, expected = list(actual), list(expected)
    if not ordered:
        actual.sort(key=_canonical)
        expected.sort(key=_canonical)
    assert actual == expected


class PlanRunner:
    """What a host does around single commands; engines supply `execute`."""

    name = ""

    def run_plan(self, reg, plan):
        commands = plan["commands"]
        if plan["mode"] != "two_phase":
            return self.execute(reg, commands[0])
        ids = [doc["_id"] for doc in self.execute(reg, commands[0])]
        items = self.execute(reg, fill_ids(commands[1], ids))
        return reg.restore_sort_order(items, ids, plan["sort"])["items"]

    def query(self, reg, gql, params=None, ctx=None, one=False, fill=None):
        plan = (reg.plan_query_one if one else reg.plan_query)(gql, params, ctx)
        return Documents(self.finalize(reg, plan, self.run_plan(reg, plan), ctx, fill), plan)

    @staticmethod
    def finalize(reg, plan, items, ctx=None, fill=None):
        prepared = reg.prepare_query(plan["postprocess"], items, ctx)
        if fill:
            fill(prepared)
        return reg.strip_query(plan["postprocess"], prepared["items"])["items"]

    def count(self, reg, model, filter=None, ctx=None):
        return self.execute(reg, reg.plan_count(model, filter, ctx))

    def close(self):
        pass


class DocumentEngine(PlanRunner):
    """Commands run as they are; a namespace is a database of its own."""

    name = "mongo"

    def __init__(self):
        if mongomock_ng is None:
            pytest.skip("the document engine needs mongomock-ng")
        self.client = mongomock_ng.MongoClient()
        self.db = self.client["blog"]

    def collection(self, name, namespace=None):
        return (self.client[namespace] if namespace else self.db)[name]

    def create_namespace(self, namespace):
        pass

    def load(self, defn, docs, namespace=None):
        if docs:
            self.collection(defn.get("collection", defn["name"]), namespace).insert_many([dict(d) for d in docs])

    def execute(self, reg, cmd):
        coll = self.collection(cmd["collection"], cmd.get("namespace"))
        run = self.COMMANDS.get(cmd["kind"])
        if run is None:
            raise AssertionError(f"mongo: no execution for command kind {cmd['kind']!r}")
        return run(coll, cmd)

    # Write results, the same shape on every engine: insertOne {"insertedId"},
    # insertMany {"insertedIds"}, updateMany {"matched", "modified"},
    # deleteMany {"deleted"}, findOneAndUpdate the document or None.
    COMMANDS = {
        "find": lambda c, cmd: list(c.find(_filter(cmd), cmd.get("projection"))),
        "findOne": lambda c, cmd: c.find_one(_filter(cmd), cmd.get("projection")),
        "aggregate": lambda c, cmd: list(c.aggregate(document_pipeline(cmd["pipeline"]))),
        "countDocuments": lambda c, cmd: c.count_documents(_filter(cmd)),
        "insertOne": lambda c, cmd: {"insertedId": c.insert_one(dict(cmd["doc"])).inserted_id},
        "insertMany": lambda c, cmd: _insert_many(c, cmd),
        "updateMany": lambda c, cmd: _counts(c.update_many(empty_object_equalities(cmd["filter"]), cmd["update"])),
        "deleteMany": lambda c, cmd: {"deleted": c.delete_many(empty_object_equalities(cmd["filter"])).deleted_count},
        "findOneAndUpdate": lambda c, cmd: _find_one_and_update(c, cmd),
    }


def _filter(cmd):
    return empty_object_equalities(cmd.get("filter") or {})


def _insert_many(coll, cmd):
    docs = [dict(d) for d in cmd["docs"]]
    if cmd.get("upsertById"):
        # Archive writes may repeat an id: the later document replaces it.
        for doc in docs:
            coll.replace_one({"_id": doc["_id"]}, doc, upsert=True)
        return {"insertedIds": [d["_id"] for d in docs]}
    return {"insertedIds": list(coll.insert_many(docs).inserted_ids)}


def _counts(result):
    return {"matched": result.matched_count, "modified": result.modified_count}


def _find_one_and_update(coll, cmd):
    options = cmd.get("options") or {}
    return coll.find_one_and_update(empty_object_equalities(cmd["filter"]), cmd["update"], upsert=bool(options.get("upsert")),
                                    return_document=options.get("returnDocument", "after") == "after")


class SqlEngine(PlanRunner):
    """Commands go through dialect_translate; rows come back through restore_rows.
    `db` is the backend's connection (sql_engines), for statement-level checks."""

    def __init__(self, db):
        self.db = db
        self.name = db.backend

    def create_namespace(self, namespace):
        self.db.create_namespace(namespace)

    def load(self, defn, docs, namespace=None):
        self.db.load(defn, docs, namespace)

    def translate(self, reg, cmd):
        try:
            return reg.dialect_translate(self.db.backend, cmd)
        except RuntimeError as exc:
            raise TranslationRefused(f"{self.name}: {cmd.get('kind')!r} not translated: {exc}") from exc

    def execute(self, reg, cmd):
        stmts = self.translate(reg, cmd)["stmt"]
        run = self.COMMANDS.get(cmd["kind"])
        if run is None:
            raise AssertionError(f"{self.name}: no execution for command kind {cmd['kind']!r}")
        return run(self, reg, stmts, cmd)

    def documents(self, reg, stmt):
        return self.restore(reg, stmt["rowShape"], self.db.fetch(stmt["text"], stmt["params"]))

    @staticmethod
    def restore(reg, shape, fetched):
        """Documents of a statement's rows, restored from the cursor's tuples
        and from the dicts a host would zip them into, which must agree."""
        description, rows = fetched
        names = [d[0] for d in description]
        docs = reg.restore_rows(shape, [dict(zip(names, r)) for r in rows])
        assert repr(reg.restore_rows(shape, (description, rows))) == repr(docs)
        return docs

    def count_of(self, stmt):
        (row,) = self.db.run(stmt["text"], stmt["params"])
        (n,) = row.values()
        return int(n)

    def write(self, reg, stmts):
        """Runs a write's statements in order: the documents of the one with a
        row shape (a single update hands its row back) and the row count of
        the last write."""
        docs, count = [], 0
        for stmt in stmts:
            fetched = self.db.fetch(stmt["text"], stmt["params"])
            if stmt["rowShape"] is not None:
                docs = self.restore(reg, stmt["rowShape"], fetched)
            if stmt["isWrite"]:
                count = self.db.rowcount
        return docs, count

    # Reads are one statement each. Writes (several statements where a
    # backend reads the row back) return the shapes of DocumentEngine.COMMANDS;
    # SQL cannot tell the rows an update left unchanged, so "modified" there
    # is the rows matched.
    COMMANDS = {
        "find": lambda self, reg, stmts, cmd: self.documents(reg, stmts[-1]),
        "aggregate": lambda self, reg, stmts, cmd: self.documents(reg, stmts[-1]),
        "findOne": lambda self, reg, stmts, cmd: next(iter(self.documents(reg, stmts[-1])), None),
        "countDocuments": lambda self, reg, stmts, cmd: self.count_of(stmts[-1]),
        "insertOne": lambda self, reg, stmts, cmd: self.write(reg, stmts) and {"insertedId": cmd["doc"].get("_id")},
        "insertMany": lambda self, reg, stmts, cmd: self.write(reg, stmts) and {
            "insertedIds": [d.get("_id") for d in cmd["docs"]]},
        "updateMany": lambda self, reg, stmts, cmd: dict.fromkeys(("matched", "modified"), self.write(reg, stmts)[1]),
        "deleteMany": lambda self, reg, stmts, cmd: {"deleted": self.write(reg, stmts)[1]},
        "findOneAndUpdate": lambda self, reg, stmts, cmd: next(iter(self.write(reg, stmts)[0]), None),
    }

    def close(self):
        self.db.close()


_counter = iter(range(10**6))


def open_engine(name, request):
    if name == "mongo":
        return DocumentEngine()
    if name == "sqlite":
        return SqlEngine(sql_engines.SqliteEngine())
    dbname = f"qv_{next(_counter)}"
    if name == "postgres":
        return SqlEngine(sql_engines.PostgresEngine(request.getfixturevalue("pg_server"), dbname))
    return SqlEngine(sql_engines.MysqlEngine(request.getfixturevalue("mariadb_server"), dbname))


def _engine_fixture(request):
    engine = open_engine(request.param, request)
    yield engine
    engine.close()


@pytest.fixture(params=ENGINES)
def engine(request):
    yield from _engine_fixture(request)


@pytest.fixture(scope="module", params=ENGINES)
def shared_engine(request):
    yield from _engine_fixture(request)


@pytest.fixture(scope="module", params=SQL_ENGINES)
def sql_engine(request):
    """The connection of a SQL engine, for checks on statements themselves."""
    for engine in _engine_fixture(request):
        yield engine.db
