"""dialect_translate of grouped pipelines and relation aggregate predicates:
the SQL text, its parameters and row shape, and every refusal."""
import pytest

import quorvel_py

ORDER = {
    "name": "Order", "collection": "orders", "timestamps": False,
    "fields": {"city": "string", "status": "string", "amount": "int", "price": "double", "paid": "boolean",
               "owner": "object", "tags": "array", "zip": "string"},
}
USER = {
    "name": "User", "collection": "users", "timestamps": False,
    "fields": {"name": "string", "tags": "array"},
    "relations": {"posts": {"model": "Post", "foreignField": "authorId"},
                  "tagged": {"model": "Post", "localField": "tags", "foreignField": "_id"}},
}
POST = {
    "name": "Post", "collection": "posts", "timestamps": False,
    "fields": {"authorId": "string", "likes": "int", "published": "boolean", "labels": "array"},
}


@pytest.fixture(scope="module")
def reg():
    r = quorvel_py.Registry()
    for defn in (ORDER, USER, POST):
        r.register(defn)
    return r


def aggregate(reg, backend, pipeline, collection="orders"):
    out = reg.dialect_translate(backend, {"kind": "aggregate", "collection": collection, "pipeline": pipeline})
    (stmt,) = out["stmt"]
    return stmt


def test_grouped_statement(reg):
    stmt = aggregate(reg, "postgres", [
        {"$match": {"status": "paid"}},
        {"$group": {"_id": "$city", "n": {"$sum": 1}, "s": {"$sum": "$amount"}}},
        {"$match": {"n": {"$gt": 1}}},
        {"$sort": {"s": -1}},
        {"$limit": 10},
        {"$project": {"_id": 0, "city": "$_id", "n": 1, "s": 1}},
    ])
    # An integer sum comes back as an integer, 0 over no values.
    sum_ = 'CAST(COALESCE(SUM(t."amount"), 0) AS BIGINT)'
    assert stmt["text"] == (
        f'SELECT t."city" AS "b0", COUNT(*) AS "a0", {sum_} AS "a1" FROM "orders" t WHERE t."status" = $1 '
        f'GROUP BY t."city" HAVING COUNT(*) > $2 ORDER BY {sum_} DESC NULLS LAST LIMIT $3')
    assert stmt["params"] == ["paid", 1, 10]
    shape = stmt["rowShape"]
    assert [(c["alias"], c["path"], c["always"]) for c in shape["columns"]] == [
        ("b0", ["city"], True), ("a0", ["n"], True), ("a1", ["s"], True)]
    assert not shape.get("present")
    assert reg.restore_rows(shape, [{"b0": "Oslo", "a0": 2, "a1": None}]) == [{"city": "Oslo", "n": 2, "s": None}]


@pytest.mark.parametrize("backend, text", [
    ("sqlite", 'SELECT COUNT(t."zip") AS "a0", AVG(CAST(t."price" AS REAL)) AS "a1", '
               'COALESCE(SUM(t."price"), 0) AS "a2" FROM "orders" t'),
    ("mysql", 'SELECT COUNT(t.`zip`) AS `a0`, AVG(CAST(t.`price` AS DOUBLE)) AS `a1`, '
              'COALESCE(SUM(t.`price`), 0) AS `a2` FROM `orders` t'),
])
def test_group_over_everything(reg, backend, text):
    counting = {"$cond": [{"$eq": [{"$ifNull": ["$zip", None]}, None]}, 0, 1]}
    stmt = aggregate(reg, backend, [
        {"$group": {"_id": None, "c": {"$sum": counting}, "m": {"$avg": "$price"}, "s": {"$sum": "$price"}}},
        {"$facet": {"__rows": []}},
        {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": None, "c": 0}]}}},
    ])
    assert stmt["text"] == text


def test_keys_nested_in_the_group_id_and_the_having_names(reg):
    stmt = aggregate(reg, "sqlite", [
        {"$group": {"_id": {"status": "$status", "paid": "$paid"}, "n": {"$sum": 1}}},
        {"$match": {"_id.status": "open", "n": {"$gt": 1}}},
        {"$sort": {"_id.paid": 1}},
        {"$skip": 5},
        {"$project": {"_id": 0, "n": 1, "status": "$_id.status"}},
    ])
    # A key the projection leaves out is still grouped by, and keeps its number.
    assert stmt["text"] == ('SELECT t."status" AS "b1", COUNT(*) AS "a0" FROM "orders" t GROUP BY t."paid", '
                            't."status" HAVING (t."status" = ? AND COUNT(*) > ?) ORDER BY t."paid" ASC '
                            'LIMIT -1 OFFSET ?')
    assert stmt["params"] == ["open", 1, 5]
    single = aggregate(reg, "sqlite", [{"$group": {"_id": "$paid"}}, {"$match": {"_id": True}}])
    assert single["text"] == 'SELECT t."paid" AS "b0" FROM "orders" t GROUP BY t."paid" HAVING t."paid" = ?'
    assert single["rowShape"]["columns"][0]["bool"] is True


def test_several_havings_all_apply(reg):
    stmt = aggregate(reg, "sqlite", [{"$group": {"_id": "$city", "n": {"$sum": 1}}},
                                     {"$match": {"n": {"$gt": 1}}}, {"$match": {"n": {"$lt": 9}}}])
    assert stmt["text"].endswith("HAVING (COUNT(*) > ? AND COUNT(*) < ?)")


GROUP_ERRORS = [
    ([{"$group": 1}], "$group 阶段必须是对象"),
    ([{"$group": {"_id": None, "n": {"$sum": 1, "$max": 1}}}], "$group 累积器必须恰有一个算子键"),
    ([{"$group": {"_id": None, "n": {"$push": "$a"}}}], "SQL 后端不支持的 $group 累积器 $push（白名单 $count/$sum/$avg/$min/$max）"),
    ([{"$group": {"_id": None, "n": {"$sum": 2}}}], "SQL 后端无法翻译 $group 的 $sum 累积器 2"),
    ([{"$group": {"_id": None, "n": {"$sum": 1.0}}}], "SQL 后端无法翻译 $group 的 $sum 累积器 1.0"),
    ([{"$group": {"_id": None, "n": {"$sum": "amount"}}}], "$group 累积器仅支持字段引用，收到 amount"),
    ([{"$group": {"_id": None, "n": {"$avg": 5}}}], "$group 的 $avg 累积器必须带字段引用"),
    ([{"$group": {"_id": None, "n": {"$avg": "amount"}}}], "$group 累积器仅支持字段引用，收到 amount"),
    ([{"$group": {"_id": "city"}}], "$group._id 仅支持字段引用，收到 city"),
    ([{"$group": {"_id": {"a": None}}}], "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 null"),
    ([{"$group": {"_id": {"o": {"c": "$owner.city"}}}}],
     'SQL 后端无法把 $group 的 by 键 "owner.city" 映射到本表标量列（object/array 点号路径未映射为列）'),
    ([{"$group": {"_id": None, "n": {"$max": "$tags"}}}], '$group 聚合字段 "tags" 无法映射到本表标量列（"n"）'),
    ([{"$group": {"_id": "$city"}}, {"$project": {"_id": 0, "x": 1}}], "$group 查询没有可输出的分组键 / 聚合列"),
    ([{"$group": {"_id": "$city"}}, {"$sort": {"n": 1}}], '$sort 键 "n" 不在 $group 的 by 键 / agg 别名域内'),
    ([{"$group": {"_id": "$city", "n": {"$sum": 1}}}, {"$sort": {"n": -1, "_id": 1}}],
     "$sort 的多个键未按键名升序给出：排序对象按键名保存，会改按 \"_id\", \"n\" 的先后排序而非所给先后（拒绝静默换序）；"
     "排序优先级与键名顺序一致时请按键名升序给出各键，否则只按首要键排序，其余先后由 Host 在结果上排定"),
    ([{"$group": {"_id": "$city"}}, {"$match": {"n": 1}}], 'SQL 后端无法翻译字段 "n" 的过滤条件'),
    # Stages that would change which documents are grouped, or which groups
    # come out, are refused rather than dropped or reordered.
    ([{"$sort": {"amount": 1}}, {"$group": {"_id": "$city"}}], "SQL 后端不支持 $group 之前的 $sort 阶段"),
    ([{"$limit": 3}, {"$group": {"_id": "$city"}}], "SQL 后端不支持 $group 之前的 $limit 阶段"),
    ([{"$skip": 3}, {"$group": {"_id": "$city"}}], "SQL 后端不支持 $group 之前的 $skip 阶段"),
    ([{"$facet": {}}, {"$group": {"_id": "$city"}}], "SQL 后端暂不支持的聚合阶段 $facet"),
    ([{"$group": {"_id": "$city"}}, {"$limit": 3}, {"$skip": 1}], "SQL 后端无法按此顺序翻译 $group 之后的 $skip 阶段"),
    ([{"$group": {"_id": "$city"}}, {"$limit": 3}, {"$match": {"city": "x"}}],
     "SQL 后端无法按此顺序翻译 $group 之后的 $match 阶段"),
    ([{"$group": {"_id": "$city"}}, {"$group": {"_id": "$city"}}], "SQL 后端不支持多个 $group 阶段"),
    ([{"$group": {"_id": "$city"}}, {"$bucket": {}}], "SQL 后端暂不支持的聚合阶段 $bucket：拒绝静默忽略后返回未聚合的原始行"),
]


@pytest.mark.parametrize("pipeline, message", GROUP_ERRORS, ids=[m for _, m in GROUP_ERRORS])
def test_group_refusals(reg, pipeline, message):
    with pytest.raises(RuntimeError) as exc:
        aggregate(reg, "postgres", pipeline)
    assert str(exc.value).startswith(message)


def planned_where(reg, backend, condition):
    """The WHERE of a planned relation predicate query."""
    plan = reg.plan_query("User($condition: @c) { name }", {"c": condition})
    stmt = aggregate(reg, backend, plan["commands"][0]["pipeline"], "users")
    return stmt["text"].split(" WHERE ", 1)[1], stmt["params"]


# The subquery aggregates without GROUP BY, so it yields one row also for a
# user without posts: a having that holds for no posts matches such a user.
def test_exists_clause(reg):
    text, params = planned_where(reg, "postgres", {"posts": {"$exists": True}})
    assert text.startswith('EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" HAVING COUNT(*) > $1)')
    assert params[0] == 0
    text, params = planned_where(reg, "postgres", {"posts": {"$exists": False}})
    assert text.startswith('NOT EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" HAVING COUNT(*) > $1)')
    text, params = planned_where(reg, "sqlite", {"posts": {"filter": {"published": True},
                                                           "agg": {"n": {"$count": "*"}, "s": {"$sum": "likes"}},
                                                           "having": {"$or": [{"n": {"$gt": 5}}, {"s": 0}]}}})
    assert text.startswith('EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" AND c."published" = ? '
                           'HAVING (COUNT(*) > ? OR COALESCE(SUM(c."likes"), 0) = ?))')
    assert params[:3] == [True, 5, 0]


def lookup(as_, pipeline):
    return {"$lookup": {"as": as_, "from": "posts", "let": {"rel__id": "$_id"}, "pipeline": pipeline}}


GROUP = {"$group": {"_id": "$authorId", "n": {"$sum": 1}}}
HAVING = {"$match": {"n": {"$gt": 0}}}
PREDICATE_ERRORS = [
    ([lookup("__rpx", [GROUP, HAVING])], '关系聚合谓词 $lookup.as "__rpx" 形态非法'),
    ([lookup("__rp0__ghost", [GROUP, HAVING])], '关系聚合谓词引用的关系 "ghost" 未在 schema "User" 中定义'),
    ([lookup("__rp0__posts", [HAVING])], "关系聚合谓词 $lookup 子 pipeline 缺少 $group"),
    ([lookup("__rp0__posts", [GROUP])], "关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）"),
    ([lookup("__rp0__posts", [{"$group": {"_id": 1}}, HAVING])], "关系聚合谓词 $group 没有聚合列"),
    ([lookup("__rp0__posts", [{"$group": {"n": 1}}, HAVING])], "关系聚合谓词累积器必须恰有一个算子键"),
    ([lookup("__rp0__posts", [{"$group": {"n": {"$push": "$x"}}}, HAVING])],
     "关系聚合谓词不支持的累积器 $push（白名单 $count/$sum/$avg/$min/$max）"),
    ([lookup("__rp0__posts", [{"$group": {"n": {"$min": 1}}}, HAVING])], "关系聚合谓词 $min 累积器必须带字段引用"),
    ([lookup("__rp0__posts", [{"$group": {"n": {"$sum": 3}}}, HAVING])], "关系聚合谓词无法翻译 $sum 累积器 3"),
    ([lookup("__rp0__posts", [{"$group": {"n": {"$max": "$labels"}}}, HAVING])],
     '关系聚合谓词聚合字段 "labels" 无法映射到标量列'),
    ([lookup("__rp0__posts", [GROUP, HAVING]), {"$match": {"__rp0__posts.0": {"$exists": 1}}}],
     '关系聚合谓词代理字段 "__rp0__posts.0" 的条件非法（须为 {"$exists": bool}）'),
    ([lookup("__rp0__posts", [GROUP, HAVING]), {"$match": {"__rp7__x.0": {"$exists": True}}}],
     '关系聚合谓词代理字段 "__rp7__x.0" 没有对应的 $lookup'),
    ([lookup("__rp0__posts", [GROUP, {"$match": {}}]), {"$match": {"__rp0__posts.0": {"$exists": True}}}],
     '关系聚合谓词 "posts" 的 having 未翻译出任何条件（规划与翻译口径不一致）'),
    ([{"$lookup": {"as": "__rp0__tagged", "from": "posts", "pipeline": [GROUP, HAVING]}},
      {"$match": {"__rp0__tagged.0": {"$exists": True}}}],
     '关系聚合谓词 "tagged" 的本地键 "tags" 无法映射到根表标量列'),
]


@pytest.mark.parametrize("pipeline, message", PREDICATE_ERRORS, ids=[m for _, m in PREDICATE_ERRORS])
def test_predicate_refusals(reg, pipeline, message):
    with pytest.raises(RuntimeError) as exc:
        aggregate(reg, "postgres", pipeline, "users")
    assert str(exc.value).startswith(message)
