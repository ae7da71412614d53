"""The catalogue rows that Registry.schema_from_rows reads, and what every
reader shares."""
from __future__ import annotations

from collections.abc import Mapping
from typing import Any, List, Sequence, Tuple, TypedDict

# A DB-API 2.0 connection of the engine's driver.
Connection = Any

# The presence list of documents stored by quorvel_py: bookkeeping of the
# store, not a field of the documents.
PRESENCE_COLUMN = "__present"


class _TableRequired(TypedDict):
    name: str


class TableRow(_TableRequired, total=False):
    namespace: str


class ColumnRow(TypedDict):
    table: str
    name: str
    type: str
    notnull: int
    pk: int


class _ForeignKeyRequired(TypedDict):
    table: str
    column: str
    refTable: str


class ForeignKeyRow(_ForeignKeyRequired, total=False):
    # Absent when the key names the referenced table only (its primary key).
    refColumn: str


class CatalogRows(TypedDict):
    tables: List[TableRow]
    columns: List[ColumnRow]
    fks: List[ForeignKeyRow]
    indexes: List[Any]


def empty_rows() -> CatalogRows:
    return {"tables": [], "columns": [], "fks": [], "indexes": []}


def fetch(conn: Connection, sql: str, params: Sequence[Any] = ()) -> List[Tuple[Any, ...]]:
    """Runs one catalogue query; rows come back as tuples in select order,
    whatever row type the connection's cursors make (every query names its
    columns apart, so rows made as dicts lose none)."""
    return fetch_named(conn, sql, params)[1]


def fetch_named(conn: Connection, sql: str, params: Sequence[Any] = ()) -> Tuple[List[str], List[Tuple[Any, ...]]]:
    """The result's column names (upper-cased) and its rows as tuples."""
    cur = conn.cursor()
    try:
        cur.execute(sql, tuple(params))
        names = [str(d[0]).upper() for d in cur.description or ()]
        rows = [tuple(r.values()) if isinstance(r, Mapping) else tuple(r) for r in cur.fetchall()]
    finally:
        cur.close()
    return names, rows


def table_row(name: str, namespace: str | None) -> TableRow:
    row: TableRow = {"name": name}
    if namespace:
        row["namespace"] = namespace
    return row


def column_row(table: str, name: str, type_: str, notnull: Any, pk: Any) -> ColumnRow:
    # The flags are read only when they are integers: booleans would not count.
    return {"table": table, "name": name, "type": type_ or "", "notnull": int(bool(notnull)), "pk": int(bool(pk))}


def fk_row(table: str, column: str, ref_table: str, ref_column: str | None) -> ForeignKeyRow:
    row: ForeignKeyRow = {"table": table, "column": column, "refTable": ref_table}
    if ref_column is not None:
        row["refColumn"] = ref_column
    return row


def add_namespace(out: CatalogRows, namespace: str | None, tables: Sequence[str],
                  columns: Sequence[ColumnRow], fks: Sequence[ForeignKeyRow]) -> None:
    """Adds one namespace's tables with their columns and keys; the columns and
    keys of anything that is not one of those tables are left out."""
    names = set(tables)
    out["tables"].extend(table_row(t, namespace) for t in tables)
    out["columns"].extend(c for c in columns if c["table"] in names and c["name"] != PRESENCE_COLUMN)
    out["fks"].extend(k for k in fks if k["table"] in names)
