#include "pipeline/paths.h"

#include <algorithm>
#include <vector>

namespace quorvel {

bool path_less(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '.') return true;
    if (b[i] == '.') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

namespace {

bool any_dotted(const PathSet& paths) {
  return std::any_of(paths.begin(), paths.end(),
                     [](std::string_view path) { return path.find('.') != std::string_view::npos; });
}

}  // namespace

void drop_covered_paths(PathSet& paths) {
  // Only a dotted path can lie below another: most selections have none.
  if (!any_dotted(paths)) return;
  // In path order the paths below a path follow it directly, so one pass
  // against the last uncovered path finds them all.
  std::vector<std::string_view> ordered(paths.begin(), paths.end());
  std::sort(ordered.begin(), ordered.end(), path_less);
  PathSet covered;
  std::string_view outer;
  bool have_outer = false;
  for (std::string_view path : ordered) {
    if (have_outer && path.size() > outer.size() && path[outer.size()] == '.' && path.starts_with(outer))
      covered.insert(path);
    else
      outer = path, have_outer = true;
  }
  paths.erase_if([&](std::string_view path) { return covered.contains(path); });
}

}  // namespace quorvel
