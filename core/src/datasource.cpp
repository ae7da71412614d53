/*
 * Maps kind names to DataSource kinds and keeps the configured named sources. Kind text is
 * lowercased: "mongo" and "mongodb" map directly, and any other name goes through Backend::parse,
 * whose name then selects the kind from kKinds. The configuration is a vector of name/source pairs
 * searched linearly. resolve tries the declared name, then "default", then Mongo.
 */
#include "datasource.h"

#include <array>

#include "dialect/backend.h"

namespace quorvel {

namespace {

struct NamedKind {
  DataSource::Kind kind;
  std::string_view name;
};

// The SQL names are the backends' own names (Backend::name).
constexpr std::array<NamedKind, 4> kKinds = {{
    {DataSource::Kind::Mongo, "mongo"},
    {DataSource::Kind::MySql, "mysql"},
    {DataSource::Kind::Postgres, "postgres"},
    {DataSource::Kind::Sqlite, "sqlite"},
}};

// An unmatched name falls back to Mongo; from_kind only passes names returned by Backend::name.
DataSource::Kind kind_named(std::string_view name) {
  for (const NamedKind& k : kKinds)
    if (k.name == name) return k.kind;
  return DataSource::Kind::Mongo;
}

}  // namespace

// The SQL kinds are read exactly as the translator reads backend names.
Result<DataSource> DataSource::from_kind(std::string_view kind) {
  std::string lower = ascii_lower(kind);
  // For example, "MongoDB" lowercases to "mongodb" and maps to Mongo without consulting the
  // backend parser.
  if (lower == "mongo" || lower == "mongodb") return DataSource(Kind::Mongo);
  Result<Backend> backend = Backend::parse(lower);
  if (!backend) return backend.err();
  return DataSource(kind_named(backend->name()));
}

std::string_view DataSource::name() const {
  for (const NamedKind& k : kKinds)
    if (k.kind == kind_) return k.name;
  return "mongo";
}

Result<DataSourceConfig> DataSourceConfig::from_json(const Value& v) {
  DataSourceConfig config;
  const Value* sources = v.get("sources");
  const Object* o = sources ? sources->if_object() : nullptr;
  // A missing or non-object "sources" gives an empty configuration rather than an error.
  if (!o) return config;
  config.entries_.reserve(o->size());
  // Object keys are unique, so entries append without a search.
  for (const auto& [name, kind] : *o) {
    const std::string* text = kind.if_string();
    // The first entry with a bad kind fails the whole configuration.
    if (!text) return Err("数据源 " + name + " 的 kind 必须是字符串");
    Result<DataSource> source = DataSource::from_kind(*text);
    if (!source) return source.err();
    config.entries_.emplace_back(name, *source);
  }
  return config;
}

void DataSourceConfig::register_source(std::string name, DataSource source) {
  // Registering an existing name replaces its source in place and keeps its position.
  for (Entry& e : entries_) {
    if (e.first == name) {
      e.second = source;
      return;
    }
  }
  entries_.emplace_back(std::move(name), source);
}

const DataSourceConfig::Entry* DataSourceConfig::find(std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.first == name) return &e;
  return nullptr;
}

Result<DataSource> DataSourceConfig::resolve(const std::string* declared) const {
  if (declared) {
    if (const Entry* e = find(*declared)) return e->second;
    // A declared name missing from the configuration is an error; it does not fall back to
    // "default".
    return Err("schema 绑定的数据源未在配置中声明: " + *declared);
  }
  if (const Entry* e = find("default")) return e->second;
  return DataSource(DataSource::Kind::Mongo);
}

}  // namespace quorvel
