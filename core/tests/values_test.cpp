/*
 * Checks the value model's behaviour: float text, compact dump with sorted keys, and Object's byte
 * ordering where the later duplicate wins. It also covers insert_absent, id_key, truthiness,
 * defaults by type name, condition validation and CoreError kinds. The last group checks Value
 * itself: very deep nesting, assignment from its own members, and equality that compares kind
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "bson.h"
#include "json/value.h"
#include "types.h"

namespace quorvel {
namespace {

// Plain decimals cover 0.00001 up to 1.5e15, while 1e-6 and 1e16 switch to exponent form. Whole
// numbers gain ".0" and -0.0 prints as "0.0". The digits are the shortest that read back to the
// same double, so 0.1 stays 0.1 while 0.30000000000000004 keeps every digit.
TEST(FloatText, FollowsExponentBoundaries) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e16"},
      {1.25e16, "1.25e16"},
      {std::pow(2.0, 64), "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(Value(c.value)), c.text) << c.text;
}

TEST(Dump, WritesCompactSortedText) {
  Object o = Object::from_entries({{"b", Value(1)}, {"a", Value("x\"\\\n\x01")}, {"b", Value(-2)}});
  EXPECT_EQ(dump(Value(Array{Value(), Value(true), Value(std::move(o))})),
            "[null,true,{\"a\":\"x\\\"\\\\\\n\\u0001\",\"b\":-2}]");
  EXPECT_EQ(dump(Value("é\x7f")), "\"é\x7f\"");
}

// Keys sort by bytes, so "B" (0x42) comes before "a" (0x61), which comes before the multibyte "é".
// set puts the new "A" in its sorted place and replaces "a".
TEST(Object, KeepsByteOrderAndLaterDuplicateWins) {
  Object o = Object::from_entries({{"é", Value(1)}, {"B", Value(2)}, {"a", Value(3)}, {"B", Value(4)}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "é"}));
  EXPECT_EQ(*o.find("B"), Value(4));
  o.set("A", Value(5));
  o.set("a", Value(6));
  EXPECT_EQ(dump(Value(o)), "{\"A\":5,\"B\":4,\"a\":6,\"é\":1}");
}

// Few entries are sorted in place and many through an index: both orders
// and both choices among repeated keys must agree.
TEST(Object, FromEntriesSortsFewAndManyAlike) {
  // With n = 3 there are two keys, k0 and k1. Entries are appended for i = 2, 1, 0, so k0 ends
  // with 0, the later entry.
  for (int n : {3, 16, 17, 40}) {
    std::vector<Object::Member> entries;
    for (int i = n - 1; i >= 0; --i) {
      std::string key = "k" + std::to_string(i % (n / 2 + 1));
      entries.emplace_back(key, Value(Array{Value(i), Value(key)}));
    }
    Object o = Object::from_entries(std::move(entries));
    std::vector<std::string> keys;
    for (const auto& [k, v] : o) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << n;
    EXPECT_EQ(keys.size(), static_cast<size_t>(n / 2 + 1)) << n;
    // Keys were appended from i = n-1 down: the later entry has the smaller i.
    for (const auto& [k, v] : o) EXPECT_EQ(v.as_array()[0], Value(std::stoi(k.substr(1)))) << n << k;
  }
}

// The present b and the null d are kept, a takes its first entry 2 rather than 3, and the new keys
// land in sorted order.
TEST(Object, InsertAbsentMergesOnceKeepingPresentAndFirstEntries) {
  Object o{{"b", Value(1)}, {"d", Value()}};
  std::vector<Object::Member> entries{{"e", Value(5)}, {"a", Value(2)}, {"b", Value(9)}, {"a", Value(3)}, {"c", Value(4)}};
  o.insert_absent(std::move(entries));
  EXPECT_EQ(dump(Value(std::move(o))), R"({"a":2,"b":1,"c":4,"d":null,"e":5})");
}

// A string $oid is unwrapped to its text. A non-string $oid is written as JSON, as is any other
// object with its keys sorted.
TEST(IdKey, MatchesIdentityRules) {
  struct Case {
    Value value;
    const char* key;
  } cases[] = {
      {Value(1), "1"},
      {Value(1.5), "1.5"},
      {Value(2.0), "2.0"},
      {Value(true), "true"},
      {Value(), "null"},
      {Value("abc"), "abc"},
      {Value(Object{{"$oid", Value("65f0")}}), "65f0"},
      {Value(Object{{"$oid", Value(5)}}), "{\"$oid\":5}"},
      {Value(Array{Value("a"), Value(1)}), "[\"a\",1]"},
      {Value(Object{{"b", Value(1)}, {"a", Value(2)}}), "{\"a\":2,\"b\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(id_key(c.value), c.key) << c.key;
}

// Empty containers and the string "0" are truthy, while 0, 0.0 and "" are not.
TEST(IsTruthy, TreatsContainersAsTrue) {
  EXPECT_FALSE(is_truthy(Value()));
  EXPECT_FALSE(is_truthy(Value(false)));
  EXPECT_FALSE(is_truthy(Value(0)));
  EXPECT_FALSE(is_truthy(Value(0.0)));
  EXPECT_FALSE(is_truthy(Value("")));
  EXPECT_TRUE(is_truthy(Value(Array{})));
  EXPECT_TRUE(is_truthy(Value(Object{})));
  EXPECT_TRUE(is_truthy(Value(-1)));
  EXPECT_TRUE(is_truthy(Value("0")));
}

// "float" yields an unsigned integer and "double" equals the integer 0. "Int" and "number" match
// no type name and give null.
TEST(GetDefault, IsExactAndCaseSensitive) {
  EXPECT_TRUE(get_default("float").is_uint());
  EXPECT_EQ(get_default("double"), Value(0));
  EXPECT_EQ(get_default("string"), Value(""));
  EXPECT_EQ(get_default("boolean"), Value(false));
  EXPECT_EQ(get_default("array"), Value(Array{}));
  EXPECT_EQ(get_default("object"), Value(Object{}));
  EXPECT_TRUE(get_default("Int").is_null());
  EXPECT_TRUE(get_default("number").is_null());
}

// Denied operators are found inside nested objects and arrays. An empty $or array is refused, but
// an empty object under $or passes.
TEST(ValidateCondition, RejectsDeniedOperatorsAndEmptyGroups) {
  Value nested_where(Object{{"a", Value(Object{{"$where", Value("x")}})}});
  EXPECT_EQ(validate_condition(nested_where).error().message(),
            "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件");
  EXPECT_EQ(validate_condition(Value(Object{{"$or", Value(Array{})}})).error().message(),
            "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）");
  Value in_array(Array{Value(Object{{"x", Value(1)}}), Value(Object{{"$function", Value(1)}})});
  EXPECT_FALSE(validate_condition(in_array));
  EXPECT_TRUE(validate_condition(Value(Object{{"$or", Value(Object{})}})));
  // Key order decides which error comes first.
  Value two(Object{{"b", Value(Object{{"$where", Value(1)}})}, {"a", Value(Object{{"$nor", Value(Array{})}})}});
  // Keys are visited in sorted order, so a's empty $nor is reported before b's $where.
  EXPECT_EQ(validate_condition(two).error().message(),
            "$nor 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）");
}

// The kind comes from the message: NoContext needs the exact kNoContextMessage, and another text
// with the same prefix is Other.
TEST(CoreError, DerivesKindFromMessage) {
  EXPECT_EQ(CoreError("ERR_PERMISSION:无访问权限").kind(), CoreError::Kind::Permission);
  EXPECT_EQ(CoreError(std::string(kNoContextMessage)).kind(), CoreError::Kind::NoContext);
  EXPECT_EQ(CoreError("ERR_NO_CONTEXT:other").kind(), CoreError::Kind::Other);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Alternates arrays and objects for a million levels. Releasing them one stack frame per level
// could exhaust the stack, so a clean finish shows that destruction does not recurse per level.
TEST(Value, DestroysVeryDeepNestingWithoutRecursion) {
  Value v("leaf");
  for (int i = 0; i < 1'000'000; ++i) {
    if (i % 2) {
      Array a;
      a.push_back(std::move(v));
      v = Value(std::move(a));
    } else {
      Object o;
      o.set("k", std::move(v));
      v = Value(std::move(o));
    }
  }
  v = Value();  // the old million levels are released here without a crash
  EXPECT_TRUE(v.is_null());
}

// A value may be assigned a part of itself: the part is taken before the
// value lets go of what it held.
TEST(Value, AssignsFromItsOwnMembers) {
  Value doc(Object{{"inner", Value(Object{{"x", Value(Array{Value(1), Value("two")})}})}});
  doc = std::move(*doc.as_object().find("inner"));
  EXPECT_EQ(doc, Value(Object{{"x", Value(Array{Value(1), Value("two")})}}));
  doc = std::move(*doc.as_object().find("x"));
  EXPECT_EQ(doc, Value(Array{Value(1), Value("two")}));
  // Copy-assigning an element of the array the value holds must still yield "two".
  doc = doc.as_array()[1];
  EXPECT_EQ(doc, Value("two"));
}

// An integer never equals a double, and null never equals false. as_string on an integer throws
// std::bad_variant_access.
TEST(Value, ComparesKindThenContents) {
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(-1), Value(1));
  EXPECT_EQ(Value(-1), Value(-1LL));
  EXPECT_NE(Value(), Value(false));
  EXPECT_EQ(Value(Object{{"a", Value(1)}}), Value(Object{{"a", Value(1)}}));
  EXPECT_NE(Value(Array{Value("a")}), Value(Array{Value("b")}));
  EXPECT_THROW((void)Value(1).as_string(), std::bad_variant_access);
}

}  // namespace
}  // namespace quorvel
