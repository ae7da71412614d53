"""The shape of federated plans: units, edges, notices and refusals."""
import pytest

import quorvel_py

MYSQL2 = {"sources": {"default": "mongo", "crm": "mysql", "users": "mongo"}}


def schemas(**over):
    base = {
        "Post": {"fields": {"title": "string", "authorId": "string", "tagIds": "array"},
                 "relations": {
                     "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                     "comments": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "postId"},
                     "tags": {"model": "User", "type": "many", "localField": "tagIds", "foreignField": "_id"}}},
        "Comment": {"fields": {"text": "string", "postId": "string", "writerId": "string"},
                    "relations": {"writer": {"model": "User", "type": "one", "localField": "writerId",
                                             "foreignField": "_id"}}},
        "User": {"datasource": "users", "fields": {"name": "string", "teamId": "string"},
                 "relations": {"team": {"model": "Team", "type": "one", "localField": "teamId",
                                        "foreignField": "_id"}}},
        "Team": {"datasource": "teams", "fields": {"label": "string"}},
    }
    for name, extra in over.items():
        base[name] = dict(base[name], **extra)
    reg = quorvel_py.Registry()
    for name, defn in base.items():
        reg.register(dict(defn, name=name))
    return reg


def projection(unit):
    (cmd,) = unit["commands"]
    return cmd["projection"] if cmd["kind"] == "find" else cmd["pipeline"][-1]["$project"]


def test_worked_example():
    reg = schemas()
    plan = reg.plan_federated("Post { title author { name } comments { text } }")
    assert (plan["v"], plan["kind"], plan["root"], plan["degraded"]) == (2, "federated", "Post", [])
    assert [(u["key"], u["source"], u["namespace"], u["model"]) for u in plan["sources"]] == [
        ("0", "default", None, "Post"), ("1", "users", None, "User")]
    assert plan["join"] == {"type": "hash", "edges": [
        {"parent": "Post", "rel": "author", "local": "authorId", "foreign": "_id", "cardinality": "one",
         "path": [], "key": "1"}]}
    root, user = plan["sources"]
    assert user["commands"] == reg.plan_query("User { name }")["commands"]
    assert "author" not in projection(root) and projection(root)["authorId"] == 1
    # the post-processing tree is the one before the cut
    assert set(plan["postprocess"]["ast"]["relations"]) == {"author", "comments"}


def test_without_cross_source_relations_one_unit_like_plan_query():
    reg = schemas()
    plan = reg.plan_federated("Post { title comments { text } }", None, {"userId": "u1"})
    single = reg.plan_query("Post { title comments { text } }", None, {"userId": "u1"})
    assert [u["key"] for u in plan["sources"]] == ["0"] and plan["join"]["edges"] == [] and plan["degraded"] == []
    assert plan["sources"][0]["commands"] == single["commands"]
    assert plan["postprocess"] == single["postprocess"]


def test_owner_condition_of_the_root_unit_as_plan_query():
    reg = schemas(Post={"read": ["creator"]})
    ctx = {"userId": "u7", "roles": ["user"]}
    plan = reg.plan_federated("Post { title }", None, ctx)
    assert plan["sources"][0]["commands"] == reg.plan_query("Post { title }", None, ctx)["commands"]
    assert plan["sources"][0]["commands"][0]["filter"] == {"createdBy": "u7"}


def test_chain_of_cuts_orders_units_by_depth_and_edges_by_path():
    reg = schemas()
    plan = reg.plan_federated("Post { author { name team { label } } }")
    assert [u["key"] for u in plan["sources"]] == ["0", "2", "1"]
    assert [(e["rel"], e["path"], e["key"], e["parent"]) for e in plan["join"]["edges"]] == [
        ("author", [], "2", "Post"), ("team", ["author"], "1", "User")]
    # a root that selected only relations fetches the join key, not whole documents
    assert projection(plan["sources"][0]) == {"_id": 1, "authorId": 1}
    assert projection(plan["sources"][1]) == {"_id": 1, "name": 1, "teamId": 1}


def test_cut_below_a_staying_relation():
    plan = schemas().plan_federated("Post($sort: @s) { comments { text writer { name } } }",
                                    {"s": {"comments.writer.name": 1, "title": -1}})
    (edge,) = plan["join"]["edges"]
    assert (edge["parent"], edge["path"], edge["local"]) == ("Comment", ["comments"], "writerId")
    assert [n["message"] for n in plan["degraded"]] == ["跨源排序无法下推: comments.writer.name"]


@pytest.mark.parametrize("sort, notices", [
    ({"author.name": 1}, ["跨源排序无法下推: author.name"]),
    ({"author": 1, "title": 1}, ["跨源排序无法下推: author"]),
    ({"title": 1}, []),
    ({"authorId": 1}, []),
])
def test_cross_source_sort_notices(sort, notices):
    plan = schemas().plan_federated("Post($sort: @s) { title author { name } }", {"s": sort})
    assert [n["message"] for n in plan["degraded"]] == notices
    for n in plan["degraded"]:
        assert (n["code"], n["layer"], n["hint"]) == ("crossSourceSort", "federation",
                                                      "排序改用本源字段，或由 Host 在内存 join 后自行排序")


@pytest.mark.parametrize("params, notices", [
    ({"n": None}, []),
    ({"n": 5}, ["跨源关系 Post.author 的 $limit 无法按父下推"]),
    ({"n": 5, "s": {"name": 1}, "k": 1},
     ["跨源关系 Post.author 的 $sort 无法按父下推", "跨源关系 Post.author 的 $skip 无法按父下推",
      "跨源关系 Post.author 的 $limit 无法按父下推"]),
])
def test_child_paging_notices(params, notices):
    plan = schemas().plan_federated("Post { author($limit: @n, $sort: @s, $skip: @k) { name } }", params)
    assert [n["message"] for n in plan["degraded"]] == notices
    assert all(n["code"] == "crossSourceChildPaging" for n in plan["degraded"])


@pytest.mark.parametrize("config, cut", [
    ({"sources": {"default": "mysql", "users": "mysql"}}, False),
    ({"sources": {"default": "mongo", "users": "mongo"}}, True),
    (None, True),
])
def test_namespaces_of_one_source(config, cut):
    reg = schemas(User={"datasource": None, "namespace": "crm"})
    plan = reg.plan_federated("Post { author { name } }", None, None, config)
    assert len(plan["sources"]) == (2 if cut else 1)
    if cut:
        assert plan["sources"][1]["namespace"] == "crm"


def test_local_field_already_selected_or_id_adds_nothing():
    plan = schemas().plan_federated("Post { authorId title author { name } }")
    assert projection(plan["sources"][0]) == {"_id": 1, "authorId": 1, "title": 1}


@pytest.mark.parametrize("gql, params, message", [
    ("Post { title author { name } }", None, None),
    ("Post($condition: @c) { author { name } }", {"c": {"author": {"$exists": False}}},
     "关系聚合谓词引用了切分到其他数据源的关系 Post.author，无法在本数据源求值"),
    ("Post($condition: @c) { author { name } }", {"c": {"$or": [{"$not": {"author": {"$exists": True}}}]}},
     "关系聚合谓词引用了切分到其他数据源的关系 Post.author，无法在本数据源求值"),
    ("Post { author($condition: @c) { team { label } } }", {"c": {"team": {"$count": {"$gt": 0}}}},
     "关系聚合谓词引用了切分到其他数据源的关系 User.team，无法在本数据源求值"),
    ("Post { tags { name } }", None, '跨源关系 Post.tags 的本地字段是数组字段，内存 join 无法按元素匹配: "tagIds"'),
])
def test_refusals(gql, params, message):
    reg = schemas()
    if message is None:
        reg.plan_federated(gql, params)
        return
    with pytest.raises(RuntimeError) as err:
        reg.plan_federated(gql, params)
    assert str(err.value) == message


def test_cardinality_and_planner_errors():
    reg = schemas(Post={"relations": {"author": {"model": "User", "type": "many-to-many", "localField": "authorId",
                                                 "foreignField": "_id"}}})
    with pytest.raises(RuntimeError) as err:
        reg.plan_federated("Post { author { name } }")
    assert str(err.value) == '跨源关系 Post.author 的 cardinality 非法（须为 one/many，实际 "many-to-many"）'
    with pytest.raises(RuntimeError):
        reg.plan_federated("Post { title", None)
    # the data-source declaration is read before the query
    with pytest.raises(RuntimeError) as bad_config:
        reg.plan_federated("Post { title", None, None, {"sources": {"x": "oracle"}})
    assert "oracle" in str(bad_config.value)
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无访问权限$"):
        schemas(Post={"read": ["admin"]}).plan_federated("Post { title }", None, {"userId": "u", "roles": ["user"]})
    reg = schemas()
    reg.set_require_context(True)
    with pytest.raises(RuntimeError, match="^ERR_NO_CONTEXT:"):
        reg.plan_federated("Post { title }")
    with pytest.raises(RuntimeError, match="^ERR_NO_CONTEXT:"):
        reg.plan_federated("Post { title }", None, None, {"sources": {"default": "mongo"}})


def test_async_root_field_dependencies_survive_prepare():
    reg = quorvel_py.Registry()
    reg.register({"name": "Post", "fields": {"title": "string", "body": "string", "authorId": "string"},
                  "computes": {"summary": {"type": "string", "asyncFn": True, "depends": ["body"]}},
                  "relations": {"author": {"model": "User", "type": "one", "localField": "authorId",
                                           "foreignField": "_id"}}})
    reg.register({"name": "User", "datasource": "users", "fields": {"name": "string"}})
    gql = "Post { title summary author { name } }"
    plan = reg.plan_federated(gql)
    single = reg.plan_query(gql)
    assert plan["postprocess"]["inject"] == single["postprocess"]["inject"]
    assert "body" in projection(plan["sources"][0])
