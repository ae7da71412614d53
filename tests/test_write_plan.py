"""Write planning: the commands and messages of inserts, updates, removes,
archives, upserts and nested mutations, and the owner probe."""
import copy

import pytest

import quorvel_py
from write_schemas import ALL, INVOICE, NOTE

NO_CTX = 'ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {"internal": true}）'
WRITE_REFUSED = "ERR_PERMISSION:无写入权限"
REMOVE_REFUSED = "ERR_PERMISSION:无删除权限"
BATCH_REFUSED = "ERR_PERMISSION:无批量写入权限"
NO_IDS = "Host 供给的 newId 数量不足"
OWNER = {"userId": "u1"}
OTHER = {"userId": "u2"}
ADMIN = {"userId": "a", "roles": ["admin"]}


@pytest.fixture
def reg():
    r = quorvel_py.Registry()
    for schema in ALL:
        r.register(schema)
    r.register({"name": "Stamped", "collection": "stamped", "idPrefix": "s_",
                "fields": {"name": "string", "n": "int", "total": {"type": "int", "default": 7}},
                "computes": {"double": {"type": "int", "fn": True, "depends": ["n"]}}})
    r.set_fn("double", lambda doc: (doc.get("n") or 0) * 2)
    return r


def refused(message, call, *args, **kwargs):
    with pytest.raises(RuntimeError) as err:
        call(*args, **kwargs)
    assert err.value.args == (message,)


# ---- inserts -----------------------------------------------------------------

def test_insert_document_and_returns(reg):
    plan = reg.plan_insert("Stamped", {"name": "a", "n": 4, "createdAt": 5, "updatedAt": 6}, now=900, new_id="s_1")
    cmd = plan["command"]
    assert cmd == {"kind": "insertOne", "collection": "stamped", "source": "default", "namespace": None,
                   "doc": {"_id": "s_1", "name": "a", "n": 4, "createdAt": 5, "updatedAt": 900}}
    # the stored document has no defaults; the returned one is completed
    assert plan["returns"] == {**cmd["doc"], "total": 7, "double": 8}


@pytest.mark.parametrize("data, new_id, expected_id", [
    ({"name": "a"}, "s_1", "s_1"),
    ({"name": "a"}, "", ""),            # used verbatim, even empty
    ({"_id": ""}, "s_2", "s_2"),         # falsy ids count as missing
    ({"_id": 0}, "s_2", "s_2"),
    ({"_id": None}, "s_2", "s_2"),
    ({"_id": "k"}, "s_2", "k"),
    ("text", "s_3", "s_3"),              # not an object: the empty payload
    ([1, 2], "s_3", "s_3"),
])
def test_insert_ids(reg, data, new_id, expected_id):
    doc = reg.plan_insert("Stamped", data, now=1, new_id=new_id)["command"]["doc"]
    assert doc["_id"] == expected_id
    assert doc["createdAt"] == 1 and doc["updatedAt"] == 1


def test_insert_without_id_prefix(reg):
    refused('schema "Plain" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix',
            reg.plan_insert, "Plain", {"name": "a"}, new_id="x")
    assert reg.plan_insert("Plain", {"_id": "k", "name": "a"})["command"]["doc"] == {"_id": "k", "name": "a"}


def test_insert_owner_and_field_rules(reg):
    doc = reg.plan_insert("Note", {"title": "t", "secret": "s"}, now=3, new_id="n_1", ctx=OWNER)["command"]["doc"]
    assert doc == {"_id": "n_1", "title": "t", "createdBy": "u1", "createdAt": 3, "updatedAt": 3}
    # without a context nothing is filtered and no owner is set
    doc = reg.plan_insert("Note", {"title": "t", "secret": "s"}, new_id="n_1")["command"]["doc"]
    assert "createdBy" not in doc and doc["secret"] == "s"
    # an internal context with an empty user id still records it
    doc = reg.plan_insert("Note", {}, new_id="n_1", ctx={"internal": True, "userId": ""})["command"]["doc"]
    assert doc["createdBy"] == ""
    refused(WRITE_REFUSED, reg.plan_insert, "Note", {}, new_id="n", ctx={"internal": True, "roles": ["guest"]})


@pytest.mark.parametrize("now", [-(2 ** 63), 2 ** 63 - 1, 0])
def test_now_is_stored_unchanged(reg, now):
    doc = reg.plan_insert("Stamped", {}, now=now, new_id="s")["command"]["doc"]
    assert doc["createdAt"] == now and type(doc["createdAt"]) is int
    upd = reg.plan_update("Stamped", {"_id": "s"}, {"n": 1}, now=now)["command"]["update"]
    assert upd["$set"]["updatedAt"] == now


@pytest.mark.parametrize("now", [2 ** 63, -(2 ** 63) - 1, 1.0, True, "1"])
def test_now_outside_64_bits_is_a_type_error(reg, now):
    with pytest.raises(TypeError):
        reg.plan_insert("Stamped", {}, now=now, new_id="s")


def test_insert_many_consumes_ids_in_order(reg):
    plan = reg.plan_insert_many("Stamped", [{}, {"_id": "x"}, "junk", {"_id": 0}], now=2,
                                new_ids=["a", 5, None, {"k": 1}, "b", "c", "d"])
    assert [d["_id"] for d in plan["command"]["docs"]] == ["a", "x", "b", "c"]
    assert [r["double"] for r in plan["returns"]] == [0, 0, 0, 0]
    refused(NO_IDS, reg.plan_insert_many, "Stamped", [{}, {}, {}], new_ids=["a", "b"])
    refused(NO_IDS, reg.plan_insert_many, "Stamped", [{}], new_ids="ab")  # not a list: no ids
    # an empty batch plans nothing and looks nothing up
    assert reg.plan_insert_many("Nope", []) == {"command": None, "returns": []}
    assert reg.plan_insert_many("Nope", {"a": 1}) == {"command": None, "returns": []}


def test_compute_callback_error_fails_the_insert(reg):
    reg.set_fn("double", lambda doc: 1 / 0)
    with pytest.raises(RuntimeError, match="ZeroDivisionError"):
        reg.plan_insert("Stamped", {}, new_id="s")


# ---- the owner probe ---------------------------------------------------------

PROBE = {"kind": "findOne", "collection": "notes", "source": "default", "namespace": None,
         "filter": {"_id": "a"}, "projection": {"_id": 1, "createdBy": 1}}
MINE = {"_id": "a", "createdBy": "u1"}
THEIRS = {"_id": "a", "createdBy": "u2"}


@pytest.mark.parametrize("probe_found, probe_doc, outcome", [
    (None, None, "probe"),
    (None, MINE, "probe"),        # a document without a verdict is not a probe result
    (True, None, "refused"),
    (False, None, "refused"),
    (False, MINE, "refused"),
    (True, THEIRS, "refused"),
    (True, {"_id": "a"}, "refused"),
    (True, "junk", "refused"),
    (True, MINE, "planned"),
])
def test_probe_states(reg, probe_found, probe_doc, outcome):
    for plan, message in ((reg.plan_update, WRITE_REFUSED), (reg.plan_remove, REMOVE_REFUSED)):
        args = ("Note", {"_id": "a"}, {"n": 1}) if plan == reg.plan_update else ("Note", {"_id": "a"})
        call = lambda: plan(*args, ctx=OWNER, probe_found=probe_found, probe_doc=probe_doc)
        if outcome == "refused":
            refused(message, call)
            continue
        out = call()
        if outcome == "probe":
            assert out == {"needsProbe": PROBE}
        else:
            # allowed as the owner: the write reaches only the owner's documents
            owned = {"$and": [{"_id": "a"}, {"createdBy": "u1"}]}
            target = out["command"] if plan == reg.plan_update else out["deleteCommand"]
            assert target["filter"] == owned


@pytest.mark.parametrize("ctx", [None, {"internal": True}, ADMIN, {"userId": "e", "roles": ["editor"]}])
def test_contexts_that_write_everything_never_probe(reg, ctx):
    reg.register({**NOTE, "write": ["creator", "editor"]})
    cmd = reg.plan_update("Note", {"_id": "a"}, {"n": 1}, ctx=ctx)["command"]
    assert cmd["filter"] == {"_id": "a"}
    assert reg.plan_remove("Note", {"_id": "a"}, ctx=ctx)["deleteCommand"]["filter"] == {"_id": "a"}


@pytest.mark.parametrize("condition", [None, False, 0, ""])
def test_falsy_condition_on_creator_schema_is_refused_without_probe(reg, condition):
    refused(WRITE_REFUSED, reg.plan_update, "Note", condition, {"n": 1}, ctx=OWNER)


def test_guest_and_userless_contexts(reg):
    refused(WRITE_REFUSED, reg.plan_update, "Stamped", {"_id": 1}, {"n": 1}, ctx={"roles": ["guest"]})
    # a context without a user id may be probed, but never owns the document
    assert "needsProbe" in reg.plan_update("Note", {"_id": "a"}, {"n": 1}, ctx={"roles": ["x"]})
    refused(WRITE_REFUSED, reg.plan_update, "Note", {"_id": "a"}, {"n": 1}, ctx={"userId": ""},
            probe_found=True, probe_doc={"_id": "a", "createdBy": ""})


# ---- updates -----------------------------------------------------------------

@pytest.mark.parametrize("data, update", [
    ({"name": "a", "_id": "z", "n": None}, {"$set": {"name": "a", "updatedAt": 9}}),
    ({"$inc": {"n": 1}}, {"$inc": {"n": 1}, "$set": {"updatedAt": 9}}),
    ({"$set": None, "n": 2}, {"$set": {"updatedAt": 9}, "n": 2}),
    ({"$set": {"n": None}}, {"$set": {"n": None, "updatedAt": 9}}),  # raw updates keep nulls without a context
])
def test_update_documents(reg, data, update):
    assert reg.plan_update("Stamped", {"_id": "s"}, data, now=9)["command"]["update"] == update


@pytest.mark.parametrize("data", [{"name": None}, {}, None, "text", {"_id": "z"}])
def test_update_without_fields(reg, data):
    refused("没有提供要更新的字段", reg.plan_update, "Stamped", {"_id": "s"}, data, now=9)


def test_update_fields_filter_to_nothing_even_with_timestamps(reg):
    refused("没有提供要更新的字段", reg.plan_update, "Note", {"_id": "a"}, {"secret": "x"}, ctx=ADMIN | {"roles": ["x"]},
            probe_found=True, probe_doc={"_id": "a", "createdBy": "a"})


@pytest.mark.parametrize("options, expected", [
    (None, {"returnDocument": "after"}),
    ({"returnDocument": "before", "upsert": True}, {"returnDocument": "before", "upsert": True}),
    ("x", {"returnDocument": "after"}),
])
def test_update_options(reg, options, expected):
    assert reg.plan_update("Plain", {"_id": 1}, {"n": 1}, options)["command"]["options"] == expected


def test_raw_update_filters_every_operator(reg):
    data = {"$set": {"title": "t", "secret": "s", "n": None}, "$inc": {"n": 1, "secret": 1},
            "$unset": {"secret": ""}, "$push": {"tags": "x", "secret": "y"},
            "$rename": {"title": "secret", "n": "tags"}, "secret": "plain", "title": "plain"}
    cmd = reg.plan_update("Note", {"_id": "a"}, data, now=4, ctx=OWNER, probe_found=True, probe_doc=MINE)["command"]
    assert cmd["update"] == {"$set": {"title": "t", "updatedAt": 4}, "$inc": {"n": 1}, "$unset": {},
                             "$push": {"tags": "x"}, "$rename": {"n": "tags"}, "title": "plain"}
    # administrators may write the restricted field
    cmd = reg.plan_update("Note", {"_id": "a"}, {"$inc": {"secret": 1}}, now=4, ctx=ADMIN)["command"]
    assert cmd["update"] == {"$inc": {"secret": 1}, "$set": {"updatedAt": 4}}


BLANK = [None, {}, [], {"tags": []}, {"$and": [{}]}, {"$or": [{}]}, {"$or": [{"a": 1}, {}]},
         {"$and": [{"$or": [{"n": 1}, {"$and": [{}]}]}]}, {"$comment": "all"}, {"$and": [{}], "$comment": "x"}]


@pytest.mark.parametrize("condition", BLANK)
def test_blank_conditions_never_reach_a_batch(reg, condition):
    refused(BATCH_REFUSED, reg.plan_update_many, "Plain", condition, {"n": 1})
    refused(BATCH_REFUSED, reg.plan_remove, "Plain", condition)


def test_update_many(reg):
    plan = reg.plan_update_many("Stamped", {"$or": [{"n": 1}, {"n": 2}]}, {}, now=3)
    assert plan["command"]["kind"] == "updateMany"
    assert plan["command"]["update"] == {"$set": {"updatedAt": 3}}
    assert reg.plan_update_many("Plain", {"a": 1}, {})["command"]["update"] == {"$set": {}}
    # owner-only writers may not update many documents at once; writers of everything may
    refused(BATCH_REFUSED, reg.plan_update_many, "Note", {"n": 1}, {"n": 2}, ctx=OWNER)
    refused(BATCH_REFUSED, reg.plan_update_many, "Plain", {"n": 1}, {"n": 2}, ctx={"roles": ["guest"]})
    assert reg.plan_update_many("Note", {"n": 1}, {"n": 2}, ctx=ADMIN)["command"]["filter"] == {"n": 1}


def test_condition_checks_come_before_permissions(reg):
    bad = {"$where": "1"}
    for call in (lambda: reg.plan_update("Note", bad, {"n": 1}, ctx={"roles": ["guest"]}),
                 lambda: reg.plan_update_many("Note", bad, {}, ctx={"roles": ["guest"]}),
                 lambda: reg.plan_remove("Note", bad, ctx={"roles": ["guest"]}),
                 lambda: reg.plan_upsert("Note", bad, {}, ctx={"roles": ["guest"]})):
        with pytest.raises(RuntimeError, match=r"\$where"):
            call()
    refused('数组字段 "tags" 不支持过滤条件（U1/D2：所有后端含 Mongo 统一显式拒绝）',
            reg.plan_remove, "Note", {"tags": 1})
    refused("Schema 未注册: Nope", reg.plan_update, "Nope", {"$where": "1"})


# ---- removes and archives ----------------------------------------------------

def test_remove_with_and_without_archive(reg):
    plan = reg.plan_remove("Plain", {"n": 1})
    assert plan["archiveCollection"] == "plain_deleted"
    assert plan["findCommand"]["kind"] == "find" and plan["findCommand"]["projection"] is None
    assert plan["deleteCommand"]["kind"] == "deleteMany"
    assert plan["findCommand"]["filter"] == plan["deleteCommand"]["filter"] == {"n": 1}
    bare = quorvel_py.Registry()
    bare.register({"name": "PlainDeleted", "collection": "x", "idPrefix": "p"})
    assert bare.plan_remove("PlainDeleted", {"a": 1})["archiveCollection"] is None
    assert bare.plan_remove("PlainDeleted", {"a": 1})["findCommand"] is None


def test_archive_docs(reg):
    cmd = reg.plan_archive_docs("Plain", [{"_id": 1, "deletedAt": 3}, 7], now=9)["command"]
    assert cmd["kind"] == "insertMany" and cmd["collection"] == "plain_deleted" and cmd["upsertById"] is True
    assert cmd["docs"] == [{"_id": 1, "deletedAt": 9}, {"deletedAt": 9}]
    assert reg.plan_archive_docs("Plain", "junk")["command"]["docs"] == []
    refused("Schema 未注册: NopeDeleted", reg.plan_archive_docs, "Nope", [])


# ---- upserts -----------------------------------------------------------------

@pytest.mark.parametrize("model, condition, data, new_id, update", [
    ("Line", {"code": "A1"}, {"sku": "A"}, "l_9", {"$set": {"sku": "A"}, "$setOnInsert": {"_id": "l_9"}}),
    ("Line", {"_id": "k"}, {"sku": "A"}, "l_9", {"$set": {"sku": "A"}}),
    ("Line", {"code": 1}, {"_id": "  ", "sku": None}, "l_9", {"$set": {}}),
    ("Line", {"code": 1}, {"_id": "z", "sku": "n"}, "l_9", {"$set": {"sku": "n"}, "$setOnInsert": {"_id": "z"}}),
    ("Stamped", {"code": 1}, {"createdAt": 7}, "s_1",
     {"$set": {"updatedAt": 50}, "$setOnInsert": {"_id": "s_1", "createdAt": 7}}),
    ("Plain", {"code": 1}, {"createdAt": 7, "n": 1}, "x", {"$set": {"n": 1}}),
    # the owner of an upserted document is its own id, and never written twice
    ("Note", {"_id": "k"}, {"createdBy": "me", "n": 1}, "n_1",
     {"$set": {"n": 1, "updatedAt": 50}, "$setOnInsert": {"createdAt": 50, "createdBy": "k"}}),
    ("Note", {"t": 1}, {"n": 1}, "n_1",
     {"$set": {"n": 1, "updatedAt": 50}, "$setOnInsert": {"_id": "n_1", "createdAt": 50, "createdBy": "n_1"}}),
])
def test_upsert_split(reg, model, condition, data, new_id, update):
    cmd = reg.plan_upsert(model, condition, data, now=50, new_id=new_id)["command"]
    assert cmd["kind"] == "findOneAndUpdate" and cmd["filter"] == condition
    assert cmd["update"] == update
    assert cmd["options"] == {"returnDocument": "after", "upsert": True}


@pytest.mark.parametrize("options, returned", [
    ({"returnNew": False}, "before"), ({"returnNew": None}, "before"), ({}, "after"), ("x", "after"),
    ({"returnNew": 1, "upsert": False}, "after"),
])
def test_upsert_options(reg, options, returned):
    assert reg.plan_upsert("Plain", {"_id": 1}, {}, options)["command"]["options"] == {
        "returnDocument": returned, "upsert": True}


def test_upsert_of_owner_only_writer_reaches_only_own_documents(reg):
    cmd = reg.plan_upsert("Note", {"_id": "k"}, {"n": 1, "secret": "s"}, now=1, ctx=OWNER)["command"]
    assert cmd["filter"] == {"$and": [{"_id": "k"}, {"createdBy": "u1"}]}
    assert "secret" not in cmd["update"]["$set"]
    assert reg.plan_upsert("Note", {"_id": "k"}, {}, ctx=ADMIN)["command"]["filter"] == {"_id": "k"}
    refused(WRITE_REFUSED, reg.plan_upsert, "Note", {"_id": "k"}, {}, ctx={"roles": ["x"]})


# ---- nested mutations --------------------------------------------------------

def cmd_of(step):
    return step["model"], step["command"]["kind"], step["command"].get("doc") or step["command"].get("filter")


def test_mutation_order_and_placeholders(reg):
    data = {"no": 1, "lines": [{"sku": "a", "parts": [{"code": "x"}]}, None, {"sku": "b"}],
            "invoice": {"total": 5}}
    plan = reg.plan_mutation("Order", data, new_ids=["o1", "i1", "l1", "p1", "l2"])
    assert plan["degraded"] == []
    # depth first, parent before children, relations by name, ids taken in step order
    assert [cmd_of(s) for s in plan["steps"]] == [
        ("Order", "insertOne", {"_id": "o1", "no": 1}),
        ("Invoice", "findOneAndUpdate", {"orderId": "{{step.0._id}}"}),
        ("Line", "insertOne", {"_id": "l1", "sku": "a", "orderId": "{{step.0._id}}"}),
        ("Part", "insertOne", {"_id": "p1", "code": "x", "lineId": "{{step.2._id}}"}),
        ("Line", "insertOne", {"_id": "l2", "sku": "b", "orderId": "{{step.0._id}}"}),
    ]
    invoice = plan["steps"][1]["command"]
    assert invoice["update"] == {"$set": {"orderId": "{{step.0._id}}", "total": 5}, "$setOnInsert": {"_id": "i1"}}
    assert invoice["options"] == {"returnDocument": "after", "upsert": True}
    refused(NO_IDS, reg.plan_mutation, "Order", data, new_ids=["o1", "l1"])


def test_mutation_upserts_by_unique_keys(reg):
    plan = reg.plan_mutation("Order", {"_id": "o9", "email": "e@x", "lines": {"sku": "s"}}, new_ids=["l1"])
    root = plan["steps"][0]["command"]
    assert root["filter"] == {"$or": [{"_id": "o9"}, {"email": "e@x"}]}
    assert root["update"] == {"$set": {"email": "e@x"}, "$setOnInsert": {"_id": "o9"}}
    assert cmd_of(plan["steps"][1]) == ("Line", "insertOne", {"_id": "l1", "sku": "s", "orderId": "{{step.0._id}}"})
    # a blank unique key identifies nothing
    assert reg.plan_mutation("Order", {"email": " "}, new_ids=["o1"])["steps"][0]["command"]["kind"] == "insertOne"


def test_mutation_skips_unreadable_relations(reg):
    data = {"no": 1, "audit": [{"sku": "z"}]}
    plan = reg.plan_mutation("Order", data, new_ids=["o1", "l1"], ctx={"userId": "u", "roles": ["clerk"]})
    assert [s["model"] for s in plan["steps"]] == ["Order"]
    assert plan["degraded"] == [{
        "code": "relationSkipped", "layer": "mutation",
        "message": '模型 Order 的关系 "audit" 不可读（read 权限不通过），其写入数据已跳过',
        "hint": "授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限"}]
    assert [s["model"] for s in reg.plan_mutation("Order", data, new_ids=["o1", "l1"])["steps"]] == ["Order", "Line"]


def test_mutation_keeps_the_link_the_planner_sets(reg):
    # "orderId" is not writable for this context, yet the child stays linked
    reg.register({**LINE_ADMIN_ONLY_LINK})
    plan = reg.plan_mutation("Order", {"no": 1, "lines": [{"sku": "a", "orderId": "forged"}]},
                             new_ids=["o1", "l1"], ctx={"userId": "u"})
    assert plan["steps"][1]["command"]["doc"] == {"_id": "l1", "sku": "a", "orderId": "{{step.0._id}}"}


LINE_ADMIN_ONLY_LINK = {"name": "Line", "collection": "lines", "idPrefix": "l_", "timestamps": False,
                        "fields": {"sku": "string", "orderId": {"type": "string", "write": ["admin"]}}}


def test_mutation_refusals(reg):
    refused("mutation 数据必须是对象", reg.plan_mutation, "Order", None)
    refused("Schema 未注册: Nope", reg.plan_mutation, "Nope", None)
    reg.register({"name": "Bad", "collection": "bad", "idPrefix": "b",
                  "relations": {"odd": {"model": "Line", "type": "few", "foreignField": "x"},
                                "owner": {"model": "Line", "type": "one", "localField": "lineId",
                                          "foreignField": "_id"}}})
    refused('关系 "odd" 的 rel_type "few" 不被支持（仅支持 one / many；D2：绝不静默跳过）',
            reg.plan_mutation, "Bad", {"odd": [{}]}, new_ids=["b1"])
    with pytest.raises(RuntimeError, match='关系 "owner" 的 localField "lineId" 不是 _id'):
        reg.plan_mutation("Bad", {"owner": {"sku": "x"}}, new_ids=["b1", "l1"])
    refused('schema "Plain" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix',
            reg.plan_mutation, "Plain", {"n": 1})
    # the write check comes before the shape of the data
    refused(WRITE_REFUSED, reg.plan_mutation, "Order", None, ctx={"roles": ["guest"]})
    # a child's schema is checked on its own
    reg.register({**INVOICE, "write": ["admin"]})
    refused(WRITE_REFUSED, reg.plan_mutation, "Order", {"invoice": {"total": 1}}, new_ids=["o1", "i1"],
            ctx={"userId": "u"})


def test_mutation_upserts_of_owner_only_writers_are_narrowed(reg):
    plan = reg.plan_mutation("Note", {"_id": "k", "n": 1}, ctx=OWNER)
    assert plan["steps"][0]["command"]["filter"] == {"$and": [{"$or": [{"_id": "k"}]}, {"createdBy": "u1"}]}


# ---- the context gate and route overrides -----------------------------------

GATED = [
    lambda r, c: r.plan_insert("Stamped", {}, new_id="s", ctx=c),
    lambda r, c: r.plan_insert_many("Stamped", [], ctx=c),
    lambda r, c: r.plan_update("Nope", {"_id": 1}, {"n": 1}, ctx=c),
    lambda r, c: r.plan_update_many("Plain", {"n": 1}, {"n": 1}, ctx=c),
    lambda r, c: r.plan_remove("Plain", {"n": 1}, ctx=c),
    lambda r, c: r.plan_upsert("Plain", {"_id": 1}, {}, ctx=c),
    lambda r, c: r.plan_mutation("Order", {}, new_ids=["o"], ctx=c),
]


@pytest.mark.parametrize("call", GATED)
def test_context_gate(reg, call):
    reg.set_require_context(True)
    refused(NO_CTX, call, reg, None)
    try:
        call(reg, quorvel_py.system_context())
    except RuntimeError as err:
        assert err.args[0] == "Schema 未注册: Nope"
    # archives take no context and are never gated
    assert reg.plan_archive_docs("Plain", [])["command"]["docs"] == []


def test_route_override_rewrites_commands_only(reg):
    route = {"source": "s2", "namespace": "t1"}
    looks_like_command = {"kind": "k", "collection": "c"}
    plan = reg.plan_insert("Stamped", {"meta": looks_like_command}, new_id="s", route_override=route)
    assert plan["command"]["source"] == "s2" and plan["command"]["namespace"] == "t1"
    assert plan["command"]["doc"]["meta"] == looks_like_command
    assert plan["returns"]["meta"] == looks_like_command
    probe = reg.plan_remove("Note", {"_id": "a"}, ctx=OWNER, route_override=route)["needsProbe"]
    assert probe["source"] == "s2"
    plan = reg.plan_remove("Plain", looks_like_command, route_override=route)
    assert plan["findCommand"]["source"] == plan["deleteCommand"]["source"] == "s2"
    assert plan["deleteCommand"]["filter"] == looks_like_command
    steps = reg.plan_mutation("Order", {"no": 1}, new_ids=["o"], route_override=route)["steps"]
    assert steps[0]["command"]["namespace"] == "t1"


# ---- bad input ---------------------------------------------------------------

def deep(n):
    v = {}
    for _ in range(n):
        v = {"a": v}
    return v


JUNK = [None, True, 0, -1.5, "s", [], [None, {"$set": 1}], {"": None}, {"$": {"$": {}}},
        {"$set": "x", "$inc": [1]}, {"_id": {"$gt": 1}}, deep(50), [deep(30)] * 3]


@pytest.mark.parametrize("payload", JUNK)
def test_any_payload_plans_or_fails_cleanly(reg, payload):
    calls = [
        lambda: reg.plan_insert("Stamped", payload, new_id="s"),
        lambda: reg.plan_insert_many("Stamped", [payload, payload], new_ids=["a", "b"]),
        lambda: reg.plan_update("Stamped", {"_id": "s"}, payload, payload),
        lambda: reg.plan_update_many("Stamped", {"n": 1}, payload),
        lambda: reg.plan_upsert("Stamped", {"_id": "s"}, payload, payload, new_id="s"),
        lambda: reg.plan_mutation("Order", payload, new_ids=["o", "l"]),
        lambda: reg.plan_archive_docs("Plain", payload),
        lambda: reg.plan_remove("Plain", payload),
        lambda: reg.plan_update("Note", payload, {"n": 1}, ctx=OWNER, probe_found=True, probe_doc=payload),
    ]
    before = copy.deepcopy(payload)
    for call in calls:
        try:
            call()
        except RuntimeError as err:
            assert err.args[0]
    assert payload == before


@pytest.mark.parametrize("condition", JUNK + BLANK)
def test_any_condition_is_kept_or_refused_never_widened(reg, condition):
    """A batch write filters by the caller's condition exactly, or is refused."""
    for plan, target in ((lambda: reg.plan_remove("Plain", condition), "deleteCommand"),
                         (lambda: reg.plan_update_many("Plain", condition, {"n": 1}), "command")):
        try:
            out = plan()
        except RuntimeError as err:
            assert err.args[0] == BATCH_REFUSED or "逻辑组为空" in err.args[0]
            continue
        assert condition not in BLANK
        assert out[target]["filter"] == condition


def test_too_deep_payload_is_a_recursion_error(reg):
    with pytest.raises(RecursionError):
        reg.plan_insert("Stamped", deep(100000), new_id="s")


@pytest.mark.parametrize("call", [
    lambda r: r.plan_insert("Stamped", {}, new_id=5),
    lambda r: r.plan_insert(5),
    lambda r: r.plan_update("Note", probe_found=1),
    lambda r: r.plan_remove("Note", probe_found="yes"),
    lambda r: r.plan_upsert("Note", new_id=None),
    lambda r: r.plan_mutation("Order", {}, nope=1),
    lambda r: r.plan_insert_many("Stamped", [{}], new_ids=[object()]),
])
def test_argument_types(reg, call):
    with pytest.raises(TypeError):
        call(reg)
