#include "methods/methods.h"

namespace quorvel::py {

std::vector<MethodArea> method_areas() {
  return {
      require_context_methods(),
      federation_methods(),
      dialect_methods(),
      query_methods(),
      finalize_methods(),
      compute_methods(),
      post_process_methods(),
      pipeline_methods(),
      schema_methods(),
      datasource_methods(),
      perm_methods(),
      write_methods(),
      update_remove_methods(),
      catalog_methods(),
  };
}

MethodTable::MethodTable(std::initializer_list<Entry> entries) {
  docs_.reserve(entries.size());
  defs_.reserve(entries.size());
  for (const Entry& e : entries) {
    docs_.push_back(e.doc);
    defs_.push_back(QV_METHOD(e.name, e.fn, docs_.back().c_str()));
  }
}

}  // namespace quorvel::py
