// Refusals the select translators share: a stage, $unwind or join the SQL
// side cannot express is refused rather than run without it.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kUnsupportedStage = "SQL 后端暂不支持的聚合阶段 ";
inline constexpr std::string_view kRawRowsTail = "：拒绝静默忽略后返回未聚合的原始行";
inline constexpr std::string_view kNoScalarColumn = "无对应标量列（object/array 字段），SQL 后端无法 JOIN";

// `SQL 后端暂不支持的聚合阶段 {name}：拒绝静默忽略后返回未聚合的原始行`
inline std::string unsupported_stage(std::string_view name) {
  return std::string(kUnsupportedStage) + std::string(name) + std::string(kRawRowsTail);
}

// `SQL 后端不支持的 $unwind 路径 {path}（非 one 关系 $lookup 产物）`
inline std::string unsupported_unwind(std::string_view path) {
  return "SQL 后端不支持的 $unwind 路径 " + std::string(path) + "（非 one 关系 $lookup 产物）";
}

}  // namespace quorvel
