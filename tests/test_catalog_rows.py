"""Schema definitions derived from catalogue rows, and overlays laid over them."""
import pytest


def field(type_, required=False):
    return {"required": required, "type": type_}


KEY = field("string", True)


def rel(model, type_, local, foreign):
    return {"foreignField": foreign, "localField": local, "model": model, "type": type_}


def defn(name, fields=None, relations=None, namespace=None):
    out = {"collection": name, "fields": fields or {}, "idPrefix": "", "name": name,
           "relations": relations or {}, "timestamps": False}
    if namespace is not None:
        out["namespace"] = namespace
    return out


def col(table, name, type_="TEXT", **flags):
    return {"table": table, "name": name, "type": type_, **flags}


def test_users_and_posts(reg):
    rows = {
        "tables": [{"name": "users"}, {"name": "posts"}],
        "columns": [
            col("users", "id", "INTEGER", pk=1), col("users", "email", "VARCHAR", notnull=1),
            {"table": "posts", "name": "id", "pk": 1}, col("posts", "user_id", "BIGINT"),
            col("posts", "tags_list"), col("posts", "meta", "JSONB"),
        ],
        "fks": [{"table": "posts", "column": "user_id", "refTable": "users"}],
        "indexes": [{"anything": 1}],
    }
    assert reg.schema_from_rows(rows, "sqlite") == [
        defn("posts", {"_id": KEY, "meta": field("object"), "tags_list": field("array"), "user_id": field("number")},
             {"users": rel("users", "one", "user_id", "_id")}),
        defn("users", {"_id": KEY, "email": field("string", True)}, {"posts": rel("posts", "many", "_id", "user_id")}),
    ]


TYPES = [
    # (column name, declared type, field type): the first rule that applies wins.
    ("settings_object", "TEXT", "object"),
    ("ids_list", "INTEGER", "array"),
    ("m", "jsonb", "object"),
    ("m", "MEDIUMOBJECT", "object"),
    ("m", "ARRAY", "array"),
    ("m", "json_array", "object"),
    ("n", "tinyint", "number"),
    ("n", "numeric(10,2)", "number"),
    ("n", "Decimal", "number"),
    ("n", "real", "number"),
    ("n", "float8", "number"),
    ("n", "double precision", "number"),
    ("n", "POINT", "number"),
    ("n", "interval", "number"),
    ("b", "boolean", "boolean"),
    ("d", "date", "date"),
    ("d", "timestamp with time zone", "date"),
    ("d", "datetime", "date"),
    ("d", "time", "date"),
    ("s", "varchar(20)", "string"),
    ("s", "", "string"),
    ("s", None, "string"),
    ("s", 5, "string"),
    ("straße", "TEXT", "string"),
]


def test_type_mapping(reg):
    rows = {"tables": [{"name": f"t{i}"} for i in range(len(TYPES))],
            "columns": [{"table": f"t{i}", "name": n, "type": t} for i, (n, t, _) in enumerate(TYPES)]}
    got = {d["name"]: d["fields"] for d in reg.schema_from_rows(rows, "postgres")}
    for i, (name, declared, expected) in enumerate(TYPES):
        assert got[f"t{i}"] == {name: field(expected)}, (name, declared)


def one(*columns, **rows):
    """Rows of a single table t, with further members as given."""
    return {"tables": [{"name": "t"}], "columns": list(columns), **rows}


# Malformed rows fall back to defaults; none of them is an error.
MALFORMED = [
    ("no members", {}, []),
    ("members that are not arrays", {"tables": {"name": "t"}, "columns": "x", "fks": None}, []),
    ("tables without a usable name are skipped",
     {"tables": [1, None, {}, {"name": ""}, {"name": 3}, {"name": "t"}]}, [defn("t")]),
    ("columns of no table", one(
        {"name": "a"}, {"table": 1, "name": "b"}, "not a column", col("u", "c"), col("t", "d")),
     [defn("t", {"d": field("string")})]),
    ("a column without a name or type", one({"table": "t"}), [defn("t", {"": field("string")})]),
    ("flags count only as integers other than 0", one(
        col("t", "a", notnull=-1), col("t", "b", notnull=True), col("t", "c", notnull=1.0),
        col("t", "d", notnull="1"), col("t", "e", notnull=0), col("t", "f", pk=1.0), col("t", "g", pk=True)),
     [defn("t", {"a": field("string", True), "b": field("string"), "c": field("string"), "d": field("string"),
                 "e": field("string"), "f": field("string"), "g": field("string")})]),
    ("a key column is _id whatever its name and type; several collapse into one", one(
        col("t", "k1", "INTEGER", pk=1), col("t", "k2", "DATE", pk=2, notnull=0)),
     [defn("t", {"_id": KEY})]),
    ("a later column of the same name replaces the earlier", one(
        col("t", "a", "INT", notnull=1), col("t", "a", "BOOLEAN")), [defn("t", {"a": field("boolean")})]),
    ("tables of the same name collapse; the last one wins",
     {"tables": [{"name": "t", "namespace": "one"}, {"name": "t", "namespace": "two"}], "columns": [col("t", "a")]},
     [defn("t", {"a": field("string")}, namespace="two")]),
    ("an empty or non-string namespace is none",
     {"tables": [{"name": "a", "namespace": ""}, {"name": "b", "namespace": 7}]}, [defn("a"), defn("b")]),
    ("names sort by their bytes",
     {"tables": [{"name": "b"}, {"name": "B"}, {"name": "é"}, {"name": "_"}]},
     [defn("B"), defn("_"), defn("b"), defn("é")]),
    ("foreign keys without a column or a target are skipped",
     {"tables": [{"name": "t"}, {"name": "u"}],
      "fks": [{"table": "t", "refTable": "u"}, {"table": "t", "column": "x", "refTable": ""},
              {"table": "t", "column": "x", "refTable": 5}, {"column": "x", "refTable": "u"}]},
     [defn("t"), defn("u")]),
    ("a non-string refColumn means _id; an empty one stays empty",
     {"tables": [{"name": "t"}, {"name": "u"}, {"name": "v"}],
      "fks": [{"table": "t", "column": "u_id", "refTable": "u", "refColumn": 1},
              {"table": "t", "column": "v_ref", "refTable": "v", "refColumn": ""}]},
     [defn("t", relations={"u": rel("u", "one", "u_id", "_id"), "v": rel("v", "one", "v_ref", "")}),
      defn("u", relations={"t": rel("t", "many", "_id", "u_id")}),
      defn("v", relations={"t": rel("t", "many", "", "v_ref")})]),
    ("a key to a table not given yields the forward relation only",
     {"tables": [{"name": "t"}], "fks": [{"table": "t", "column": "x_id", "refTable": "x", "refColumn": "code"}]},
     [defn("t", relations={"x": rel("x", "one", "x_id", "code")})]),
    ("keys to the same table overwrite each other",
     {"tables": [{"name": "t"}, {"name": "u"}],
      "fks": [{"table": "t", "column": "a", "refTable": "u"}, {"table": "t", "column": "b", "refTable": "u"}]},
     [defn("t", relations={"u": rel("u", "one", "b", "_id")}),
      defn("u", relations={"t": rel("t", "many", "_id", "b")})]),
    ("two tables keyed to each other: the reverse relations replace the forward ones",
     {"tables": [{"name": "a"}, {"name": "b"}],
      "fks": [{"table": "a", "column": "b_id", "refTable": "b"}, {"table": "b", "column": "a_id", "refTable": "a"}]},
     [defn("a", relations={"b": rel("b", "many", "_id", "a_id")}),
      defn("b", relations={"a": rel("a", "many", "_id", "b_id")})]),
    # A key column is stored as _id, so a relation naming it must say _id to find anything.
    ("a referenced key column becomes _id, another referenced column stays",
     {"tables": [{"name": "posts"}, {"name": "users"}, {"name": "mails"}],
      "columns": [col("users", "id", "INTEGER", pk=1), col("mails", "address"), col("posts", "by"), col("posts", "to")],
      "fks": [{"table": "posts", "column": "by", "refTable": "users", "refColumn": "id"},
              {"table": "posts", "column": "to", "refTable": "mails", "refColumn": "address"}]},
     [defn("mails", {"address": field("string")}, {"posts": rel("posts", "many", "address", "to")}),
      defn("posts", {"by": field("string"), "to": field("string")},
           {"mails": rel("mails", "one", "to", "address"), "users": rel("users", "one", "by", "_id")}),
      defn("users", {"_id": KEY}, {"posts": rel("posts", "many", "_id", "by")})]),
    ("a key column on either side of a foreign key becomes _id",
     {"tables": [{"name": "profiles"}, {"name": "users"}],
      "columns": [col("users", "id", pk=1), col("profiles", "user_id", pk=1)],
      "fks": [{"table": "profiles", "column": "user_id", "refTable": "users", "refColumn": "id"}]},
     [defn("profiles", {"_id": KEY}, {"users": rel("users", "one", "_id", "_id")}),
      defn("users", {"_id": KEY}, {"profiles": rel("profiles", "many", "_id", "_id")})]),
]


@pytest.mark.parametrize("rows, expected", [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_rows_fall_back(reg, rows, expected):
    assert reg.schema_from_rows(rows, "mysql") == expected


def test_not_an_object_is_no_rows(reg):
    assert reg.schema_from_rows([{"tables": [{"name": "t"}]}], "sqlite") == []
    assert reg.schema_from_rows(None, "sqlite") == []


def test_backend_names(reg):
    rows = {"tables": [{"name": "t"}]}
    assert reg.schema_from_rows(rows, "PG") == reg.schema_from_rows(rows, "sqlite")
    with pytest.raises(RuntimeError) as err:
        reg.schema_from_rows(rows, "MariaDB")
    assert err.value.args == ("不支持的后端: MariaDB",)
    with pytest.raises(TypeError, match="argument 'backend' must be str"):
        reg.schema_from_rows(rows, None)
    with pytest.raises(TypeError):
        reg.schema_from_rows({"tables": [object()]}, "sqlite")


def test_derived_definitions_register(reg):
    rows = {"tables": [{"name": "users"}, {"name": "posts", "namespace": "blog"}],
            "columns": [col("users", "_id", pk=1), col("posts", "user_id")],
            "fks": [{"table": "posts", "column": "user_id", "refTable": "users"}]}
    for d in reg.schema_from_rows(rows, "sqlite"):
        reg.register(d)
    assert reg.list() == ["posts", "postsDeleted", "users", "usersDeleted"]


B = {"name": "B", "fields": {"email": {"required": True, "type": "string"}, "age": "int"},
     "relations": {"r": {"model": "X"}, "s": {"model": "Y"}}, "timestamps": False, "namespace": "n",
     "indexes": [{"email": 1}], "read": ["a"]}

OVERLAYS = [
    ("base [A, B], overlay [B', C]: merged in base order, then the overlay-only ones",
     [{"name": "A"}, B], [{"name": "B", "write": ["w"]}, {"name": "C", "x": 1}],
     [{"name": "A"}, {**B, "write": ["w"]}, {"name": "C", "x": 1}]),
    ("fields and relations are replaced entry by entry, whole; the rest stays",
     [B], [{"name": "B", "fields": {"email": {"type": "string", "write": ["admin"]}, "new": "bool"},
            "relations": {"s": {"model": "Z", "type": "one"}}}],
     [{**B, "fields": {"email": {"type": "string", "write": ["admin"]}, "age": "int", "new": "bool"},
       "relations": {"r": {"model": "X"}, "s": {"model": "Z", "type": "one"}}}]),
    ("read, write, idPrefix, collection, computes and indexes are replaced or added",
     [B], [{"name": "B", "read": None, "write": [], "idPrefix": "b_", "collection": "bs",
            "computes": {"c": {"fn": True}}, "indexes": [{"age": -1}]}],
     [{**B, "read": None, "write": [], "idPrefix": "b_", "collection": "bs",
       "computes": {"c": {"fn": True}}, "indexes": [{"age": -1}]}]),
    ("every other overlay member is ignored",
     [B], [{"name": "B", "timestamps": True, "namespace": "m", "datasource": "pg", "_isArchive": True}], [B]),
    ("a base without fields gains none; a non-object fields member becomes the overlay's",
     [{"name": "A"}, {"name": "B", "fields": "x", "relations": None}],
     [{"name": "A", "fields": {"f": "string"}}, {"name": "B", "fields": {"f": "string"}, "relations": 3}],
     [{"name": "A"}, {"name": "B", "fields": {"f": "string"}, "relations": {}}]),
    ("only the first overlay of a name is used; overlay-only repeats are all added",
     [{"name": "A"}], [{"name": "A", "read": [1]}, {"name": "A", "read": [2]}, {"name": "C"}, {"name": "C", "v": 2}],
     [{"name": "A", "read": [1]}, {"name": "C"}, {"name": "C", "v": 2}]),
    ("two bases of one name both take the overlay",
     [{"name": "A", "v": 1}, {"name": "A", "v": 2}], [{"name": "A", "idPrefix": "p"}],
     [{"name": "A", "v": 1, "idPrefix": "p"}, {"name": "A", "v": 2, "idPrefix": "p"}]),
    ("definitions without a string name pair under the empty name",
     [{"fields": {}}, 5], [{"name": 1, "fields": {"f": "int"}}, "x"],
     [{"fields": {"f": "int"}}, 5]),
    ("an overlay that is not an object changes nothing", [{"name": ""}], ["x"], [{"name": ""}]),
    ("an empty side", [], [{"name": "X"}], [{"name": "X"}]),
    ("the other empty side", [{"name": "X"}], [], [{"name": "X"}]),
    ("values that are not arrays count as empty", {"name": "X"}, None, []),
]


@pytest.mark.parametrize("base, overlay, expected", [c[1:] for c in OVERLAYS], ids=[c[0] for c in OVERLAYS])
def test_merge_schema(reg, base, overlay, expected):
    assert reg.merge_schema(base, overlay) == expected


def test_merge_leaves_the_arguments_alone(reg):
    base, overlay = [{"name": "B", "fields": {"a": "int"}}], [{"name": "B", "fields": {"b": "int"}}]
    merged = reg.merge_schema(base, overlay)
    merged[0]["fields"]["c"] = "int"
    assert base == [{"name": "B", "fields": {"a": "int"}}] and overlay == [{"name": "B", "fields": {"b": "int"}}]
