"""SQL write translation against SQLAlchemy Core building and compiling the
same statements: an "insertMany" of 1000 documents and an "updateMany" with a
10-member $set (each with its presence-list upkeep)."""
import quorvel_py

from common import compare, print_table

FIELDS = [f"f{i}" for i in range(10)]
BACKENDS = ["postgres", "mysql", "sqlite"]


def documents(n=1000):
    docs = []
    for i in range(n):
        doc = {"_id": f"d{i:05d}"}
        for j, f in enumerate(FIELDS):
            if (i + j) % 7:  # some members absent, so rows differ
                doc[f] = i * j if j % 2 else f"v{i}-{j}"
        docs.append(doc)
    return docs


def presence(doc):
    return "," + "".join(f"{k}," for k in sorted(doc))


def update_doc():
    return {"$set": {f: (i if i % 2 else f"s{i}") for i, f in enumerate(FIELDS)}}


FILTER = {"f1": {"$gt": 3}, "f2": "x"}


def sqlalchemy_insert(sa, table, docs):
    names = sorted({k for d in docs for k in d})
    rows = [{**{n: d.get(n) for n in names}, "__present": presence(d)} for d in docs]
    return sa.insert(table).values(rows)


def sqlalchemy_update(sa, table, update):
    present = sa.func.coalesce(table.c.__present, ",")
    sets = update["$set"]
    for name in sets:
        present = sa.func.replace(present, f",{name},", ",")
    for name in sets:
        present = sa.func.concat(present, f",{name},")
    values = {**sets, "__present": present}
    return sa.update(table).where(sa.and_(table.c.f1 > FILTER["f1"]["$gt"], table.c.f2 == FILTER["f2"])).values(values)


def cases():
    import sqlalchemy as sa
    from sqlalchemy.dialects import mysql, postgresql, sqlite

    reg = quorvel_py.Registry()
    reg.register({"name": "Item", "collection": "items", "timestamps": False,
                  "fields": {"_id": "string", **{f: ("int" if i % 2 else "string") for i, f in enumerate(FIELDS)}}})
    meta = sa.MetaData()
    table = sa.Table("items", meta, sa.Column("_id", sa.String, primary_key=True),
                     *(sa.Column(f, sa.Integer if i % 2 else sa.String) for i, f in enumerate(FIELDS)),
                     sa.Column("__present", sa.String))
    docs = documents()
    insert_cmd = {"kind": "insertMany", "collection": "items", "docs": docs}
    update_cmd = {"kind": "updateMany", "collection": "items", "filter": FILTER, "update": update_doc()}
    dialects = {"postgres": postgresql.dialect(), "mysql": mysql.dialect(), "sqlite": sqlite.dialect()}
    rows = []
    for name in BACKENDS:
        dialect = dialects[name]
        (ours_stmt,) = reg.dialect_translate(name, insert_cmd)["stmt"]
        compiled = sqlalchemy_insert(sa, table, docs).compile(dialect=dialect)
        assert len(compiled.params) == len(ours_stmt["params"])
        rows += compare(f"translate insertMany, 1000 documents ({name})",
                        lambda: reg.dialect_translate(name, insert_cmd),
                        {"SQLAlchemy build+compile":
                         lambda: sqlalchemy_insert(sa, table, docs).compile(dialect=dialect).params}, rounds=5)

        rows += compare(f"translate updateMany, 10-member $set ({name})",
                        lambda: reg.dialect_translate(name, update_cmd),
                        {"SQLAlchemy build+compile":
                         lambda: sqlalchemy_update(sa, table, update_doc()).compile(dialect=dialect).params})
    return rows


def main():
    print_table("SQL write translation", cases())


if __name__ == "__main__":
    main()
