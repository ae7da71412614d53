"""dialect_translate of "aggregate" commands: the statement's text and
parameters, the row shape, sorts left to the host, and every refusal."""
import pytest

USER = {
    "name": "User", "collection": "users", "timestamps": False,
    "fields": {"_id": "string", "name": "string", "age": "int", "tags": "array", "meta": "object"},
    "relations": {"posts": {"model": "Post", "foreignField": "authorId"},
                  "byTags": {"model": "Post", "localField": "tags", "foreignField": "_id"}},
    "computes": {"postCount": {"agg": {"$count": "posts"}}, "avgLikes": {"agg": {"$avg": "posts.likes"}},
                 "topTag": {"agg": {"$max": "posts.labels"}}, "wc": {"fn": True}},
}
POST = {
    "name": "Post", "collection": "posts", "timestamps": False,
    "fields": {"_id": "string", "authorId": "string", "title": "string", "likes": "int", "labels": "array",
               "published": "boolean"},
    "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"}},
}
JOIN = {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}


@pytest.fixture
def blog(reg):
    reg.register(USER)
    reg.register(POST)
    return reg


def translate(reg, backend, pipeline, collection="users"):
    return reg.dialect_translate(backend, {"kind": "aggregate", "collection": collection, "pipeline": pipeline})


def lookup(as_, pipeline, from_="posts"):
    return {"$lookup": {"as": as_, "from": from_, "let": {"rel__id": {"$ifNull": ["$_id", None]}},
                        "pipeline": pipeline}}


def test_match_sort_skip_limit_on_the_main_table(blog):
    out = translate(blog, "sqlite", [{"$match": {"age": 1}}, {"$sort": {"name": -1}}, {"$skip": 10},
                                     {"$limit": 5}, {"$project": {"_id": 1, "name": 1}}])
    (stmt,) = out["stmt"]
    assert stmt["text"] == ('SELECT t."_id", t."name", t.__present AS __present FROM "users" t '
                            'WHERE t."age" = ? ORDER BY t."name" DESC LIMIT ? OFFSET ?')
    assert stmt["params"] == [1, 5, 10]
    assert [c["alias"] for c in stmt["rowShape"]["columns"]] == ["_id", "name"]


def test_to_many_join_columns_and_shape(blog):
    (stmt,) = translate(blog, "postgres", [lookup("posts", [{"$match": JOIN},
                                                            {"$project": {"_id": 1, "title": 1}}])])["stmt"]
    assert stmt["text"] == (
        'SELECT t."_id", t."age", t."name", r0."_id" AS "posts_0__id", r0."title" AS "posts_0_title", '
        'r0.__present AS "posts_0___present", t.__present AS __present '
        'FROM "users" t LEFT JOIN "posts" r0 ON r0."authorId" = t."_id"')
    cols = {c["alias"]: c for c in stmt["rowShape"]["columns"]}
    assert cols["posts_0_title"]["path"] == ["posts", "title"]
    assert (cols["posts_0_title"]["isArray"], cols["posts_0_title"]["ones"]) == (True, [False])


def test_per_parent_window_and_extra_condition(blog):
    sub = [{"$match": {"$and": [JOIN, {"published": True}]}}, {"$sort": {"likes": -1}}, {"$skip": 1},
           {"$limit": 3}]
    (stmt,) = translate(blog, "postgres", [lookup("posts", sub)])["stmt"]
    assert ('LEFT JOIN (SELECT * FROM (SELECT c.*, ROW_NUMBER() OVER (PARTITION BY c."authorId" ORDER BY '
            'c."likes" DESC NULLS LAST) AS "__rn" FROM "posts" c WHERE c."published" = $1) w '
            'WHERE w."__rn" > 1 AND w."__rn" <= 4) r0 ON r0."authorId" = t."_id"') in stmt["text"]
    assert stmt["text"].endswith('ORDER BY r0."__rn" ASC NULLS FIRST')
    assert stmt["params"] == [True]


@pytest.mark.parametrize("backend, expected", [
    ("sqlite", 'COALESCE(a0."v", 0) AS "postCount"'),
    ("mysql", 'AVG(CAST(c.`likes` AS DOUBLE))'),
    ("postgres", 'AVG(CAST(c."likes" AS DOUBLE PRECISION))'),
])
def test_aggregate_computed_fields(blog, backend, expected):
    stages = [lookup("_postCount", [{"$match": JOIN}]), lookup("_avgLikes", [{"$match": JOIN}]),
              {"$addFields": {"postCount": {}, "avgLikes": {}}}]
    (stmt,) = translate(blog, backend, stages)["stmt"]
    assert expected in stmt["text"].replace('a1."v"', 'a0."v"')
    always = [c["alias"] for c in stmt["rowShape"]["columns"] if c["always"]]
    assert always == ["postCount", "avgLikes"]


def test_the_lookup_extra_condition_drops_only_the_join_predicate(blog):
    sub = [{"$match": {"$and": [JOIN, {"published": True}, {"createdBy": "u1"}]}}]
    (stmt,) = translate(blog, "sqlite", [lookup("posts", sub)])["stmt"]
    assert 'ON r0."authorId" = t."_id" AND (r0."published" = ? AND r0."createdBy" = ?)' in stmt["text"]
    assert stmt["params"] == [True, "u1"]


def test_paging_with_a_to_many_join_pages_the_main_table_first(blog):
    (stmt,) = translate(blog, "sqlite", [lookup("posts", [{"$match": JOIN}]), {"$sort": {"name": 1}},
                                         {"$limit": 2}])["stmt"]
    assert 'FROM (SELECT t.* FROM "users" t ORDER BY t."name" ASC LIMIT ?) t LEFT JOIN "posts" r0' in stmt["text"]
    assert stmt["text"].endswith('ORDER BY t."name" ASC')


# Sort keys without a column are left to the host, never guessed.
UNMAPPED_SORTS = [
    ([{"$sort": {"meta": 1}}], {"code": "sortField", "field": "meta"}),
    ([lookup("posts", [{"$match": JOIN}]), {"$sort": {"posts.title": 1}}], {"field": "posts.title"}),
    ([lookup("author", [{"$match": JOIN}], "users"), {"$sort": {"author.tags": 1}}], {"field": "author.tags"}),
    ([lookup("posts", [{"$match": JOIN}, {"$sort": {"labels": 1}}])], {"field": "labels", "relation": "posts"}),
]


@pytest.mark.parametrize("stages, entry", UNMAPPED_SORTS)
def test_sort_keys_without_a_column_are_reported_unsupported(blog, stages, entry):
    from_posts = stages[0].get("$lookup", {}).get("as") == "author"
    out = translate(blog, "sqlite", stages, "posts" if from_posts else "users")
    (unsupported,) = out["unsupported"]
    assert entry.items() <= unsupported.items()
    assert unsupported["reason"] == "$sort 字段无法映射到有效列，需 Host 侧兜底排序"
    assert "ORDER BY" not in out["stmt"][0]["text"]
    assert out["warnings"] == [f"$sort 字段 {entry['field']} 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序"]

UNORDERED_SORT = ("$sort 的多个键未按键名升序给出：排序对象按键名保存，会改按 {} 的先后排序而非所给先后（拒绝静默换序）；"
                  "排序优先级与键名顺序一致时请按键名升序给出各键，否则只按首要键排序，其余先后由 Host 在结果上排定")

REFUSALS = [
    ([{"$facet": {}}], "SQL 后端暂不支持的聚合阶段 $facet"),
    ([{"$bucket": {}}], "SQL 后端暂不支持的聚合阶段 $bucket：拒绝静默忽略后返回未聚合的原始行"),
    ([5], "SQL 后端暂不支持的聚合阶段 ?：拒绝静默忽略后返回未聚合的原始行"),
    ([lookup("posts", [{"$match": JOIN}]), {"$unwind": "$posts"}],
     "SQL 后端不支持的 $unwind 路径 posts（非 one 关系 $lookup 产物）"),
    ([{"$addFields": {"x": 1}}], "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行"),
    ([{"$project": {"tags": 1}}], 'SQL 后端不支持投影 object/array 字段 "tags"（无对应列；D2：绝不静默返回残缺结果）'),
    ([lookup("posts", [{"$match": JOIN}, {"$sort": {"labels": 1}}, {"$limit": 2}])],
     "$lookup 关系 posts 的子 $sort 字段 labels 无法映射到本层标量列，窗口函数下推不支持"),
    ([lookup("posts", [{"$match": JOIN}, {"$project": {"labels": 1}}])],
     'SQL 后端不支持投影 object/array 字段 "labels"（无对应列；D2：绝不静默返回残缺结果）'),
    ([lookup("byTags", [{"$match": JOIN}])],
     "$lookup 关系 byTags 的本地字段 tags 无对应标量列（object/array 字段），SQL 后端无法 JOIN"),
    ([lookup("posts", [{"$match": {"$and": [JOIN, {"author": {"$exists": True}}]}}])],
     '关系 "posts" 的 $condition 不支持关系聚合谓词 "author"（关系聚合谓词仅可用于根 $condition）'),
    ([lookup("_topTag", [{"$match": JOIN}])], '计算列 "topTag" 的聚合字段 labels 无法映射到关系 posts 的标量列'),
    ([lookup("posts", [{"$match": JOIN}, {"$group": {"_id": None}}])],
     "SQL 后端暂不支持的聚合阶段 $group：拒绝静默忽略后返回未聚合的原始行"),
    # Objects keep keys in name order: a priority given otherwise would be
    # written into ORDER BY in name order.
    ([{"$sort": {"name": -1, "age": 1}}], UNORDERED_SORT.format('"age", "name"')),
    ([lookup("posts", [{"$match": JOIN}, {"$sort": {"title": 1, "likes": -1}}])],
     UNORDERED_SORT.format('"likes", "title"')),
]


@pytest.mark.parametrize("stages, message", REFUSALS)
def test_refusals(blog, stages, message):
    with pytest.raises(RuntimeError) as err:
        translate(blog, "mysql", stages)
    assert str(err.value) == message


def test_a_lookup_that_matches_no_relation_is_skipped_with_a_warning(blog):
    out = translate(blog, "sqlite", [lookup("nope", [], "nowhere")])
    assert out["warnings"] == ["$lookup 关系 nope 无法匹配 schema，跳过 JOIN"]
    assert "JOIN" not in out["stmt"][0]["text"]


def test_relation_predicates_in_a_relation_condition_are_refused_when_planned(blog):
    with pytest.raises(RuntimeError, match='关系 "posts" 的 \\$condition 不支持关系聚合谓词 "author"'):
        blog.plan_query("User { posts($condition: @c) { title } }", {"c": {"$or": [{"author": {"$exists": True}}]}})
