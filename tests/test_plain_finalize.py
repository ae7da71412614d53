"""prepare_query over plain documents (exact dicts, lists and scalars) takes a
path of its own that never converts them into core values. Every case here
runs twice: as given, and with one document a dict subclass, which sends the
whole call through the general conversion. Results, the documents each
callback saw (key order included) and errors must be the same."""
import gc
import inspect
import math
import sys
import textwrap

import pytest

import quorvel_py
from child_process import outcome_on_small_stack


class Doc(dict):
    """Converts like a dict but is not plain: forces the general path."""


def general(items):
    """The same documents, the first one (a dict) as a Doc."""
    return [Doc(items[0])] + list(items[1:])


@pytest.fixture
def shop():
    reg = quorvel_py.Registry()
    reg.register({"name": "User", "collection": "users",
                  "fields": {"name": "string", "email": {"type": "string", "default": "-"}}})
    reg.register({
        "name": "Item", "collection": "items",
        "fields": {"title": "string", "price": {"type": "float", "default": 1.5}, "qty": {"type": "int", "default": 2},
                   "tags": {"type": "array", "default": ["new"]},
                   "address": {"type": "object", "fields": {"city": {"type": "string"}, "zip": {"type": "string", "default": "00000"}}},
                   "note": {"type": "string", "read": ["creator"]}, "createdBy": "string", "ownerId": "string"},
        "relations": {"owner": {"model": "User", "type": "one", "localField": "ownerId", "foreignField": "_id"},
                      "buyers": {"model": "User", "localField": "_id", "foreignField": "itemId"}},
        "computes": {"total": {"type": "float", "fn": True, "depends": ["price", "qty"]},
                     "label": {"type": "string", "fn": True, "depends": ["title", "total"]},
                     "extra": {"fn": True, "depends": ["title"]}},
    })
    return reg


def run(reg, gql, items, fns, ctx=None):
    """(result or error text, the documents the callbacks saw, as repr)."""
    seen = []

    def recording(name, fn):
        def callback(doc):
            seen.append((name, repr(doc)))
            return fn(doc)
        return callback

    for name, fn in fns.items():
        reg.set_fn(name, recording(name, fn))
    post = reg.plan_query(gql, None, ctx)["postprocess"]
    try:
        out = reg.prepare_query(post, items, ctx)
    except RuntimeError as err:
        out = ("error", str(err))
    return out, seen


def assert_same_both_ways(reg, gql, items, fns, ctx=None):
    plain, plain_seen = run(reg, gql, items, fns, ctx)
    forced, forced_seen = run(reg, gql, general(items), fns, ctx)
    assert repr(plain) == repr(forced)
    assert plain_seen == forced_seen
    return plain, plain_seen


BASIC_FNS = {
    "total": lambda d: d["price"] * d["qty"],
    "label": lambda d: f"{d.get('title')}:{d.get('total')}",  # runs before total: name order
    "extra": lambda d: None,
}

ITEMS = [
    {"title": "b", "_id": "i1", "qty": 3, "price": None, "ownerId": "u1", "createdBy": "u1", "note": "mine",
     "owner": {"name": "Ann", "_id": "u1", "email": "a@x"}, "unselected": (1, 2.5, {"z": 1, "a": [None]}),
     "buyers": [{"_id": "u2", "name": "Bo"}, None, 7, {"name": "Cy"}]},
    {"_id": "i2", "title": "a", "address": {"zip": None}, "createdBy": "u2", "note": "theirs", "owner": None,
     "ünï": "ç", "big": 2 ** 70, "nan": math.nan, "buyers": "not a list"},
    None,
    {"_id": "i3", "title": "c", "price": 2.0, "qty": 0, "address": {"city": "Oslo", "zip": "0150", "x": 1},
     "owner": {"_id": "u3"}, "buyers": [], "empty": {}},
    {},
]


@pytest.mark.parametrize("gql", [
    "Item { title total label extra }",
    "Item { title qty tags address { city zip } owner { name } buyers { _id name } }",
    "Item { title note total owner { name email } buyers { name } }",
    "Item { _id }",
])
@pytest.mark.parametrize("ctx", [None, {"userId": "u1"}, {"userId": "u9", "roles": ["admin"]}])
def test_plain_and_general_paths_agree(shop, gql, ctx):
    out, _ = assert_same_both_ways(shop, gql, ITEMS, BASIC_FNS, ctx)
    assert isinstance(out, dict), out


@pytest.mark.parametrize("fns", [
    {"total": lambda d: None, "label": lambda d: (1, [2, {"b": 1, "a": 2}]), "extra": lambda d: 2 ** 65},
    {"total": lambda d: math.inf, "label": lambda d: Doc(z=1, a=2), "extra": lambda d: {"k": (1,)}},
    # A callback that changes what it was given changes only its own copy.
    {"total": lambda d: d.pop("price") or d["qty"].bit_length(), "label": lambda d: d.clear(),
     "extra": lambda d: d.setdefault("title", "x") and (d.get("owner") or {}).clear()},
])
def test_callback_results_and_mutations_agree(shop, fns):
    out, _ = assert_same_both_ways(shop, "Item { title price total label extra owner { name } }", ITEMS, fns)
    assert isinstance(out, dict), out


# The last callback of a document is handed the working document itself,
# the result having been built first: whatever it does to its argument, top
# level or nested, kept list and dict members included, changes nothing else.
def mutate_everything(d):
    for value in list(d.values()):
        if isinstance(value, list):
            for inner in value:
                if isinstance(inner, (list, dict)):
                    inner.clear()
            value.append("x")
            value[:1] = [{"_id": "zz", "name": "zz"}]
        elif isinstance(value, dict):
            for inner in value.values():
                if isinstance(inner, (list, dict)):
                    inner.clear()
            value["city"] = "X"
            value.pop("name", None)
    d["title"] = "changed"
    d.pop("_id", None)
    return len(d)


MUTABLE_ITEMS = ITEMS + [
    {"_id": "i4", "title": "d", "tags": ["a", ["b"]], "address": {"city": ["c"], "zip": {"z": 1}, "x": [1]},
     "owner": {"_id": "u4", "name": "Di", "email": ["e"]},
     "buyers": [{"_id": "u5", "name": ["n"]}, {"_id": "u6", "name": {"k": 1}}, ["not a document"]]},
    {"_id": "i5", "title": "e", "price": 1.0, "qty": 1, "tags": [], "address": {},
     "owner": {"_id": "u7", "name": "Ed", "email": None}, "buyers": [{"name": ["m"], "email": [1]}]},
]


@pytest.mark.parametrize("gql", [
    "Item { title tags address { city zip } total owner { name email } buyers { _id name } }",
    "Item { _id title tags address total label extra owner { _id name } buyers { name } }",
])
@pytest.mark.parametrize("fns", [
    {"total": mutate_everything, "label": lambda d: None, "extra": lambda d: None},
    # Earlier callbacks get copies; the last one sees their results before
    # the type defaults fill them.
    {"total": mutate_everything, "label": mutate_everything, "extra": lambda d: [d.get("tags"), {"a": d.get("title")}]},
    {"total": lambda d: d.clear(), "label": lambda d: repr(d), "extra": lambda d: d.get("address")},
])
@pytest.mark.parametrize("ctx", [None, {"userId": "u1"}])
def test_the_last_callback_changing_its_document_changes_nothing_else(shop, gql, fns, ctx):
    out, _ = assert_same_both_ways(shop, gql, MUTABLE_ITEMS, fns, ctx)
    assert isinstance(out, dict), out


def test_a_callback_keeping_its_document_sees_it_left_alone(shop):
    """Nothing is written into a callback's document after it returns."""
    kept = []
    fns = {"total": lambda d: kept.append(d) or None, "label": lambda d: 1, "extra": lambda d: 2}
    outcomes = []
    for items in (MUTABLE_ITEMS, general(MUTABLE_ITEMS)):
        kept.clear()
        out, _ = run(shop, "Item { title tags address { city } total owner { name } buyers { name } }", items, fns)
        outcomes.append((repr(out), repr(kept)))
    assert outcomes[0] == outcomes[1]


BOOK_COMPUTES = {
    # Callbacks run in name order: here the one named like the owner member is last.
    "owner last": {"badge": {"type": "int", "fn": True, "depends": ["title"], "read": ["creator"]},
                   "createdBy": {"type": "string", "fn": True, "depends": ["title"]}},
    "owner first": {"createdBy": {"type": "string", "fn": True, "depends": ["title"]},
                    "score": {"type": "int", "fn": True, "depends": ["title"], "read": ["creator"]}},
    "no owner": {"score": {"type": "int", "fn": True, "depends": ["title"], "read": ["creator"]}},
}


def library_registry(computes, with_target=True):
    reg = quorvel_py.Registry()
    if with_target:
        reg.register({"name": "Nowhere", "collection": "nowhere", "fields": {"name": "string"}})
    reg.register({"name": "Reader", "collection": "readers", "fields": {"name": "string", "tags": "array"},
                  "computes": {"tag": {"type": "string", "fn": True, "depends": ["name"]}}})
    reg.register({
        "name": "Book", "collection": "books", "read": ["member", "creator"],
        "fields": {"title": "string", "meta": "object", "readerId": "string"},
        "relations": {"reader": {"model": "Reader", "type": "one", "localField": "readerId", "foreignField": "_id"},
                      "readers": {"model": "Reader", "localField": "_id", "foreignField": "bookId"},
                      "lost": {"model": "Nowhere", "localField": "_id", "foreignField": "bookId"}},
        "computes": computes,
    })
    return reg


@pytest.fixture(params=sorted(BOOK_COMPUTES))
def library(request):
    """Computed fields at both levels of a relation, one named like the owner
    member, one with read rules of its own."""
    return library_registry(BOOK_COMPUTES[request.param])


BOOKS = [
    {"_id": "b1", "title": "t1", "createdBy": "u1", "meta": {"a": [1]}, "reader": {"_id": "r1", "name": "R", "tags": []},
     "readers": [{"_id": "r2", "name": "S", "tags": ["x"]}, {"name": None}]},
    {"_id": "b2", "title": "t2", "createdBy": "u2", "reader": None, "readers": []},
    {"_id": "b3", "title": None, "meta": None},
]


@pytest.mark.parametrize("gql", [
    "Book { title meta score badge createdBy reader { name tag tags } readers { _id name tag } }",
    "Book { title score badge reader { tag } }",
])
@pytest.mark.parametrize("ctx", [None, {"userId": "u1", "roles": ["member"]}, {"userId": "u2"}])
@pytest.mark.parametrize("owner", [
    lambda d: d.pop("createdBy", None) and "u2",
    lambda d: None,
    lambda d: d["meta"].clear() if isinstance(d.get("meta"), dict) else "u1",
])
def test_computed_fields_at_every_level_agree(library, gql, ctx, owner):
    rank = lambda d: mutate_everything(d) if d.get("title") else None  # noqa: E731
    fns = {"createdBy": owner, "score": rank, "badge": rank,
           "tag": lambda d: d.setdefault("tags", []).append(1) or d.get("name")}
    out, _ = assert_same_both_ways(library, gql, BOOKS, fns, ctx)
    assert isinstance(out, dict), out


def test_a_relation_without_its_model_fails_after_the_callbacks(library):
    """Planned where the related model exists, finalized where it does not."""
    post = library.plan_query("Book { title lost { name } }")["postprocess"]
    bare = library_registry(BOOK_COMPUTES["no owner"], with_target=False)
    outcomes = []
    for items in (BOOKS, general(BOOKS)):
        seen = []
        bare.set_fn("score", lambda d: seen.append(repr(d)) or mutate_everything(d))
        with pytest.raises(RuntimeError) as err:
            bare.prepare_query(post, items)
        outcomes.append((str(err.value), seen))
    assert outcomes[0] == outcomes[1] and len(outcomes[0][1]) == 1


@pytest.mark.parametrize("fns, message", [
    ({"total": lambda d: 1, "label": lambda d: 1 / 0, "extra": lambda d: 1}, "ZeroDivisionError: division by zero"),
    ({"total": lambda d: 1, "label": lambda d: object(), "extra": lambda d: 1},
     "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"),
])
def test_errors_agree(shop, fns, message):
    out, _ = assert_same_both_ways(shop, "Item { total label }", ITEMS, fns)
    assert out == ("error", message)


def test_missing_callback_is_reported_when_first_reached(shop):
    calls = []
    shop.set_fn("extra", calls.append)  # computes run in name order: extra, label, total
    shop.set_fn("total", calls.append)
    post = shop.plan_query("Item { total label extra }")["postprocess"]
    messages = []
    for items in (ITEMS, general(ITEMS)):
        with pytest.raises(RuntimeError, match="计算列 label 未注册同步实现") as err:
            shop.prepare_query(post, items)
        messages.append(str(err.value))
    assert messages[0] == messages[1] and len(calls) == 2
    assert shop.prepare_query(post, [None])["items"] == [None]


def test_documents_that_are_not_dicts_still_meet_their_callbacks(shop):
    seen = []
    shop.set_fn("total", lambda d: seen.append(d))
    shop.set_fn("label", lambda d: 0)
    shop.set_fn("extra", lambda d: 0)
    post = shop.plan_query("Item { total }")["postprocess"]
    assert shop.prepare_query(post, [3, "s", [1, (2,)], None])["items"] == [3, "s", [1, [2]], None]
    assert seen == [3, "s", [1, [2]]]


def test_a_callback_changing_the_hosts_documents_changes_nothing(shop):
    items = [{"_id": f"i{i}", "title": str(i), "owner": {"_id": "u", "name": str(i)}} for i in range(50)]
    expected = [{"_id": f"i{i}", "label": str(i), "owner": {"name": str(i)}, "title": str(i)} for i in range(50)]

    def vandal(doc):
        for item in items:
            item.clear()
            item["title"] = {1, 2}
        items.clear()
        return doc["title"]

    shop.set_fn("total", lambda d: 0)
    shop.set_fn("label", vandal)
    shop.set_fn("extra", lambda d: 0)
    post = shop.plan_query("Item { title label owner { name } }")["postprocess"]
    assert shop.prepare_query(post, items)["items"] == expected


def test_many_documents_of_one_shape_and_a_few_of_others(shop):
    """The copier remembers the key order of a few kinds of dict at a time."""
    shop.set_fn("total", lambda d: list(d))
    items = []
    for i in range(40):
        keys = ["title", "_id", "qty", "price", f"k{i % 7}"][: 2 + i % 4]
        items.append({k: i for k in keys})
    assert_same_both_ways(shop, "Item { title total }", items, {"total": lambda d: list(d)})


def test_null_postprocess_and_non_list_items(shop):
    items = [{"b": 1, "a": (1, {"d": 2, "c": 3})}]
    assert repr(shop.prepare_query(None, items)) == repr(shop.prepare_query(None, general(items)))
    assert repr(shop.prepare_query(None, items)) == "{'fnRefs': [], 'items': [{'a': [1, {'c': 3, 'd': 2}], 'b': 1}]}"
    assert shop.prepare_query(None, ({"b": 1},))["items"] == [{"b": 1}]
    post = shop.plan_query("Item { title }")["postprocess"]
    for not_a_list in ({"a": 1}, "text", 5):
        assert shop.prepare_query(post, not_a_list) == {"fnRefs": [], "items": []}


@pytest.mark.parametrize("odd", [
    {1: "int key", "title": "t"},   # converted: the key becomes "1"
    {"title": "t", "s": {1, 2}},    # refused by conversion
    {"title": "\ud800"},           # a lone surrogate: refused
    {"title": "t", "deep": __import__("functools").reduce(lambda v, _: [v], range(300), 0)},
    {"title": "t", "huge": 10 ** 400},
])
def test_values_the_plain_path_refuses_take_the_general_conversion(shop, odd):
    """The same call with a dict subclass goes the general way from the start."""
    items = [dict(ITEMS[0]), odd]
    for name, fn in BASIC_FNS.items():
        shop.set_fn(name, fn)
    post = shop.plan_query("Item { title total }")["postprocess"]
    outcomes = []
    for given in (items, general(items)):
        try:
            outcomes.append(repr(shop.prepare_query(post, given)))
        except Exception as err:  # noqa: BLE001 - the very error is compared
            outcomes.append(repr(err))
    assert outcomes[0] == outcomes[1]


def nested(depth):
    value = 0
    for _ in range(depth):
        value = [value]
    return value


def test_callbacks_meet_the_collector_as_the_host_set_it(shop):
    """The plain path pauses the collector for its own copies, not for the
    callbacks: they see the host's setting, and what they do to it stays."""
    class Noted(dict):
        """Tells, as it goes, whether the collector was running."""
        def __del__(self):
            noted.append(gc.isenabled())

    states, noted = [], []
    shop.set_fn("extra", lambda d: d.update(kept=Noted()) or Noted(a=1))  # computes run in name order
    shop.set_fn("label", lambda d: gc.isenabled())
    shop.set_fn("total", lambda d: gc.disable())
    post = shop.plan_query("Item { total label extra }")["postprocess"]
    try:
        for items in (ITEMS, general(ITEMS)):
            gc.enable()
            noted.clear()
            out = shop.prepare_query(post, items)
            states.append((repr(out), gc.isenabled(), list(noted)))
    finally:
        gc.enable()
    assert states[0] == states[1]
    assert states[0][1] is False and "'label': True" in states[0][0] and True in states[0][2]


def test_what_the_last_callback_leaves_in_its_document_goes_as_it_returns(library):
    """Dropped right after the call, under the host's collector, at the top
    level and in related documents alike."""
    class Noted(dict):
        def __del__(self):
            noted.append((self["at"], gc.isenabled(), len(calls)))

    calls, noted, outcomes = [], [], []

    def leave(at):
        def callback(d):
            calls.append(at)
            d["left"] = Noted(at=at)
            for value in d.values():
                if isinstance(value, list):
                    value.append(Noted(at=at))
            return 1
        return callback

    for name in ("createdBy", "badge", "score"):
        library.set_fn(name, leave(name))
    library.set_fn("tag", leave("tag"))
    post = library.plan_query("Book { title score badge createdBy reader { tag } readers { tag tags } }")["postprocess"]
    gc.enable()
    for items in (BOOKS, general(BOOKS)):
        calls.clear()
        noted.clear()
        out = library.prepare_query(post, items)
        outcomes.append((repr(out), list(noted)))
    assert outcomes[0] == outcomes[1]
    assert all(enabled for _, enabled, _ in outcomes[0][1])


def test_deep_callback_results_meet_the_same_depth_limits(shop):
    """Results as deep as the interpreter allows: building the next callback's
    document and the final result fail at the same depths on both paths."""
    def outcome(items, depth):
        seen = []
        for name in ("total", "label"):
            shop.set_fn(name, lambda d, name=name: seen.append(name))
        shop.set_fn("extra", lambda d: seen.append("extra") or nested(depth))  # runs first: name order
        try:
            return "returned", repr(shop.prepare_query(post, items)), seen
        except RecursionError as err:
            return "RecursionError", str(err), seen

    def room(levels=0):
        try:
            return room(levels + 1)
        except RecursionError:
            return levels

    post = shop.plan_query("Item { title total label extra }")["postprocess"]
    kinds = set()
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1000)  # below the module's own depth cap, whatever other tests set
    try:
        left = room()  # about the levels a conversion from this frame may still go down
        for depth in range(left - 40, left + 10):
            plain = outcome([{"title": "t"}], depth)
            assert plain == outcome(general([{"title": "t"}]), depth), depth
            kinds.add((plain[0], len(plain[2])))
    finally:
        sys.setrecursionlimit(limit)
    assert {("returned", 3), ("RecursionError", 3), ("RecursionError", 1)} <= kinds


def frames_below():
    frame, count = sys._getframe(1), 0
    while frame:
        frame, count = frame.f_back, count + 1
    return count


@pytest.mark.parametrize("lowering", ["extra", "total"])  # the first and the last callback: name order
def test_a_callback_lowering_the_recursion_limit_meets_the_same_gates(shop, lowering):
    """The room the plain path measured before the call no longer holds: the
    next callback's document, a nested result and the final result fail at
    the same depths on both paths."""
    def outcome(items, room, depth):
        seen = []

        def callback(name):
            def call(d):
                seen.append(name)
                if name == lowering:
                    sys.setrecursionlimit(frames_below() + room)
                return nested(depth) if name == "total" else 1
            return call

        for name in ("extra", "label", "total"):
            shop.set_fn(name, callback(name))
        limit = sys.getrecursionlimit()
        try:
            out = shop.prepare_query(post, items)
            sys.setrecursionlimit(limit)
            return "returned", repr(out), seen
        except RecursionError as err:
            return "RecursionError", str(err), seen
        finally:
            sys.setrecursionlimit(limit)

    post = shop.plan_query("Item { title tags total label extra }")["postprocess"]
    # The interpreter calls a function through a deeper path its first few
    # times: warmed up, both paths call the callbacks at the same depth.
    for _ in range(20):
        outcome([{"title": "t"}], 1000, 1)
    kinds = set()
    for room in range(4, 16, 2):
        for depth in (1, 4, 8):
            items = [{"title": "t", "tags": nested(depth)}, {"title": "u"}]
            plain = outcome(items, room, depth)
            assert plain == outcome(general(items), room, depth), (room, depth)
            kinds.add(plain[0])
    assert kinds == {"returned", "RecursionError"}


@pytest.mark.parametrize("deep_part", [
    "items = [{'title': 't', 'deep': nested(190)}]",
    "reg.set_fn('total', lambda d: nested(190))",
])
def test_a_small_thread_stack_meets_the_same_gates(deep_part):
    """A value below the plain depth bound still fails the general path's
    stack gates on a small thread: the plain path may not pass it."""
    setup = textwrap.dedent("""
        import quorvel_py
        reg = quorvel_py.Registry()
        reg.register({"name": "Item", "collection": "items", "fields": {"title": "string"},
                      "computes": {"total": {"fn": True, "depends": ["title"]}}})
        post = reg.plan_query("Item { title total deep }")["postprocess"]
        reg.set_fn("total", lambda d: 0)
        items = [{"title": "t"}]

        class Doc(dict):
            pass
    """) + inspect.getsource(nested) + deep_part + "\n"
    plain = outcome_on_small_stack(setup, "reg.prepare_query(post, items)", 256 * 1024)
    forced = outcome_on_small_stack(setup, "reg.prepare_query(post, [Doc(items[0])])", 256 * 1024)
    assert plain == forced == "RecursionError"


def test_a_callback_reaching_the_working_documents_through_the_collector(shop):
    """gc.get_objects() hands a callback the plain path's own documents; what
    it does to them may change the result, but never crashes the call or
    leaves an exception behind a result."""
    def vandal(doc):
        for obj in gc.get_objects():
            if type(obj) is list and obj and type(obj[0]) is dict and "zz_mark" in obj[0]:
                obj.clear()
            elif type(obj) is dict and "zz_mark" in obj:
                obj.clear()
        return 1

    shop.register({"name": "Buyer", "collection": "buyers", "fields": {"name": "string"},
                   "computes": {"tag": {"fn": True, "depends": ["name"]}}})
    shop.register({"name": "Shelf", "collection": "shelves", "fields": {"title": "string"},
                   "relations": {"buyers": {"model": "Buyer", "localField": "_id", "foreignField": "shelfId"}}})
    shop.set_fn("tag", vandal)
    post = shop.plan_query("Shelf { title buyers { name tag } }")["postprocess"]
    items = [{"_id": i, "title": "t", "zz_mark": 1, "buyers": [{"name": "n", "zz_mark": 1}] * 3} for i in range(5)]
    try:
        out = shop.prepare_query(post, items)
    except Exception as err:  # noqa: BLE001 - any clean error will do
        assert not isinstance(err, SystemError), err
        return
    assert isinstance(out, dict)
