"""SQLite: the main database and attached ones (each attached schema name is
a namespace)."""
from __future__ import annotations

from typing import Dict, Iterable, List, Tuple

from ._rows import (CatalogRows, ColumnRow, Connection, ForeignKeyRow, add_namespace, column_row, empty_rows, fetch,
                    fk_row)

DEFAULT_NAMESPACE = "main"

_TABLES = (
    "SELECT name FROM pragma_table_list WHERE schema = ? AND type = 'table' "
    "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"
)
_COLUMNS = 'SELECT name, type, "notnull", pk FROM pragma_table_info(?, ?) ORDER BY cid'
_FKS = 'SELECT id, "from", "table", "to" FROM pragma_foreign_key_list(?, ?) ORDER BY id, seq'


def read_sqlite(conn: Connection, namespaces: Iterable[str] | None = None) -> CatalogRows:
    """Reads the catalogue of a sqlite3 connection (SQLite 3.37 or later).

    `namespaces` names the schemas to read ("main", attached names); by
    default only "main". Tables of "main" carry no namespace."""
    out = empty_rows()
    for ns in [DEFAULT_NAMESPACE] if namespaces is None else list(namespaces):
        tables = [name for (name,) in fetch(conn, _TABLES, (ns,))]
        columns: List[ColumnRow] = []
        fks: List[ForeignKeyRow] = []
        for table in tables:
            columns.extend(column_row(table, *row) for row in fetch(conn, _COLUMNS, (table, ns)))
            fks.extend(_single_column_keys(table, fetch(conn, _FKS, (table, ns))))
        add_namespace(out, None if ns == DEFAULT_NAMESPACE else ns, tables, columns, fks)
    return out


def _single_column_keys(table: str, rows: List[Tuple[object, ...]]) -> List[ForeignKeyRow]:
    """One row per column of each key: keys of several columns are left out."""
    by_id: Dict[object, List[Tuple[object, ...]]] = {}
    for row in rows:
        by_id.setdefault(row[0], []).append(row)
    keys = []
    for parts in by_id.values():
        if len(parts) == 1:
            _, src, ref, to = parts[0]
            keys.append(fk_row(table, str(src), str(ref), None if to is None else str(to)))
    return keys
