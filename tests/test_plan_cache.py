"""Cached plans: a repeated plan_query / plan_query_one / dialect_translate is
served from the registry's cache, which must give exactly what planning afresh gives for
every context, parameter value and route, forget everything when schemas or
settings change, and never let one caller's edits reach another's plan."""
import copy
import os
import threading

import pytest

import quorvel_py

from child_process import outcome_on_small_stack

SCHEMAS = [
    {"name": "User", "collection": "users",
     "fields": {"name": "string", "secret": {"type": "string", "read": ["admin"]}}},
    {"name": "Draft", "collection": "drafts", "read": ["creator", "editor"],
     "fields": {"title": "string", "views": "int", "createdBy": "string"},
     "relations": {"author": {"model": "User", "type": "one", "localField": "createdBy", "foreignField": "_id"}}},
]
QUERY = "Draft($condition: @c, $limit: @n) { title author { name secret } }"
CONTEXTS = [None, {"userId": "u1"}, {"userId": "u2"}, {"userId": "u1", "roles": ["admin"]},
            {"userId": "u1", "roles": ["editor"]}, {"role": "admin"}, {"internal": True}, {}, "not a dict",
            quorvel_py.system_context(), {"userId": 1, "roles": "editor", "internal": 1}]
# Values equal in Python but different to the planner (and in the plan).
PARAMS = [{"c": {"views": 1}}, {"c": {"views": 1.0}}, {"c": {"views": True}}, {"c": {"views": 2}},
          {"c": {"views": 0.0}}, {"c": {"views": -0.0}}, {"c": {"views": 2 ** 63}}, {"c": {"views": 2 ** 64}},
          {"c": {"views": {"$in": (1, 2)}}}, {"c": {"views": 1}, "n": 3}, {}, None]


def registry(require_context=False):
    reg = quorvel_py.Registry()
    for s in SCHEMAS:
        reg.register(s)
    reg.set_require_context(require_context)
    return reg


def outcome(call):
    """The result or error as repr, which tells 1, 1.0, True and -0.0 apart where == does not."""
    try:
        return repr(call())
    except Exception as e:  # noqa: BLE001 - the error is the outcome compared
        return repr((type(e), str(e)))


@pytest.mark.parametrize("method", ["plan_query", "plan_query_one"])
def test_every_context_and_parameter_gets_its_own_plan(method):
    cached = registry()
    calls = [(params, ctx) for ctx in CONTEXTS for params in PARAMS]
    # A plan is kept when its call comes a second time: the third pass is served from the cache.
    for params, ctx in calls * 3:
        want = outcome(lambda: getattr(registry(), method)(QUERY, params, ctx))
        assert outcome(lambda: getattr(cached, method)(QUERY, params, ctx)) == want, (params, ctx)


def test_a_sort_given_out_of_key_order_is_refused_beside_another_reordered_object():
    # Both write the same sorted JSON and both hold an object given out of
    # order; only the first one's sort is, and only it is refused.
    query = "Draft($sort: @s) { title }"
    refused = {"s": {"views": 1, "title": 1}, "t": {"a": 1, "b": 1}}
    accepted = {"s": {"title": 1, "views": 1}, "t": {"b": 1, "a": 1}}
    reg = registry()
    for params in (accepted, accepted, refused, refused, accepted):
        assert outcome(lambda: reg.plan_query(query, params)) == outcome(lambda: registry().plan_query(query, params))
    with pytest.raises(RuntimeError, match="未按键名升序"):
        reg.plan_query(query, refused)


def test_methods_and_routes_do_not_share_entries():
    reg = registry()
    for _ in range(2):
        many = reg.plan_query("Draft { title }")
        one = reg.plan_query_one("Draft { title }")
    assert many != one and reg.plan_query("Draft { title }") == many
    routed = reg.plan_query("Draft { title }", route_override={"namespace": "t1"})
    assert routed["commands"][0]["namespace"] == "t1"
    assert reg.plan_query("Draft { title }")["commands"][0]["namespace"] is None


def test_changes_of_schemas_and_settings_drop_cached_plans():
    reg = registry()
    for _ in range(2):
        before = reg.plan_query(QUERY, PARAMS[0], {"userId": "u1"})
    reg.register({**SCHEMAS[1], "read": None})  # no longer narrowed to the owner
    after = reg.plan_query(QUERY, PARAMS[0], {"userId": "u1"})
    fresh = registry()
    fresh.register({**SCHEMAS[1], "read": None})
    assert after != before and after == fresh.plan_query(QUERY, PARAMS[0], {"userId": "u1"})

    for _ in range(2):
        reg.plan_query("Draft { title }")
    reg.set_require_context(True)
    with pytest.raises(RuntimeError, match="ERR_NO_CONTEXT"):
        reg.plan_query("Draft { title }")


def test_edits_of_a_returned_plan_stay_with_the_caller():
    reg = registry()
    first = reg.plan_query(QUERY, PARAMS[0], {"userId": "u1"})
    pristine = copy.deepcopy(first)
    for plan in (first, reg.plan_query(QUERY, PARAMS[0], {"userId": "u1"})):
        plan["mode"] = "edited"
        plan["commands"][0]["pipeline" if "pipeline" in plan["commands"][0] else "filter"].clear()
        plan["commands"].append("extra")
        plan["postprocess"]["ast"]["fields"].append("x")
    again = reg.plan_query(QUERY, PARAMS[0], {"userId": "u1"})
    assert again == pristine
    # Every container is the caller's own, not only the outer dict.
    other = reg.plan_query(QUERY, PARAMS[0], {"userId": "u1"})
    assert other["commands"] is not again["commands"]
    assert other["postprocess"]["ast"] is not again["postprocess"]["ast"]


def test_more_plans_than_the_cache_keeps_stay_right():
    reg = registry()
    want = registry().plan_query(QUERY, {"c": {"views": -1}})
    for i in range(600):
        for _ in range(2):
            reg.plan_query(QUERY, {"c": {"views": i}})
    assert reg.plan_query(QUERY, {"c": {"views": 5}}) == registry().plan_query(QUERY, {"c": {"views": 5}})
    assert reg.plan_query(QUERY, {"c": {"views": -1}}) == want


def test_threads_each_get_their_own_context_plan():
    reg = registry()
    users = [f"u{i}" for i in range(8)]
    want = {u: registry().plan_query(QUERY, PARAMS[0], {"userId": u}) for u in users}
    failures = []

    def work(u):
        for _ in range(200):
            plan = reg.plan_query(QUERY, PARAMS[0], {"userId": u})
            if plan != want[u]:
                failures.append(u)
            plan["commands"].clear()  # must not reach the other threads

    threads = [threading.Thread(target=work, args=(u,)) for u in users]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_translations_are_cached_like_plans():
    def find(value):
        return {"kind": "find", "collection": "drafts", "filter": {"views": value}, "projection": None}

    reg = registry()
    for _ in range(3):
        for value in (1, 1.0, True, 0.0, -0.0):
            got = reg.dialect_translate("sqlite", find(value))
            assert repr(got) == repr(registry().dialect_translate("sqlite", find(value)))
            assert repr(got["stmt"][0]["params"][0]) == repr(value)
            got["stmt"][0]["params"].append("edited")
            got["warnings"].append("edited")
        assert reg.dialect_translate("postgres", find(1)) == registry().dialect_translate("postgres", find(1))

    changed = {**SCHEMAS[1], "fields": {**SCHEMAS[1]["fields"], "extra": "string"}}
    reg.register(changed)
    fresh = registry()
    fresh.register(changed)
    after = reg.dialect_translate("sqlite", find(1))
    assert after == fresh.dialect_translate("sqlite", find(1))
    assert after != registry().dialect_translate("sqlite", find(1))


class Items(list):
    pass


def test_translations_of_commands_given_in_any_form_are_cached_apart():
    # The command's key is written while it is converted: objects given out
    # of key order (a sort of several keys among them), keys made by str(),
    # tuples and list subclasses must key exactly as the converted command
    # does, so each hit gives what translating afresh gives.
    def find(flt, sort):
        return {"collection": "drafts", "filter": flt, "kind": "find", "projection": None, "sort": sort}

    commands = [find({"title": "x", "views": {"$in": (1, 2)}}, {"views": 1, "title": -1}),
                find({"views": {"$in": Items([1, 2])}, "title": "x"}, {"title": -1, "views": 1}),
                find({"views": {"$in": [1, 2]}, "title": "x"}, {"title": -1, "views": 1}),
                find({"views": 1}, {"views": 1}),
                find({"title": "x"}, None),
                find({"createdBy": "x"}, None),
                find({1: 2, "1": 3}, None),
                find({"views": {"$in": []}}, {"views": -1, "title": 1}),
                {"collection": "drafts", "kind": "find", "projection": None, "filter": {"views": 1}}]
    reg = registry()
    for _ in range(3):
        for backend in ("sqlite", "postgres"):
            for cmd in commands:
                assert outcome(lambda: reg.dialect_translate(backend, cmd)) == \
                    outcome(lambda: registry().dialect_translate(backend, cmd)), cmd


# Commands whose members come in name order, as a host building them by hand
# may give them: their cache key is written while they are converted, where
# any other command's is written afterwards from the converted value.
def test_commands_given_in_name_order_get_their_own_translations():
    def find(value, other):
        return {"collection": "drafts", "filter": {"title": other, "views": value}, "kind": "find", "projection": None}

    def sorted_by(sort, match):
        return {"collection": "drafts", "kind": "aggregate", "pipeline": [{"$match": match}, {"$sort": sort}]}

    # Both hold one object given out of order; only the first one's is a sort.
    refused = sorted_by({"views": 1, "title": 1}, {"title": "x", "views": 1})
    accepted = sorted_by({"title": 1, "views": 1}, {"views": 1, "title": "x"})
    commands = [find(v, t) for v in (1, 1.0, True, 0.0, -0.0, 2 ** 63, 2 ** 64 - 1) for t in ("x", ["x"], ("x",))]
    commands += [accepted, refused, accepted]
    reg = registry()
    for _ in range(3):
        for command in commands:
            want = outcome(lambda: registry().dialect_translate("sqlite", command))
            assert outcome(lambda: reg.dialect_translate("sqlite", command)) == want, command
    with pytest.raises(RuntimeError, match="未按键名升序"):
        reg.dialect_translate("sqlite", refused)


def test_a_key_whose_str_swaps_its_dict_members_does_not_share_a_translation():
    # str() of the key deletes it and adds a member that the walk then reads:
    # the dict keeps its size, yet two members are read. The names' lengths
    # are chosen so that, were the header (one member) written as the dict
    # was at first, the bytes of the extra member would read as the second
    # document of the ordinary command below.
    extra_name = "a " + "A" * 32 + "sZ" + "f" * 87  # 123 bytes: its length byte is "{"
    padding = {f"c{i:03}": "v" for i in range(96)}  # 96 members: its header byte is "`"
    lookalike = {"A" * 32: extra_name[36:] + "n{`", **padding}

    class SwapsMembers:
        def __init__(self, d):
            self.d = d

        def __str__(self):
            del self.d[self]
            self.d[extra_name] = None
            return "_id"

        def __hash__(self):
            return 1

    def hostile():
        d = {}
        d[SwapsMembers(d)] = "k"
        return {"collection": "drafts", "docs": [d, padding], "kind": "insertMany"}

    ordinary = {"collection": "drafts", "docs": [{"_id": "k"}, lookalike], "kind": "insertMany"}
    reg = registry()
    for _ in range(3):
        reg.dialect_translate("sqlite", hostile())
    assert reg.dialect_translate("sqlite", ordinary) == registry().dialect_translate("sqlite", ordinary)


def test_a_hit_on_a_small_thread_stack_raises_where_planning_there_would():
    # Planned and kept on the main thread; the copy a hit hands out walks the
    # whole plan again, on a stack that may be too small for it.
    setup = """
        import sys
        import quorvel_py
        sys.setrecursionlimit(100_000)
        reg = quorvel_py.Registry()
        reg.register({"name": "Node", "collection": "nodes", "fields": {"n": "int", "up": "string"},
                      "relations": {"kid": {"model": "Node", "foreignField": "up", "type": "one"}}})
        query = "Node " + "{ n kid " * 400 + "{ n }" + " }" * 400
        for _ in range(2):
            reg.plan_query(query)
    """
    assert outcome_on_small_stack(setup, "reg.plan_query(query)", 64 * 1024) == "RecursionError"


# Query texts are parsed once per process and their trees copied out: the
# planner edits its tree (a one-document limit, an owner condition), which
# must not reach the next call of the same text.
def test_a_parsed_text_reused_gives_the_plan_of_a_text_never_seen():
    reg = registry()
    query = "Draft { title author { name } }"
    calls = [("plan_query_one", {"userId": "u1"}), ("plan_query", {"userId": "u2"}), ("plan_query", None)]
    seen = [getattr(reg, method)(query, None, ctx) for method, ctx in calls]
    # Blanks make each text new to the process while it parses to the same tree.
    fresh = [getattr(reg, method)(query + " " * (100 + i), None, ctx) for i, (method, ctx) in enumerate(calls)]
    assert seen == fresh
    assert seen[2]["postprocess"]["ast"]["params"] == {}


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="sanitized builds reserve four times the stack, so no thread size tells the two apart")
def test_a_parsed_text_is_refused_on_a_thread_too_small_to_parse_it():
    # Parsed and kept on the main thread; parsing checks the stack at every
    # level, and a kept tree is handed out only where that check would pass.
    # New parameter values keep the plans themselves out of the cache.
    setup = """
        import quorvel_py
        reg = quorvel_py.Registry()
        reg.register({"name": "Node", "collection": "nodes", "fields": {"n": "int", "up": "string"},
                      "relations": {"kid": {"model": "Node", "foreignField": "up", "type": "one"}}})
        deep = "Node " + "{ n kid " * 30 + "{ n }" + " }" * 30
        shallow = "Node { n kid { n } }"
        for _ in range(2):
            reg.plan_query(deep)
            reg.plan_query(shallow)
    """
    assert outcome_on_small_stack(setup, "reg.plan_query(shallow, {'new': 1})", 96 * 1024) == "returned"
    assert outcome_on_small_stack(setup, "reg.plan_query(deep, {'new': 1})", 96 * 1024) == "RecursionError"
