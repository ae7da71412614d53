"""dialect_translate: exact SQL text and parameters per backend, dispatch,
projections, and every refusal."""
import json
import random
import re
import sys

import pytest

import quorvel_py

BACKENDS = ["mysql", "postgres", "sqlite"]

ITEM = {
    "name": "Item",
    "collection": "items",
    "timestamps": False,
    "fields": {"_id": "string", "a": "int", "b": "int", "c": "string", "flag": "BOOL",
               "tags": "array", "meta": "object"},
    "relations": {"owner": {"model": "Item", "type": "one"}},
    "computes": {"wc": {"fn": True}},
}


@pytest.fixture
def items(reg):
    reg.register(ITEM)
    return reg


def translate(reg, backend, **cmd):
    return reg.dialect_translate(backend, {"collection": "items", **cmd})


def where(reg, backend, filter):
    out = translate(reg, backend, kind="countDocuments", filter=filter)
    stmt = out["stmt"][0]
    text = stmt["text"].split(" t", 1)[1]
    return text.removeprefix(" WHERE "), stmt["params"], out["warnings"]


# The presence test of a field: a byte-wise substring test of the list.
PRESENCE = {"mysql": "INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), {entry}) > 0",
            "postgres": "strpos(COALESCE(t.__present, ','), {entry}) > 0",
            "sqlite": "instr(COALESCE(t.__present, ','), {entry}) > 0"}


def presence(backend, literal):
    return PRESENCE[backend].replace("{entry}", literal)


def render(template, backend):
    """{a} is the column a of the main table; {p} the next placeholder;
    {present} the presence test of the field a."""
    q = "`" if backend == "mysql" else '"'
    template = template.replace("{present}", presence(backend, "',a,'"))
    counter = iter(range(1, 100))
    text = re.sub(r"\{p\}", lambda _: f"${next(counter)}" if backend == "postgres" else "?", template)
    return re.sub(r"\{([\w.]+)\}", lambda m: f"t.{q}{m.group(1)}{q}", text)


PRESENT_A = "{present}"
FALSE = {"mysql": "0", "postgres": "FALSE", "sqlite": "0"}

# (filter, SQL template or {backend: template}, params)
WHERE_CASES = [
    ({"a": 1, "b": {"$gt": 2}}, "({a} = {p} AND {b} > {p})", [1, 2]),
    ({"$or": [{"a": 1}, {"b": 2}], "c": "x"}, "(({a} = {p} OR {b} = {p}) AND {c} = {p})", [1, 2, "x"]),
    ({"$and": [{"a": 1}], "$nor": [{"b": 1}, {"b": 2}], "$or": [{"c": "x"}]},
     "(({a} = {p} AND {c} = {p}) AND (({b} = {p} OR {b} = {p})) IS NOT TRUE)", [1, "x", 1, 2]),
    # Negations never use the NOT keyword (MySQL's HIGH_NOT_PRECEDENCE reads "NOT a < b" as
    # "(NOT a) < b") and hold where the field is null or absent, as on the document engine.
    ({"$nor": [{"a": 1}]}, "({a} = {p}) IS NOT TRUE", [1]),
    ({"a": {"$not": {"$lt": 5}}}, "({a} < {p}) IS NOT TRUE", [5]),
    # No member can hold: nothing matches, never the whole table.
    ({"$or": []}, FALSE, []),
    ({"$or": [], "a": 1}, {"mysql": "(0 AND {a} = {p})", "postgres": "(FALSE AND {a} = {p})",
                           "sqlite": "(0 AND {a} = {p})"}, [1]),
    ({"a": None}, f"({{a}} IS NULL AND {PRESENT_A})", []),
    ({"a": {"$eq": None}}, f"({{a}} IS NULL AND {PRESENT_A})", []),
    ({"a": {"$ne": None}}, "{a} IS NOT NULL", []),
    # Negations hold where the comparison is unknown (null or absent).
    ({"a": {"$ne": 3}}, "({a} = {p}) IS NOT TRUE", [3]),
    ({"a": {"$gte": 1, "$lt": 5, "$lte": 4}}, "(({a} >= {p} AND {a} < {p}) AND {a} <= {p})", [1, 5, 4]),
    ({"a": {"$in": [1, 2]}, "b": {"$nin": [3]}}, "({a} IN ({p}, {p}) AND ({b} IN ({p})) IS NOT TRUE)", [1, 2, 3]),
    # A null member matches null and absent fields.
    ({"a": {"$in": [1, None]}}, "({a} IN ({p}) OR {a} IS NULL)", [1]),
    ({"a": {"$nin": [None]}}, "({a} IS NULL) IS NOT TRUE", []),
    ({"a": {"$in": []}}, FALSE, []),
    ({"a": {"$nin": []}}, {"mysql": "1", "postgres": "TRUE", "sqlite": "1"}, []),
    ({"$nor": [{}]}, FALSE, []),
    ({"a": {"$exists": True}}, PRESENT_A, []),
    # $exists reads its value by truthiness.
    ({"a": {"$exists": 0}}, f"NOT ({PRESENT_A})", []),
    ({"a": {"$exists": ""}}, f"NOT ({PRESENT_A})", []),
    ({"a": {"$exists": "yes"}}, PRESENT_A, []),
    ({"a": {"$exists": False}}, f"NOT ({PRESENT_A})", []),
    ({"a": {"$not": {"$gt": 1, "$lt": 9}}}, "(({a} > {p} AND {a} < {p})) IS NOT TRUE", [1, 9]),
    ({"a": {"$not": {"$in": []}}}, {"mysql": "(0) IS NOT TRUE", "postgres": "(FALSE) IS NOT TRUE",
                                    "sqlite": "(0) IS NOT TRUE"}, []),
    # A member without condition matches everything: negated, nothing.
    ({"a": {"$not": {}}}, FALSE, []),
    ({"$nor": [{"a": 1}, {"b": {}}], "c": "x"}, {"mysql": "((({a} = {p} OR 0)) IS NOT TRUE AND {c} = {p})",
                                                 "postgres": "((({a} = {p} OR FALSE)) IS NOT TRUE AND {c} = {p})",
                                                 "sqlite": "((({a} = {p} OR 0)) IS NOT TRUE AND {c} = {p})"}, [1, "x"]),
    ({"$nor": [{"a": 1}, {}]}, FALSE, []),
    # Equal to an empty object: no scalar column is.
    ({"a": {}}, FALSE, []),
    # A $or member without condition: the $or matches everything.
    ({"$or": [{"a": 1}, {}], "c": "x"}, "{c} = {p}", ["x"]),
    ({}, "", []),
    (None, "", []),
    ({"$and": [], "$or": []}, FALSE, []),
    ({"c": {"$regex": "^x"}}, {"mysql": "{c} REGEXP {p}", "postgres": "{c} ~ {p}", "sqlite": "{c} REGEXP {p}"},
     ["^x"]),
    ({"c": {"$regex": "^x", "$options": "i"}},
     {"mysql": "{c} REGEXP CONCAT('(?i)', {p})", "postgres": "{c} ~* {p}", "sqlite": "{c} REGEXP {p}"}, ["^x"]),
    ({"a.b": 1}, "{a.b} = {p}", [1]),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("filter,sql,params", WHERE_CASES, ids=[json.dumps(c[0]) for c in WHERE_CASES])
def test_condition_text(items, backend, filter, sql, params):
    template = sql[backend] if isinstance(sql, dict) else sql
    text, got_params, _ = where(items, backend, filter)
    assert (text, got_params) == (render(template, backend), params)


def test_postgres_casts_float_condition_parameters_only(items):
    # As numeric through the float's shortest text: exact against big integers.
    text, params, _ = where(items, "postgres", {"a": 1.5, "b": {"$in": [1, 2.5]}, "c": {"$regex": "x"}})
    num = "CAST(CAST(${} AS text) AS numeric)"
    assert text == (f'((t."a" = {num.format(1)} AND t."b" IN ($2, {num.format(3)}))'
                    ' AND t."c" ~ $4)')
    assert params == [1.5, 1, 2.5, "x"]
    assert where(items, "postgres", {"a": 2})[0] == 't."a" = $1'


@pytest.mark.parametrize("backend,options,flags", [
    ("mysql", "im", "m"), ("postgres", "xi", "x"), ("sqlite", "im", "im"), ("sqlite", "i", "i"),
])
def test_regex_flags_the_backend_cannot_express_warn(items, backend, options, flags):
    _, _, warnings = where(items, backend, {"c": {"$regex": "^x", "$options": options}})
    col = "t.`c`" if backend == "mysql" else 't."c"'
    assert warnings == [f"$regex 的 $options 含后端 {backend} 无法表达的 flags（{flags}），相应语义无法生效（字段 {col}）"]


def test_options_without_regex_warn_and_add_nothing(items):
    text, params, warnings = where(items, "mysql", {"c": {"$options": "i"}, "a": 1})
    assert (text, params) == ("t.`a` = ?", [1])
    assert warnings == ["$options 出现在没有 $regex 的条件中（字段 t.`c`），该修饰符无法生效"]


BAD_FILTERS = [
    ("string", "filter 必须是对象或 null，收到 string（拒绝静默按「无过滤」处理）"),
    (True, "filter 必须是对象或 null，收到 bool（拒绝静默按「无过滤」处理）"),
    (3.5, "filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）"),
    ([{"a": 1}], "filter 必须是对象或 null，收到 array（拒绝静默按「无过滤」处理）"),
    ({"$and": {}}, "$and 需要数组"),
    ({"$nor": []}, "$nor 需要非空数组"),
    ({"$or": [{"a": 1}, "x"]}, "filter 必须是对象或 null，收到 string（拒绝静默按「无过滤」处理）"),
    ({"$where": "1"}, "不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）"),
    ({"a": {"$size": 2}}, "不支持的过滤条件操作符: $size（字段 t.`a`；SQL 侧无法安全翻译，拒绝静默丢弃）"),
    ({"a": {"$in": 1}}, "$in/$nin 需要数组（字段 t.`a`），拒绝静默丢弃该条件"),
    # Some MySQL drivers write a bound list or object into the statement's text.
    ({"a": [2]}, "比较值必须是标量（字段 t.`a`）：数组或对象作为绑定参数会被部分驱动改写为 SQL 文本，拒绝翻译"),
    ({"a": {"$gt": {"x": 1}}}, "比较值必须是标量（字段 t.`a`）：数组或对象作为绑定参数会被部分驱动改写为 SQL 文本，拒绝翻译"),
    ({"a": {"$nin": [1, [2]]}}, "比较值必须是标量（字段 t.`a`）：数组或对象作为绑定参数会被部分驱动改写为 SQL 文本，拒绝翻译"),
    ({"a": {"$not": {"$nin": "x"}}}, "$in/$nin 需要数组（字段 t.`a`），拒绝静默丢弃该条件"),
    ({"c": {"$regex": 5}}, "$regex 需要字符串模式（字段 t.`c`），拒绝静默丢弃该条件"),
    ({"tags": "x"}, 'SQL 后端无法翻译字段 "tags" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表'),
    ({"meta.k": 1}, 'SQL 后端无法翻译字段 "meta.k" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表'),
    # Undeclared: some backends would find the column "a" regardless of case.
    ({"A": 1}, 'SQL 后端无法翻译字段 "A" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表'),
    ({"a\x00b": 1}, 'SQL 后端无法翻译字段 "a\x00b" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表'),
    # The first failure in member order wins: logical members come first.
    ({"a": {"$size": 1}, "$or": "x"}, "$or 需要数组"),
]


@pytest.mark.parametrize("filter,message", BAD_FILTERS, ids=[json.dumps(c[0]) for c in BAD_FILTERS])
def test_refused_filters(items, filter, message):
    with pytest.raises(RuntimeError) as exc:
        where(items, "mysql", filter)
    assert exc.value.args == (message,)


# Names that could change a statement's meaning if written raw.
HOSTILE = ["it's", 'a"b', "a`b", "50%_off", "x!y", "a;DROP TABLE items;--", "é ü"]


@pytest.fixture
def odd_names(reg):
    """The items with fields of hostile names declared: a condition on an
    undeclared field is refused before any SQL is written."""
    odd = {name: "string" for name in HOSTILE + ["a\\b", "a\\b'", "a,b"]}
    reg.register(dict(ITEM, fields={**ITEM["fields"], **odd}))
    return reg


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_names_stay_inside_their_quotes(odd_names, backend, name):
    text, params, _ = where(odd_names, backend, {name: None})
    q = "`" if backend == "mysql" else '"'
    col = "t." + q + name.replace(q, q + q) + q
    entry = "'," + name.replace("'", "''") + ",'"
    assert (text, params) == (f"({col} IS NULL AND {presence(backend, entry)})", [])


def test_backslash_names_in_string_literals(odd_names):
    items = odd_names
    # MySQL reads a backslash in a literal according to sql_mode, which the
    # statement cannot know: refused there, kept as it is elsewhere.
    with pytest.raises(RuntimeError, match="反斜杠"):
        where(items, "mysql", {"a\\b": {"$exists": True}})
    assert where(items, "sqlite", {"a\\b": {"$exists": True}})[0] == presence("sqlite", "',a\\b,'")
    # PostgreSQL reads a plain literal by standard_conforming_strings; E''
    # reads the doubled backslash the same way under either setting.
    assert where(items, "postgres", {"a\\b'": {"$exists": True}})[0] == presence("postgres", "E',a\\\\b'','")
    assert where(items, "mysql", {"a\\b": 1})[0] == "t.`a\\b` = ?"


def test_comma_names_cannot_be_told_apart_in_the_presence_list(odd_names):
    items = odd_names
    # ",a,b," would also match a document holding the fields a and b.
    with pytest.raises(RuntimeError, match="逗号"):
        where(items, "postgres", {"a,b": None})
    assert where(items, "postgres", {"a,b": 1})[0] == 't."a,b" = $1'


@pytest.mark.parametrize("cmd", [
    {"kind": "find", "projection": {"a\x00": 1}},
    {"kind": "countDocuments", "namespace": "n\x00s"},
])
def test_nul_in_an_identifier_is_refused(items, cmd):
    with pytest.raises(RuntimeError, match="NUL"):
        translate(items, "postgres", **cmd)


LONG = "é" * 32  # 64 bytes in 32 characters


@pytest.mark.parametrize("cmd", [
    {"kind": "find", "projection": {LONG: 1}},
    {"kind": "countDocuments", "namespace": LONG},
])
def test_names_postgres_would_truncate_are_refused_there(items, cmd):
    # Truncated to 63 bytes, two names could address one column or table.
    with pytest.raises(RuntimeError) as exc:
        translate(items, "postgres", **cmd)
    assert exc.value.args == (f'标识符 "{LONG}" 超过 postgres 的 63 字节上限，会被服务器截断成另一个名字（拒绝生成 SQL）',)
    for backend in ("sqlite", "mysql"):
        translate(items, backend, **cmd)
    translate(items, "postgres", **{**cmd, **json.loads(json.dumps(cmd, ensure_ascii=False).replace(LONG, LONG[1:]))})


def select_list(reg, backend, projection):
    stmt = translate(reg, backend, kind="find", filter={}, projection=projection)["stmt"][0]
    return stmt["text"].split("SELECT ", 1)[1].split(" FROM")[0], stmt["rowShape"]


@pytest.mark.parametrize("projection,items_sql", [
    (None, 't."_id", t."a", t."b", t."c", t."flag"'),
    ({"c": 1}, 't."_id", t."c"'),
    ({"c": True, "_id": 0}, 't."c"'),
    ({"_id": False}, 't."_id", t."a", t."b", t."c", t."flag"'),
    ({"c": 1, "a": 0, "b": -1}, 't."_id", t."b", t."c"'),
    # Relations and computed fields have no column in a single-table read.
    ({"c": 1, "owner": 1, "wc": 1}, 't."_id", t."c"'),
    ({"a.b": 1}, 't."_id", t."a.b"'),
])
def test_projection_selects_columns(items, projection, items_sql):
    text, shape = select_list(items, "sqlite", projection)
    assert text == items_sql + ", t.__present AS __present"
    assert shape["present"] == "__present"
    assert [c["alias"] for c in shape["columns"]] == re.findall(r'"([^"]*)"', items_sql)


def test_a_relation_named_like_its_stored_key_keeps_the_column(reg):
    reg.register({"name": "Post", "collection": "posts", "timestamps": False,
                  "fields": {"_id": "string", "author": "string"},
                  "relations": {"author": {"model": "Post", "type": "one", "localField": "author",
                                           "foreignField": "_id"}}})
    for projection in (None, {"author": 1}):
        stmt = reg.dialect_translate("sqlite", {"kind": "find", "collection": "posts", "projection": projection})
        assert stmt["stmt"][0]["text"].startswith('SELECT t."_id", t."author", t.__present'), projection


def test_row_shape_of_a_find(items):
    _, shape = select_list(items, "mysql", {"flag": 1, "a.b": 1})
    base = {"always": False, "isArray": False, "one": False, "ones": [], "subShape": None}
    assert shape["columns"] == [
        {**base, "alias": "_id", "path": ["_id"], "bool": False},
        {**base, "alias": "a.b", "path": ["a.b"], "bool": False},
        {**base, "alias": "flag", "path": ["flag"], "bool": True},
    ]


def test_projection_of_a_field_without_column_is_refused(items):
    with pytest.raises(RuntimeError) as exc:
        select_list(items, "mysql", {"tags": 1})
    assert exc.value.args == ('SQL 后端不支持投影 object/array 字段 "tags"（无对应列；D2：绝不静默返回残缺结果）',)


def test_find_and_find_one_give_the_same_statement(items):
    cmd = {"filter": {"a": {"$gt": 1}}, "projection": {"c": 1}}
    assert translate(items, "postgres", kind="find", **cmd) == translate(items, "postgres", kind="findOne", **cmd)


def test_whole_translation_result(items):
    out = translate(items, "sqlite", kind="countDocuments", filter={"a": 1})
    assert out == {
        "backend": "sqlite",
        "stmt": [{"isWrite": False, "params": [1], "returning": [], "rowShape": {"columns": [], "present": ""},
                  "text": 'SELECT COUNT(*) FROM "items" t WHERE t."a" = ?'}],
        "unsupported": [],
        "warnings": [],
    }


def keys_in_name_order(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(keys_in_name_order(v) for v in value.values())
    return all(keys_in_name_order(v) for v in value) if isinstance(value, list) else True


def test_every_dict_of_a_translation_lists_its_keys_in_name_order(items):
    out = translate(items, "postgres", kind="find", filter={"a": 1}, projection={"a": 1, "c": 1})
    assert out["stmt"][0]["rowShape"]["columns"] and keys_in_name_order(out)


@pytest.mark.parametrize("name,backend", [("PG", "postgres"), ("PostgreSQL", "postgres"), ("pg", "postgres"),
                                          ("MySQL", "mysql"), ("SQLITE", "sqlite")])
def test_backend_names(items, name, backend):
    assert translate(items, name, kind="countDocuments")["backend"] == backend


def test_unknown_backend_fails_before_the_schema_lookup(reg):
    with pytest.raises(RuntimeError) as exc:
        reg.dialect_translate("MariaDB", {"kind": "find", "collection": "nowhere"})
    assert exc.value.args == ("不支持的后端: MariaDB",)


@pytest.mark.parametrize("cmd,message", [
    ({}, "translate: 未支持的命令 kind = "),
    ({"kind": 3}, "translate: 未支持的命令 kind = "),
    ({"kind": "drop"}, "translate: 未支持的命令 kind = drop"),
    ({"kind": "find", "collection": "nowhere"},
     "Schema 未定位（source = default, namespace = None, collection = nowhere）"),
])
def test_dispatch_failures(items, cmd, message):
    with pytest.raises(RuntimeError) as exc:
        items.dialect_translate("mysql", cmd)
    assert exc.value.args == (message,)


def test_namespaces_qualify_the_table(reg):
    reg.register({**ITEM, "namespace": "shop"})
    assert "FROM `shop`.`items` t" in translate(reg, "mysql", kind="find")["stmt"][0]["text"]
    # The command's namespace re-targets the tables; an empty one means none.
    assert 'FROM "tenant7"."items" t' in translate(reg, "pg", kind="find", namespace="tenant7")["stmt"][0]["text"]
    assert 'FROM "items" t' in translate(reg, "pg", kind="find", namespace="")["stmt"][0]["text"]


def random_value(rnd, depth):
    kinds = ["null", "bool", "int", "neg", "float", "str", "op", "field"]
    if depth < 6:
        kinds += ["array", "object", "object"]
    kind = rnd.choice(kinds)
    if kind == "array":
        return [random_value(rnd, depth + 1) for _ in range(rnd.randint(0, 3))]
    if kind == "object":
        keys = ["$and", "$or", "$nor", "$not", "$in", "$nin", "$eq", "$ne", "$gt", "$exists", "$regex",
                "$options", "$size", "a", "c", "tags", "zz", "it's"]
        return {rnd.choice(keys): random_value(rnd, depth + 1) for _ in range(rnd.randint(0, 3))}
    return {"null": None, "bool": rnd.random() < 0.5, "int": rnd.randint(0, 9), "neg": -rnd.randint(1, 9),
            "float": rnd.random(), "str": rnd.choice(["", "x", "^a"]), "op": "$in", "field": "a"}[kind]


KNOWN_MESSAGES = re.compile(
    r"^(filter 必须是对象或 null|\$and 需要数组|\$or 需要数组|\$nor 需要数组|\$nor 需要非空数组|"
    r"不支持的过滤条件操作符|SQL 后端无法翻译字段|\$in/\$nin 需要数组|\$regex 需要字符串模式|比较值必须是标量)")


@pytest.mark.parametrize("backend", BACKENDS)
def test_filters_of_any_shape_translate_or_fail_with_a_known_message(items, backend):
    rnd = random.Random(7)
    translated = 0
    for _ in range(2000):
        filter = random_value(rnd, 0)
        try:
            text, params, _ = where(items, backend, filter)
        except RuntimeError as exc:
            assert KNOWN_MESSAGES.match(exc.args[0]), (filter, exc.args[0])
            continue
        translated += 1
        marks = text.count("?") if backend != "postgres" else len(re.findall(r"\$\d+", text))
        assert marks == len(params), (filter, text)
    assert translated > 200


@pytest.fixture
def high_recursion_limit():
    # Lets conversion reach the module's own depth cap instead of Python's.
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(20000)
    yield
    sys.setrecursionlimit(old)


def test_deep_filters_translate_or_raise_recursion_error(items, high_recursion_limit):
    nested = {"a": 1}
    for _ in range(1490):
        nested = {"$and": [nested]}
    assert where(items, "sqlite", nested)[0] == 't."a" = ?'
    chain = 1
    for _ in range(2990):
        chain = {"$not": chain}
    assert where(items, "sqlite", {"a": chain})[0] == "(" * 2990 + 't."a" = ?' + ") IS NOT TRUE" * 2990
    for _ in range(10):
        nested = {"$and": [nested]}
    with pytest.raises(RecursionError):
        where(items, "sqlite", nested)
