"""Schemas shared by the write-planning tests."""

NOTE = {  # creator-only: every user writes only their own notes
    "name": "Note",
    "collection": "notes",
    "idPrefix": "n_",
    "write": ["creator"],
    "fields": {"title": "string", "n": "int", "tags": "array",
               "secret": {"type": "string", "write": ["admin"]},
               # declared so that reads return it; only administrators may change it
               "createdBy": {"type": "string", "write": ["admin"]}},
}

PLAIN = {  # no prefix, no timestamps, no rules
    "name": "Plain",
    "collection": "plain",
    "timestamps": False,
    "fields": {"name": "string", "n": "int"},
}

ORDER = {
    "name": "Order",
    "collection": "orders",
    "idPrefix": "o_",
    "timestamps": False,
    "fields": {"no": "int", "email": "string"},
    "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
    "relations": {
        "lines": {"model": "Line", "type": "many", "localField": "_id", "foreignField": "orderId"},
        "invoice": {"model": "Invoice", "type": "one", "localField": "_id", "foreignField": "orderId"},
        "audit": {"model": "Line", "type": "many", "localField": "_id", "foreignField": "orderId",
                  "read": ["auditor"]},
    },
}

LINE = {
    "name": "Line",
    "collection": "lines",
    "idPrefix": "l_",
    "timestamps": False,
    "fields": {"sku": "string", "orderId": "string"},
    "relations": {"parts": {"model": "Part", "type": "many", "localField": "_id", "foreignField": "lineId"}},
}

PART = {"name": "Part", "collection": "parts", "idPrefix": "p_", "timestamps": False,
        "fields": {"code": "string", "lineId": "string"}}

INVOICE = {"name": "Invoice", "collection": "invoices", "idPrefix": "i_", "timestamps": False,
           "fields": {"total": "int", "orderId": "string"},
           "indexes": [{"keys": {"orderId": 1}, "options": {"unique": True}}]}

ALL = [NOTE, PLAIN, ORDER, LINE, PART, INVOICE]


def archive_of(defn):
    """The definition the registry derives for a schema's archive."""
    return {"name": defn["name"] + "Deleted", "collection": defn.get("collection", defn["name"]) + "_deleted",
            "fields": {**defn.get("fields", {}), "deletedAt": "number"}}


def unique_keys(defn):
    """(collection, [fields]) of each unique index the definition declares."""
    return [(defn.get("collection", defn["name"]), list(index["keys"]))
            for index in defn.get("indexes", []) if index.get("options", {}).get("unique")]
