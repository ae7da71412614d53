"""dialect_translate of the write kinds: exact statements per backend, and
every refusal with its message."""
import re

import pytest

BACKENDS = ["mysql", "postgres", "sqlite"]

ITEM = {
    "name": "Item",
    "collection": "items",
    "timestamps": False,
    "fields": {"_id": "string", "a": "int", "b": "int", "c": "string", "flag": "BOOL", "email": "string",
               "tags": "array", "meta": "object"},
}


@pytest.fixture
def items(reg):
    reg.register(ITEM)
    return reg


def stmts(reg, backend, **cmd):
    return reg.dialect_translate(backend, {"collection": "items", **cmd})["stmt"]


def render(template, backend):
    """{x} is the quoted identifier x ({t.x} with the alias), {p} the next
    placeholder, {cat(e, 'v')} the backend's string concatenation."""
    q = "`" if backend == "mysql" else '"'
    counter = iter(range(1, 100))
    text = re.sub(r"\{p\}", lambda _: f"${next(counter)}" if backend == "postgres" else "?", template)
    text = re.sub(r"\{(t\.)?([\w.]+)\}", lambda m: (m.group(1) or "") + q + m.group(2) + q, text)
    while "cat(" in text:  # innermost first
        text = re.sub(r"cat\(((?:(?!cat\()[^;])*?);\s*('[^']*')\)",
                      lambda m: f"CONCAT({m.group(1)}, {m.group(2)})" if backend == "mysql"
                      else f"{m.group(1)} || {m.group(2)}", text, count=1)
    return text


def one(reg, backend, **cmd):
    (stmt,) = stmts(reg, backend, **cmd)
    return stmt


PRESENT_SET_A_UNSET_B = "cat(REPLACE(REPLACE(COALESCE({__present}, ','), ',b,', ','), ',a,', ','); ',a,')"

# (command, statement template, params)
SINGLE_STATEMENT_CASES = [
    # A stored null is listed as present but not written.
    ({"kind": "insertOne", "doc": {"_id": "a", "c": "x", "b": None}},
     "INSERT INTO {items} ({_id}, {c}, {__present}) VALUES ({p}, {p}, {p})", ["a", "x", ",_id,b,c,"]),
    ({"kind": "insertOne", "doc": {}}, "INSERT INTO {items} (__present) VALUES ({p})", [",,"]),
    ({"kind": "insertOne"}, "INSERT INTO {items} (__present) VALUES ({p})", [",,"]),
    ({"kind": "insertOne", "doc": {"b": None}}, "INSERT INTO {items} (__present) VALUES ({p})", [",b,"]),
    # A member the schema does not declare is written to its column, like $set does.
    ({"kind": "insertOne", "doc": {"_id": "a", "createdBy": "u1"}},
     "INSERT INTO {items} ({_id}, {createdBy}, {__present}) VALUES ({p}, {p}, {p})", ["a", "u1", ",_id,createdBy,"]),
    # Every row binds every column, null where the document lacks it.
    ({"kind": "insertMany", "docs": [{"_id": "a", "a": 1}, {"_id": "b", "c": "x", "flag": None}]},
     "INSERT INTO {items} ({_id}, {a}, {c}, {__present}) VALUES ({p}, {p}, {p}, {p}), ({p}, {p}, {p}, {p})",
     ["a", 1, None, ",_id,a,", "b", None, "x", ",_id,c,flag,"]),
    ({"kind": "updateMany", "filter": {"c": "x"}, "update": {"$set": {"a": 1}, "$unset": {"b": ""}}},
     f"UPDATE {{items}} AS t SET {{a}} = {{p}}, {{b}} = NULL, {{__present}} = {PRESENT_SET_A_UNSET_B}"
     " WHERE {t.c} = {p}", [1, "x"]),
    ({"kind": "updateMany", "filter": {"a": {"$gt": 1}}, "update": {"$inc": {"a": 2}}},
     "UPDATE {items} AS t SET {a} = COALESCE({a}, 0) + {p}, {__present} = "
     "cat(REPLACE(COALESCE({__present}, ','), ',a,', ','); ',a,') WHERE {t.a} > {p}", [2, 1]),
    # A field without column has nothing stored to clear.
    ({"kind": "updateMany", "filter": {"a": 1}, "update": {"$unset": {"tags": 1, "c": 1}}},
     "UPDATE {items} AS t SET {c} = NULL, {__present} = REPLACE(COALESCE({__present}, ','), ',c,', ',')"
     " WHERE {t.a} = {p}", [1]),
    # The empty filter is the one explicit way to write the whole table.
    ({"kind": "updateMany", "filter": {}, "update": {"$set": {"c": "x"}}},
     "UPDATE {items} AS t SET {c} = {p}, {__present} = cat(REPLACE(COALESCE({__present}, ','), ',c,', ','); ',c,')",
     ["x"]),
    ({"kind": "deleteMany", "filter": {"a": 1}},
     {"mysql": "DELETE t FROM {items} AS t WHERE {t.a} = {p}", "postgres": "DELETE FROM {items} AS t WHERE {t.a} = {p}",
      "sqlite": "DELETE FROM {items} AS t WHERE {t.a} = {p}"}, [1]),
    ({"kind": "deleteMany", "filter": {}},
     {"mysql": "DELETE t FROM {items} AS t", "postgres": "DELETE FROM {items} AS t",
      "sqlite": "DELETE FROM {items} AS t"}, []),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("cmd,sql,params", SINGLE_STATEMENT_CASES, ids=[str(c[0]) for c in SINGLE_STATEMENT_CASES])
def test_write_statement_text(items, backend, cmd, sql, params):
    stmt = one(items, backend, **cmd)
    template = sql[backend] if isinstance(sql, dict) else sql
    assert (stmt["text"], stmt["params"]) == (render(template, backend), params)
    assert (stmt["isWrite"], stmt["rowShape"], stmt["returning"]) == (True, None, [])


def test_insert_many_by_id_replaces_whole_rows(items):
    docs = [{"_id": "a", "a": 1}, {"_id": "b", "c": "x"}]
    # Every column of the schema, so that a replaced row keeps nothing the
    # new document lacks.
    head = "INSERT INTO {items} ({_id}, {a}, {b}, {c}, {email}, {flag}, {__present}) VALUES " \
           "({p}, {p}, {p}, {p}, {p}, {p}, {p}), ({p}, {p}, {p}, {p}, {p}, {p}, {p})"
    params = ["a", 1, None, None, None, None, ",_id,a,", "b", None, None, "x", None, None, ",_id,c,"]
    cols = ["a", "b", "c", "email", "flag", "__present"]
    expected = {
        "mysql": head + " ON DUPLICATE KEY UPDATE " + ", ".join(f"{{{c}}} = VALUES({{{c}}})" for c in cols),
        "postgres": head + " ON CONFLICT ({_id}) DO UPDATE SET " + ", ".join(f"{{{c}}} = EXCLUDED.{{{c}}}" for c in cols),
        "sqlite": head.replace("INSERT INTO", "INSERT OR REPLACE INTO"),
    }
    for backend in BACKENDS:
        stmt = one(items, backend, kind="insertMany", docs=docs, upsertById=True)
        assert (stmt["text"], stmt["params"]) == (render(expected[backend], backend), params), backend
    # Only the JSON value true asks for it.
    assert "OR REPLACE" not in one(items, "sqlite", kind="insertMany", docs=docs, upsertById=1)["text"]


RETURNED = ["_id", "a", "b", "c", "email", "flag", "__present"]
PICK = "SELECT {t._id} FROM {items} t WHERE {t.a} = {p} ORDER BY {t._id} LIMIT 1"
SET_C = "{c} = {p}, {__present} = cat(REPLACE(COALESCE({__present}, ','), ',c,', ','); ',c,')"
READ = "SELECT " + ", ".join(f"{{t.{c}}}" for c in RETURNED) + " FROM {items} t WHERE {t._id} = "


def test_find_one_and_update_changes_one_row_and_hands_it_back(items):
    cmd = {"kind": "findOneAndUpdate", "filter": {"a": 1}, "update": {"$set": {"c": "x"}}}
    returning = " RETURNING " + ", ".join(f"{{{c}}}" for c in RETURNED)
    for backend in ("postgres", "sqlite"):
        (stmt,) = stmts(items, backend, **cmd)
        text = f"UPDATE {{items}} AS t SET {SET_C} WHERE {{t._id}} = ({PICK}) AND {{t.a}} = {{p}}{returning}"
        assert (stmt["text"], stmt["params"]) == (render(text, backend), ["x", 1, 1])
        assert stmt["returning"] == RETURNED and stmt["isWrite"]
        assert [c["alias"] for c in stmt["rowShape"]["columns"]] == RETURNED[:-1]
        assert stmt["rowShape"]["present"] == "__present"
    # MySQL has no RETURNING: the picked row's id is kept for the read-back.
    remember, update, read = stmts(items, "mysql", **cmd)
    assert (remember["text"], remember["params"], remember["isWrite"]) == \
        (render(f"SET @__quorvel_row = ({PICK})", "mysql"), [1], False)
    assert (update["text"], update["params"], update["isWrite"]) == \
        (render(f"UPDATE {{items}} AS t SET {SET_C} WHERE {{t._id}} = @__quorvel_row AND {{t.a}} = {{p}}", "mysql"),
         ["x", 1], True)
    assert (read["text"], read["params"], read["isWrite"]) == (render(READ + "@__quorvel_row", "mysql"), [], False)
    assert [c["bool"] for c in read["rowShape"]["columns"]] == [False, False, False, False, False, True]


def test_find_one_and_update_returning_the_document_before(items):
    cmd = {"kind": "findOneAndUpdate", "filter": {"a": 1}, "update": {"$set": {"c": "x"}},
           "options": {"returnDocument": "before"}}
    read, update = stmts(items, "postgres", **cmd)
    assert (read["text"], read["params"], read["isWrite"]) == (render(READ + f"({PICK})", "postgres"), [1], False)
    assert update["rowShape"] is None and update["isWrite"]
    assert [s["text"].split()[0] for s in stmts(items, "mysql", **cmd)] == ["SET", "SELECT", "UPDATE"]
    # A blank filter still changes one row only.
    (stmt,) = stmts(items, "sqlite", kind="findOneAndUpdate", filter={}, update={"$set": {"c": "x"}})
    assert 'WHERE t."_id" = (SELECT t."_id" FROM "items" t ORDER BY t."_id" LIMIT 1) RETURNING' in stmt["text"]


def test_upsert_keys_on_the_first_equality_of_an_or(items):
    cmd = {"kind": "findOneAndUpdate", "filter": {"$or": [{"_id": "k"}, {"email": "e"}]},
           "update": {"$set": {"c": "x", "b": None}, "$setOnInsert": {"a": 1}}, "options": {"upsert": True}}
    insert = "INSERT INTO {items} ({_id}, {a}, {c}, {__present}) VALUES ({p}, {p}, {p}, {p})"
    present = {"postgres": '"items"."__present"', "sqlite": "{__present}", "mysql": "{__present}"}
    for backend in BACKENDS:
        found = stmts(items, backend, **cmd)
        set_list = (f"{{b}} = {{p}}, {{c}} = {{p}}, {{__present}} = cat(cat(REPLACE(REPLACE(COALESCE("
                    f"{present[backend]}, ','), ',b,', ','), ',c,', ','); ',b,'); ',c,')")
        # The inserted row lists its null member as present, like the document it stands for.
        params = ["k", 1, "x", ",_id,a,b,c,", None, "x"]
        if backend == "mysql":
            upsert, read = found
            assert upsert["text"] == render(f"{insert} ON DUPLICATE KEY UPDATE {set_list}", backend)
            # Read back by the key, which names one row where the $or may name two.
            assert (read["text"], read["params"]) == (render(READ + "{p}", backend), ["k"])
        else:
            (upsert,) = found
            assert upsert["text"] == render(f"{insert} ON CONFLICT ({{_id}}) DO UPDATE SET {set_list}", backend) + \
                " RETURNING " + ", ".join(render(f"{{{c}}}", backend) for c in RETURNED)
        assert upsert["params"] == params


def test_upsert_increments_the_stored_row(items):
    (stmt,) = stmts(items, "postgres", kind="findOneAndUpdate", filter={"_id": "k"},
                    update={"$inc": {"a": 1}}, options={"upsert": True})
    assert stmt["text"].startswith('INSERT INTO "items" ("_id", "a", "__present") VALUES ($1, $2, $3) ON CONFLICT '
                                   '("_id") DO UPDATE SET "a" = COALESCE("items"."a", 0) + $4')


def test_presence_names_are_escaped_as_string_literals(items):
    def set_text(backend, name):
        return one(items, backend, kind="updateMany", filter={"a": 1}, update={"$set": {name: 1}})["text"]

    assert "',it''s,'" in set_text("mysql", "it's")
    assert "REPLACE(COALESCE(\"__present\", ','), E',a\\\\b'',', ',') || E',a\\\\b'','" in set_text("postgres", "a\\b'")
    assert "',a\\b,'" in set_text("sqlite", "a\\b")
    with pytest.raises(RuntimeError, match="反斜杠"):
        set_text("mysql", "a\\b")


REFUSALS = [
    ({"kind": "insertMany"}, "insertMany 无文档"),
    ({"kind": "insertMany", "docs": []}, "insertMany 无文档"),
    ({"kind": "insertMany", "docs": {"_id": "a"}}, "insertMany 无文档"),
    ({"kind": "insertMany", "docs": [{}, {"a": None}]}, "insertMany 无标量可写字段"),
    ({"kind": "insertMany", "docs": [{"a": 1}, 7]}, "insertMany 的 docs[1] 必须是对象（拒绝把非对象当作空文档写入）"),
    ({"kind": "insertOne", "doc": [1]}, "insertOne 的 doc 必须是对象（拒绝把非对象当作空文档写入）"),
    # Members without a column would be lost while the insert succeeds.
    ({"kind": "insertOne", "doc": {"_id": "a", "tags": ["x"]}},
     'SQL 后端不支持对 object/array 字段 "tags" 执行 insertOne（无对应列；C-11-1：绝不静默丢失写入）'),
    ({"kind": "insertMany", "docs": [{"_id": "a"}, {"meta": None}]},
     'SQL 后端不支持对 object/array 字段 "meta" 执行 insertMany（无对应列；C-11-1：绝不静默丢失写入）'),
    ({"kind": "insertOne", "doc": {"a,b": 1}}, '字段名 "a,b" 含逗号，__present 存在性列表无法无歧义地判断该字段（拒绝生成 SQL）'),
    # The presence column is no field: writing it would rewrite which fields are present.
    ({"kind": "insertOne", "doc": {"_id": "a", "__present": ",x,"}}, '字段名 "__present" 与 SQL 存在性列同名（保留名），拒绝写入'),
    ({"kind": "updateMany", "filter": {"a": 1}, "update": {"$unset": {"__present": 1}}},
     '字段名 "__present" 与 SQL 存在性列同名（保留名），拒绝写入'),
    ({"kind": "updateMany", "filter": {"a": 1}, "update": {"$push": {"tags": 1}}},
     "translate: 不支持的操作符 $push（写路径仅支持 $set/$inc/$unset）"),
    ({"kind": "updateMany", "filter": {"a": 1}, "update": {"$set": {"tags": []}}},
     'SQL 后端不支持对 object/array 字段 "tags" 执行 $set（无对应列；C-11-1：绝不静默丢失写入）'),
    ({"kind": "updateMany", "filter": {"a": 1}, "update": {"$inc": {"meta.n": 1}}},
     'SQL 后端不支持对 object/array 字段 "meta.n" 执行 $inc（无对应列；C-11-1：绝不静默丢失写入）'),
    ({"kind": "updateMany", "filter": {"a": 1}, "update": {"$setOnInsert": {"a": 1}}}, "没有提供要更新的字段"),
    ({"kind": "updateMany", "filter": {"a": 1}, "update": {}}, "没有提供要更新的字段"),
    ({"kind": "updateMany", "filter": {"a": 1}}, "没有提供要更新的字段"),
    ({"kind": "updateMany", "filter": {"a": 1}, "update": {"$set": 5}}, "没有提供要更新的字段"),
    ({"kind": "updateMany", "filter": {"a": 1}, "update": [1]}, "update 必须是对象"),
    ({"kind": "updateMany", "filter": {"a": 1}, "update": {"$inc": {"a": "1"}}},
     '$inc 需要数值（字段 "a"），拒绝把非数值按后端规则隐式转换'),
    ({"kind": "updateMany", "filter": {"a": 1}, "update": {"$set": {"a": 1}, "$unset": {"a": 1}}},
     '更新冲突：字段 "a" 同时出现在 $set 与 $unset 中（拒绝生成对同一列的重复赋值）'),
    ({"kind": "updateMany", "filter": {"a": 1}, "update": {"$set": {"a,b": 1}}},
     '字段名 "a,b" 含逗号，__present 存在性列表无法无歧义地判断该字段（拒绝生成 SQL）'),
    ({"kind": "updateMany", "update": {"$set": {"a": 1}}},
     "updateMany 的过滤条件翻译后为空，会作用于全表；只有显式的空过滤条件 {} 才表示全表（拒绝静默扩大写入范围）"),
    ({"kind": "deleteMany", "filter": {"$and": [], "$or": []}},
     "deleteMany 的过滤条件翻译后为空，会作用于全表；只有显式的空过滤条件 {} 才表示全表（拒绝静默扩大写入范围）"),
    ({"kind": "deleteMany", "filter": None},
     "deleteMany 的过滤条件翻译后为空，会作用于全表；只有显式的空过滤条件 {} 才表示全表（拒绝静默扩大写入范围）"),
    ({"kind": "deleteMany"},
     "deleteMany 的过滤条件翻译后为空，会作用于全表；只有显式的空过滤条件 {} 才表示全表（拒绝静默扩大写入范围）"),
    ({"kind": "deleteMany", "filter": {"tags": 1}},
     'SQL 后端无法翻译字段 "tags" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表'),
    # Without a warnings list a note is an error: the write would ignore a flag.
    ({"kind": "deleteMany", "filter": {"c": {"$regex": "x", "$options": "m"}}},
     "$regex 的 $options 含后端 mysql 无法表达的 flags（m），相应语义无法生效（字段 t.`c`）"),
    ({"kind": "findOneAndUpdate", "filter": {"a": 1}}, "没有提供要更新的字段"),
    ({"kind": "findOneAndUpdate", "filter": {"a": 1}, "update": {"$set": {"c": 1}},
      "options": {"returnDocument": "later"}},
     'findOneAndUpdate 的 options.returnDocument 只能是 "after" 或 "before"，收到 "later"'),
    ({"kind": "findOneAndUpdate", "filter": {"a": 1}, "update": {"$set": {"c": 1}}, "options": {"sort": {"a": 1}}},
     "findOneAndUpdate 的 options.sort 在 SQL 侧无法按同样顺序选中文档（拒绝静默改写其他文档）"),
    ({"kind": "findOneAndUpdate", "filter": {"_id": "k"}, "update": {"$set": {"c": 1}},
      "options": {"upsert": True, "returnDocument": "before"}},
     'findOneAndUpdate 的 upsert 不支持 returnDocument = "before"（SQL 侧只能交回写入后的行）'),
    ({"kind": "findOneAndUpdate", "filter": 3, "update": {"$set": {"c": 1}}, "options": {"upsert": True}},
     "upsert 需要条件对象"),
    ({"kind": "findOneAndUpdate", "update": {"$set": {"c": 1}}, "options": {"upsert": True}},
     "upsert 需要唯一键条件（_id 或 unique 索引字段）"),
    ({"kind": "findOneAndUpdate", "filter": {"a": {"$gt": 1}}, "update": {"$set": {"c": 1}}, "options": {"upsert": True}},
     "upsert 条件 a 需为等值（唯一键）条件"),
    ({"kind": "findOneAndUpdate", "filter": {"$or": [], "a": 1}, "update": {"$set": {"c": 1}},
      "options": {"upsert": True}}, "upsert 无可写标量字段"),
    ({"kind": "findOneAndUpdate", "filter": {"tags": "x"}, "update": {"$set": {"c": 1}}, "options": {"upsert": True}},
     "upsert 无可写标量字段"),
    ({"kind": "findOneAndUpdate", "filter": {"_id": "k"}, "update": {"$setOnInsert": {"c": 1}},
      "options": {"upsert": True}}, "upsert 无冲突更新字段"),
    ({"kind": "findOneAndUpdate", "filter": {"_id": "k"}, "update": {"$setOnInsert": {"tags": [1]}, "$set": {"c": 1}},
      "options": {"upsert": True}},
     'SQL 后端不支持对 object/array 字段 "tags" 执行 $setOnInsert（无对应列；C-11-1：绝不静默丢失写入）'),
    ({"kind": "findOneAndUpdate", "filter": {"_id": "k"}, "update": {"$rename": {"c": "d"}},
      "options": {"upsert": True}}, "translate: 不支持的操作符 $rename（写路径仅支持 $set/$inc/$unset）"),
]


@pytest.mark.parametrize("cmd,message", REFUSALS, ids=[str(c[0]) for c in REFUSALS])
def test_refused_writes(items, cmd, message):
    with pytest.raises(RuntimeError) as exc:
        stmts(items, "mysql", **cmd)
    assert exc.value.args == (message,)


def test_identifiers_are_checked_on_writes(items):
    with pytest.raises(RuntimeError, match="NUL"):
        stmts(items, "postgres", kind="insertOne", doc={"a\x00": 1})
    with pytest.raises(RuntimeError, match="63 字节上限"):
        stmts(items, "postgres", kind="updateMany", filter={"a": 1}, update={"$set": {"x" * 64: 1}})
    with pytest.raises(RuntimeError, match="63 字节上限"):
        stmts(items, "postgres", kind="deleteMany", filter={"a": 1}, namespace="n" * 64)


def test_written_values_are_bound_as_they_are(items):
    # No cast on written values: the column's type decides.
    stmt = one(items, "postgres", kind="insertOne", doc={"_id": "a", "a": 1.5, "c": {"x": [1]}})
    assert stmt["text"] == 'INSERT INTO "items" ("_id", "a", "c", "__present") VALUES ($1, $2, $3, $4)'
    assert stmt["params"] == ["a", 1.5, {"x": [1]}, ",_id,a,c,"]
